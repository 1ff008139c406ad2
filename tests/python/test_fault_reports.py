"""What a fault writes to standard error, observed in fresh processes."""

import re

import pytest
from support import GRID_SIZE_FAULT, limits_address_space

LOCATION = r"src/[A-Za-z0-9_./-]+\.cpp:(\d+):(\d+)"


def report(message):
    return r"\nthread '<unnamed>' panicked at " + LOCATION + r":\n" + re.escape(message) + r"\n"


TWO_GRID_FAULTS = """
import io
import sys
import kavle

captured = io.StringIO()
sys.stderr = captured
for n in [(3, 8, 8), (8, 8, 2)]:
    try:
        kavle.PmeRecip(n, (1.0, 1.0, 1.0), 1.0)
    except BaseException as e:
        print(type(e).__module__ + "." + type(e).__qualname__, repr(e.args))
sys.stderr = sys.__stderr__
print("sys.stderr got", repr(captured.getvalue()))
"""

EXPECTED_STDOUT = (
    f"kavle.InternalFault ({GRID_SIZE_FAULT!r},)\n" * 2 + "sys.stderr got ''\n"
)


@pytest.mark.parametrize("switch", [None, "0"], ids=["unset", "0"])
def test_report_layout_without_backtrace(run_python, switch):
    result = run_python(TWO_GRID_FAULTS, env={} if switch is None else {"KAVLE_BACKTRACE": switch})
    assert result.returncode == 0, result.stderr
    # Written straight to file descriptor 2, not through sys.stderr.
    assert result.stdout == EXPECTED_STDOUT
    one = report(GRID_SIZE_FAULT)
    match = re.fullmatch(one + r"(?P<note>[^\n]+)\n" + one, result.stderr)
    assert match, result.stderr
    assert match.group(1, 2) == match.group(4, 5)  # the same check raised both
    assert not match.group("note").startswith("thread ")


@pytest.mark.parametrize("switch", ["1", "full", "short"])
def test_report_with_backtrace(run_python, switch):
    result = run_python(TWO_GRID_FAULTS, env={"KAVLE_BACKTRACE": switch})
    assert result.returncode == 0, result.stderr
    assert result.stdout == EXPECTED_STDOUT
    pieces = re.split(report(GRID_SIZE_FAULT), result.stderr)
    # re.split also returns the location groups; keep the text after each report.
    assert pieces[0] == ""
    after = pieces[3::3]
    assert len(after) == 2, result.stderr
    assert all(text.strip() for text in after), result.stderr


ONE_GRID_FAULT = """
import kavle
try:
    kavle.PmeRecip((3, 8, 8), (1.0, 1.0, 1.0), 1.0)
except BaseException as e:
    print(type(e).__qualname__)
"""

# One numbered entry per frame; each function at it on a line of its own (inlined calls without
# the number), with the address first in the full style, then its source location when known.
FRAME_FUNCTION = re.compile(r" *(?:(\d+): )?(?:0x[0-9a-f]{16} - )?(\S[^\n]*)")
FRAME_LOCATION = re.compile(r" +at (\S+:\d+)")


@pytest.mark.parametrize("switch, machinery_shown", [("1", False), ("full", True)])
def test_backtrace_names_kavle_functions_and_lines(run_python, switch, machinery_shown):
    result = run_python(ONE_GRID_FAULT, env={"KAVLE_BACKTRACE": switch})
    assert result.returncode == 0, result.stderr
    assert result.stdout == "InternalFault\n"
    match = re.match(report(GRID_SIZE_FAULT) + r"stack backtrace:\n(?P<frames>(?: [^\n]*\n)+)", result.stderr)
    assert match, result.stderr
    numbers, entries = [], []  # entries: (function, "file:line" or None)
    for line in match.group("frames").splitlines():
        if at := FRAME_LOCATION.fullmatch(line):
            assert entries and entries[-1][1] is None, line
            entries[-1] = (entries[-1][0], at.group(1))
            continue
        frame = FRAME_FUNCTION.fullmatch(line)
        assert frame, line
        if frame.group(1) is not None:
            numbers.append(int(frame.group(1)))
        entries.append((frame.group(2), None))
    assert numbers == list(range(len(numbers)))
    # The frame that raised the fault is at the line that the report names.
    raised_at = re.search(r" panicked at (src/pme_recip\.cpp:\d+):\d+:\n", result.stderr).group(1)
    # Whether the check sits in the constructor or in a function inlined into it depends on the
    # compiler; either way one frame is at that line and the constructor is named.
    assert raised_at in [loc for _, loc in entries], result.stderr
    constructor = [loc for function, loc in entries if function.startswith("kavle::PmeRecip::PmeRecip(")]
    assert len(constructor) == 1 and constructor[0].startswith("src/pme_recip.cpp:"), result.stderr
    assert any(f.startswith("kavle::raise_fault(") and loc.startswith("src/fault.cpp:") for f, loc in entries if loc)
    machinery = ("kavle::report_fault(", "kavle::(anonymous namespace)::write_backtrace(")
    assert any(f.startswith(machinery) for f, _ in entries) == machinery_shown, result.stderr


@limits_address_space
def test_backtrace_without_memory_for_the_reader(run_python):
    # Address space for little more than what the process holds: reading debug information fails.
    result = run_python(
        """
        import resource
        import kavle

        held = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (held + 256 * 1024, resource.RLIM_INFINITY))
        try:
            kavle.PmeRecip((3, 8, 8), (1.0, 1.0, 1.0), 1.0)
        except BaseException as e:
            print(type(e).__qualname__)
        """,
        env={"KAVLE_BACKTRACE": "full"},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "InternalFault\n"
    match = re.fullmatch(report(GRID_SIZE_FAULT) + r"stack backtrace:\n(?P<frames>(?: [^\n]*\n)+)", result.stderr)
    assert match, result.stderr
    # Raw frames, as glibc writes them: object(symbol+offset)[address].
    raw_frame = re.compile(r" *(\d+): \S*\([^)]*\)\[0x[0-9a-f]+\]")
    raw = [raw_frame.fullmatch(line) for line in match.group("frames").splitlines()]
    assert all(raw), result.stderr
    assert [int(m.group(1)) for m in raw] == list(range(len(raw)))
    assert "kavle.abi3.so(+0x" in match.group("frames")


def test_report_of_a_multiline_message(run_python):
    result = run_python(
        """
        import kavle
        obj = kavle.PmeRecip((8, 8, 8), (1.0, 1.0, 1.0), 1.0)
        try:
            obj.forces([[0.0, 0.0, 0.0]] * 3, [1.0, 2.0])
        except BaseException as e:
            print(repr(e.args))
        print(len(obj.forces([[0.0, 0.0, 0.0]], [1.0])[0]))
        """
    )
    assert result.returncode == 0, result.stderr
    message = "assertion `left == right` failed\n  left: 3\n right: 2"
    assert result.stdout == f"{(message,)!r}\n1\n"
    assert re.fullmatch(report(message) + r"[^\n]+\n", result.stderr), result.stderr


def test_resumed_panic_prints_the_notice_and_traceback_once(run_python):
    result = run_python(
        """
        import sys
        import kavle

        inner = []

        class Faulting:
            def __float__(self):
                try:
                    kavle.PmeRecip((2, 2, 2), (1.0, 1.0, 1.0), 0.5)
                except BaseException as e:
                    inner.append(e)
                    raise
                return 1.0

        try:
            kavle.force_coulomb_short_range([1.0, 0.0, 0.0], Faulting(), 1.0, 1.0, 1.0, 2.0, 1.0)
        except BaseException as e:
            print(type(e) is type(inner[0]), e is not inner[0], repr(e.args))
        print(hasattr(sys, "last_value"))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"True True {(GRID_SIZE_FAULT,)!r}\nFalse\n"
    pattern = (
        report(GRID_SIZE_FAULT)
        + r"(?P<note>[^\n]+)\n"
        + r"--- [^\n]+ ---\n"
        + r"Python stack trace below:\n"
        + r"Traceback \(most recent call last\):\n"
        + r"(?P<frames>(?:  [^\n]*\n)+)"
        + re.escape(f"kavle.InternalFault: {GRID_SIZE_FAULT}") + r"\n"
    )
    match = re.fullmatch(pattern, result.stderr)
    assert match, result.stderr
    assert not match.group("note").startswith("---")
    assert "in __float__" in match.group("frames")
    assert result.stderr.count("panicked at") == 1
