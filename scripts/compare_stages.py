"""The stages of a force evaluation, compared between machines or instruction-set levels.

    compare_stages.py record DIR COMMAND...   runs COMMAND stages N ATOMS (the probe, with any
                                              emulator before it) for every size, into DIR/N.txt
    compare_stages.py compare REFERENCE DIR...

The stages run alone on fixed inputs (spreading, reciprocal-space pass, interpolation) must have
the same bits; the whole evaluation, in which FFTW's codelets for the processor take part, must
agree to rounding. Exits non-zero otherwise.
"""

import struct
import subprocess
import sys
from pathlib import Path

# FFTW transforms factors of 5 with codelets of its own for each processor, so at 40 and 60 the
# whole evaluation may differ at rounding level between levels. Enough atoms for the spreading by
# slabs and for the interpolation plane by plane.
SIZES = [16, 40, 48, 60, 64, 96]
ATOMS = 5000

STAGES = ["spread", "fields", "interpolation"]
ROUNDING = 1e-6  # relative to the largest force component, and to the energy


def read(path):
    return dict(line.split("=", 1) for line in path.read_text().splitlines() if "=" in line)


def floats(text):
    raw = bytes.fromhex(text)
    return struct.unpack(f"<{len(raw) // 4}f", raw)


def compare(reference, other):
    """A line about one grid size, and whether it failed."""
    differ = [key for key in STAGES if reference.get(key) != other.get(key)]
    note = "stages: same bits" if not differ else "stages: " + ", ".join(differ) + " DIFFER"
    failed = bool(differ)
    if reference["forces"] == other["forces"] and reference["energy"] == other["energy"]:
        return note + "; forces and energy: same bits", failed
    a, b = floats(reference["forces"]), floats(other["forces"])
    diff = max(abs(x - y) for x, y in zip(a, b)) / max(abs(v) for v in a)
    ea, eb = floats(reference["energy"])[0], floats(other["energy"])[0]
    ediff = abs(ea - eb) / abs(ea)
    note += f"; forces within {diff:.1e} of the largest, energy within {ediff:.1e}"
    if diff > ROUNDING or ediff > ROUNDING:
        return note + ": BEYOND ROUNDING", True
    return note, failed


def record(directory, command):
    directory.mkdir(parents=True, exist_ok=True)
    for n in SIZES:
        out = subprocess.run([*command, "stages", str(n), str(ATOMS)], check=True, capture_output=True, text=True)
        (directory / f"{n}.txt").write_text(out.stdout)
    return 0


def compare_all(reference, directories):
    failed = False
    for directory in directories:
        for n in SIZES:
            ref, other = read(reference / f"{n}.txt"), read(directory / f"{n}.txt")
            note, bad = compare(ref, other)
            failed = failed or bad
            label = f"{directory.name} ({other.get('level', '?')})"
            print(f"{label:>22} vs {reference.name} ({ref.get('level', '?')}) {n:>3}^3  {note}")
    return 1 if failed else 0


def main(args):
    if len(args) >= 3 and args[0] == "record":
        return record(Path(args[1]), args[2:])
    if len(args) >= 3 and args[0] == "compare":
        return compare_all(Path(args[1]), [Path(a) for a in args[2:]])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
