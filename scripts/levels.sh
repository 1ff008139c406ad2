#!/usr/bin/env bash
# Runs the native tests once more at every instruction-set level of x86-64, on this one machine:
# under qemu's user-mode emulator with processor models that hide what a level must not use
# (Nehalem: no AVX, no FMA; Haswell without AVX2: FMA; Haswell: AVX2 and FMA), so that every form
# of every kernel runs whatever the processor here. Then compares the results of every stage
# between the levels and this machine: bit for bit where the engine's own operations decide them,
# to rounding for the whole evaluation, where FFTW's choice of codelets for the processor takes
# part. Builds in build/levels.
#   scripts/levels.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build/levels"

if [ "${KAVLE_SKIP_SETUP:-0}" != 1 ]; then bash scripts/setup.sh; fi
if [ "$(uname -m)" != x86_64 ]; then
  echo "levels: the levels are those of x86-64; this machine is $(uname -m)" >&2
  exit 1
fi
if ! command -v qemu-x86_64-static >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq qemu-user-static >/dev/null
fi

# Haswell less what qemu's emulation lacks: it would warn on standard error at every start, and
# with TSX advertised glibc's locks would try transactions that the emulation cannot run.
haswell="Haswell,-pcid,-x2apic,-tsc-deadline,-hle,-rtm,-invpcid"
# level=model, the level being the one the engine must choose under that model.
levels=("portable=Nehalem" "fma=$haswell,-avx2" "avx2=$haswell")
# The grid sizes whose stages are compared; FFTW transforms factors of 5 with codelets of its own
# for the processor, so at 40 and 60 the whole evaluation may differ at rounding level. Enough
# atoms for the spreading by slabs and the interpolation plane by plane.
sizes=(16 40 48 60 64 96)
atoms=5000

probe="$build/tests/native/kavle_probe"
stages="$build/stages"
rm -rf "$stages"
mkdir -p "$stages/host"
status=0
for entry in "${levels[@]}"; do
  level=${entry%%=*}
  model=${entry#*=}
  echo "== native tests under qemu -cpu $model (level $level)"
  start=$SECONDS
  # One build for every level: only the launcher of the tests and of their child processes changes.
  cmake -S . -B "$build" -G Ninja -DKAVLE_BUILD_PYTHON=OFF -DKAVLE_BUILD_TESTS=ON \
    "-DCMAKE_TEST_LAUNCHER=qemu-x86_64-static;-cpu;$model" >/dev/null
  cmake --build "$build" -j "$(nproc)" >/dev/null
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || status=1
  mkdir -p "$stages/$level"
  for n in "${sizes[@]}"; do
    qemu-x86_64-static -cpu "$model" "$probe" stages "$n" "$atoms" >"$stages/$level/$n.txt"
    [ -s "$stages/host/$n.txt" ] || "$probe" stages "$n" "$atoms" >"$stages/host/$n.txt"
  done
  chosen=$(sed -n 's/^level=//p' "$stages/$level/${sizes[0]}.txt")
  if [ "$chosen" != "$level" ]; then
    echo "levels: under -cpu $model the engine chose $chosen, not $level" >&2
    status=1
  fi
  echo "== level $level: $((SECONDS - start)) s"
done

echo "== every stage at every level against this machine (level $(sed -n 's/^level=//p' "$stages/host/${sizes[0]}.txt"))"
python3 - "$stages" "${sizes[@]}" <<'PY' || status=1
import struct
import sys
from pathlib import Path

stages = Path(sys.argv[1])
sizes = sys.argv[2:]
exact = ["spread", "fields", "interpolation"]  # each stage alone, on fixed inputs
levels = [p.name for p in sorted(stages.iterdir(), key=lambda p: p.stat().st_mtime) if p.name != "host"]


def read(path):
    return dict(line.split("=", 1) for line in path.read_text().splitlines() if "=" in line)


def floats(text):
    raw = bytes.fromhex(text)
    return struct.unpack(f"<{len(raw) // 4}f", raw)


failed = False
for level in levels:
    for n in sizes:
        host, other = read(stages / "host" / f"{n}.txt"), read(stages / level / f"{n}.txt")
        differ = [key for key in exact if host.get(key) != other.get(key)]
        note = "stages: same bits" if not differ else "stages: " + ", ".join(differ) + " DIFFER"
        failed = failed or bool(differ)
        if host["forces"] == other["forces"] and host["energy"] == other["energy"]:
            note += "; forces and energy: same bits"
        else:
            a, b = floats(host["forces"]), floats(other["forces"])
            scale = max(abs(v) for v in a)
            diff = max(abs(x - y) for x, y in zip(a, b)) / scale
            ea, eb = floats(host["energy"])[0], floats(other["energy"])[0]
            ediff = abs(ea - eb) / abs(ea)
            note += f"; forces within {diff:.1e} of the largest, energy within {ediff:.1e}"
            if diff > 1e-6 or ediff > 1e-6:
                failed = True
                note += ": BEYOND ROUNDING"
        print(f"{level:>8} {n:>3}^3  {note}")
sys.exit(1 if failed else 0)
PY

if [ "$status" -ne 0 ]; then
  echo "levels: FAILED" >&2
else
  echo "levels: every level passed, and the stages agree"
fi
exit "$status"
