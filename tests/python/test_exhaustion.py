"""Memory exhaustion under an address-space limit (RLIMIT_AS), each case in its own interpreter:
a table, grid, buffer or result that cannot be allocated ends the call, and the process, the
module and every object stay usable."""

import json
import os
import textwrap

import pytest
from support import limits_address_space, run_interpreter

pytestmark = [
    limits_address_space,
    pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm"),
]

# Run at the top of every child. With fixed malloc thresholds every large native block is a fresh
# mapping that is given back when freed, so a limit set as "what is mapped now plus a headroom"
# means what it says; a threshold that adapts would let blocks come from free heap instead.
PRELUDE = '''
import json, math, os, resource, sys
import kavle

MiB = 1 << 20
P = [[0.1, 0.2, 0.3], [1.5, 0.25, 1.0], [0.7, 1.9, 0.05]]
Q = [1.0, -0.5, -0.5]

def address_space():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")

def limit(headroom):
    # The soft limit only, so that the child can lift it again.
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + headroom, resource.RLIM_INFINITY))

def unlimit():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

def outcome(fn):
    try:
        fn()
    except BaseException as e:
        return [type(e).__name__] + [str(a) for a in e.args]
    return "ok"

def same(a, b):
    return a[0] == b[0] and math.isclose(a[1], b[1], rel_tol=1e-6, abs_tol=1e-30)

def report(**values):
    print(json.dumps(values))
'''

FIXED_MALLOC = {"MALLOC_MMAP_THRESHOLD_": "131072", "MALLOC_TRIM_THRESHOLD_": "131072"}


def run_child(body, env=None, drop=(), helpers=""):
    return run_interpreter(["-c", PRELUDE + helpers + textwrap.dedent(body)],
                           {"KAVLE_NUM_THREADS": "4", **FIXED_MALLOC, **(env or {})}, drop)


def child_report(body, env=None, helpers=""):
    proc = run_child(body, env, helpers=helpers)
    assert proc.returncode == 0, f"child ended with {proc.returncode}:\n{proc.stderr[-4000:]}"
    return json.loads(proc.stdout.splitlines()[-1]), proc.stderr


def test_constructor_tables_beyond_the_limit():
    result, _ = child_report('''
        kept = kavle.PmeRecip((8, 8, 8), (2.0, 2.0, 2.0), 1.5)
        before = kept.forces(P, Q)
        # After a failed request malloc retries in a second arena, reserving its address space
        # once for the life of the process; have that happen before the limit is measured.
        outcome(lambda: kavle.PmeRecip((2**40, 4, 4), (1.0, 1.0, 1.0), 1.0))
        limit(192 * MiB)
        attempts = {}
        # 2**40 entries fit no memory at all; 2**25 entries are 128 MiB a table, so the second
        # table of that axis is beyond the limit after the first was built.
        for n in [(2**40, 4, 4), (4, 2**40, 4), (4, 4, 2**40), (2**25, 4, 4), (4, 4, 2**25)]:
            attempts[str(n)] = [outcome(lambda: kavle.PmeRecip(n, (1.0, 1.0, 1.0), 1.0)) for _ in range(3)]
        # Two tables of 64 MiB fit only if every failed attempt gave back what it had built.
        fits = outcome(lambda: kavle.PmeRecip((2**24, 4, 4), (1.0, 1.0, 1.0), 1.0))
        kept_under_limit = same(kept.forces(P, Q), before)
        unlimit()
        report(attempts=attempts, fits=fits, kept_under_limit=kept_under_limit,
               kept=same(kept.forces(P, Q), before),
               fresh=same(kavle.PmeRecip((8, 8, 8), (2.0, 2.0, 2.0), 1.5).forces(P, Q), before))
    ''')
    for n, outcomes in result["attempts"].items():
        assert outcomes == [["MemoryError"]] * 3, n
    assert result["fits"] == "ok"
    assert result["kept_under_limit"] and result["kept"] and result["fresh"]


@pytest.mark.parametrize("headroom_mib", [0, 16, 32, 46])
def test_grids_beyond_the_limit(headroom_mib):
    # The grids of 128**3 values take 48 MiB (three of 16 MiB: the z field reuses the charge
    # grid), and each transform first makes sure of some memory more for FFTW: every headroom here
    # fails at a grid or before a transform.
    result, _ = child_report(f'''
        small = kavle.PmeRecip((8, 8, 8), (2.0, 2.0, 2.0), 1.5)
        small_expected = small.forces(P, Q)  # starts the pool
        big = kavle.PmeRecip((128, 128, 128), (2.0, 2.0, 2.0), 1.5)
        limit({headroom_mib} * MiB)
        attempts = [outcome(lambda: big.forces(P, Q)) for _ in range(3)]
        unlimit()
        # Small calls still fit once the failed ones have released their grids.
        limit(24 * MiB)
        small_under_limit = same(small.forces(P, Q), small_expected)
        unlimit()
        report(attempts=attempts, small_under_limit=small_under_limit, repr=repr(big),
               big=same(big.forces(P, Q), kavle.PmeRecip((128, 128, 128), (2.0, 2.0, 2.0), 1.5).forces(P, Q)))
    ''')
    assert result["attempts"] == [["MemoryError"]] * 3
    assert result["small_under_limit"]
    assert result["repr"] == "PME Recip data"
    assert result["big"]


# A fresh process's first call on 128**3 points under a limit of so much more than is mapped. The
# charge grid (16 MiB) comes first, then the memory the forward transform makes sure of, then the
# two field grids (16 MiB each), then the workers' stacks as the pool starts, then what the inverse
# transforms make sure of. Up to the field grids a shortage is met before the pool is asked for, and
# after the stacks the pool is running: the call raises MemoryError and leaves nothing behind, or
# succeeds. Between the two (about 50.5 to 52.5 MiB with two workers of 2 MiB) the pool's start
# meets the shortage, and a pool that cannot start is not tried again (test_pool_that_cannot_start).
@pytest.mark.parametrize("headroom_mib", [10, 15, 17, 18.5, 19, 20, 21, 31, 33, 40, 47, 56, 64])
def test_first_call_short_of_memory_leaves_the_pool_unstarted(headroom_mib):
    result, _ = child_report(f'''
        obj = kavle.PmeRecip((128, 128, 128), (2.0, 2.0, 2.0), 1.5)
        limit(int({headroom_mib} * MiB))
        first = outcome(lambda: obj.forces(P, Q))
        unlimit()
        second = outcome(lambda: obj.forces(P, Q))
        report(first=first, second=second,
               same=same(obj.forces(P, Q), kavle.PmeRecip((128, 128, 128), (2.0, 2.0, 2.0), 1.5).forces(P, Q)))
    ''', env={"KAVLE_NUM_THREADS": "2"})
    assert result["first"] in ("ok", ["MemoryError"])
    assert result["second"] == "ok"
    assert result["same"]


# Each case: the body of a function `attempt(obj)` that makes its arguments and calls obj.forces;
# it runs under a limit of 32 MiB more than is mapped when the limit is set.
CONVERSIONS = {
    # A list that fits (8 bytes a reference) whose charges, 4 bytes each, do not: the reservation
    # for its length fails quietly, and the buffer then fails to grow.
    "q list": ("huge_q = [1.0] * (16 << 20)", "obj.forces(P, huge_q)"),
    "posits list": ("huge_p = [P[0]] * (4 << 20)", "obj.forces(huge_p, Q)"),
    # A modest length, and items without end.
    "q iteration": ("", "obj.forces(P, Endless(1.0))"),
    "posits iteration": ("", "obj.forces(Endless(P[0]), Q)"),
}

ENDLESS = '''
class Endless:
    """Reports one item and yields the same one without end (well, 2**28 times)."""
    def __init__(self, item):
        self.item = item
    def __len__(self):
        return 1
    def __getitem__(self, i):
        return self.item
    def __iter__(self):
        for _ in range(1 << 28):
            yield self.item
'''


@pytest.mark.parametrize("prepare, call", CONVERSIONS.values(), ids=CONVERSIONS.keys())
def test_conversion_buffers_beyond_the_limit(prepare, call):
    result, _ = child_report(helpers=ENDLESS, body=f'''
        obj = kavle.PmeRecip((8, 8, 8), (2.0, 2.0, 2.0), 1.5)
        expected = obj.forces(P, Q)
        {prepare}
        counts = [sys.getrefcount(P[0]), sys.getrefcount(1.0)]
        limit(32 * MiB)
        attempts = [outcome(lambda: {call}) for _ in range(2)]
        under_limit = same(obj.forces(P, Q), expected)
        unlimit()
        report(attempts=attempts, under_limit=under_limit, after=same(obj.forces(P, Q), expected),
               counts=[sys.getrefcount(P[0]), sys.getrefcount(1.0)] == counts)
    ''')
    assert result["attempts"] == [["MemoryError"]] * 2
    assert result["under_limit"] and result["after"]
    assert result["counts"], "a failed conversion kept references to the items"


# A charge sequence that sets the limit when its iteration ends, so that the conversions are done
# and the next allocation is the first one to meet it.
LIMIT_AT_END = '''
class LimitAtEnd:
    def __init__(self, count, headroom):
        self.count, self.headroom = count, headroom
    def __len__(self):
        return self.count
    def __getitem__(self, i):
        return 1.0
    def __iter__(self):
        for i in range(self.count):
            yield (-1.0) ** i
        limit(self.headroom)
'''


def test_position_vectors_beyond_the_limit():
    # 4 Mi rows convert; their 48 MiB of vectors are the next request.
    result, _ = child_report(helpers=LIMIT_AT_END, body='''
        obj = kavle.PmeRecip((8, 8, 8), (2.0, 2.0, 2.0), 1.5)
        expected = obj.forces(P, Q)
        posits = [P[0]] * (4 << 20)
        first = outcome(lambda: obj.forces(posits, LimitAtEnd(len(posits), 8 * MiB)))
        unlimit()
        report(first=first, after=same(obj.forces(P, Q), expected))
    ''')
    assert result["first"] == ["MemoryError"]
    assert result["after"]


def test_engine_grid_beyond_the_limit_after_the_conversions():
    result, _ = child_report(helpers=LIMIT_AT_END, body='''
        small = kavle.PmeRecip((8, 8, 8), (2.0, 2.0, 2.0), 1.5)
        small.forces(P, Q)
        obj = kavle.PmeRecip((64, 64, 64), (2.0, 2.0, 2.0), 1.5)
        expected = kavle.PmeRecip((64, 64, 64), (2.0, 2.0, 2.0), 1.5).forces(P, [1.0, -1.0, 1.0])
        first = outcome(lambda: obj.forces(P, LimitAtEnd(3, 0)))
        unlimit()
        report(first=first, after=same(obj.forces(P, [1.0, -1.0, 1.0]), expected))
    ''')
    assert result["first"] == ["MemoryError"]
    assert result["after"]


def test_result_objects_beyond_the_limit():
    # 300 000 atoms: the native buffers of the call fit in the headroom, their result as Python
    # lists and floats (about 170 bytes an atom) does not.
    result, stderr = child_report(helpers=LIMIT_AT_END, body='''
        obj = kavle.PmeRecip((8, 8, 8), (2.0, 2.0, 2.0), 1.5)
        expected = obj.forces(P, Q)
        n = 300_000
        posits = [[0.1 + i * 1e-5, 0.2, 0.3] for i in range(n)]
        full = obj.forces(posits, LimitAtEnd(n, 1 << 30))
        unlimit()
        first = outcome(lambda: obj.forces(posits, LimitAtEnd(n, 36 * MiB)))
        unlimit()
        report(first=first, after=same(obj.forces(P, Q), expected),
               again=same(obj.forces(posits, LimitAtEnd(n, 1 << 30)), full))
    ''')
    assert result["first"] == ["InternalFault", "Python API call failed"]
    assert result["after"] and result["again"]
    # The interpreter's error is printed before the fault is reported.
    assert "MemoryError" in stderr
    assert stderr.index("MemoryError") < stderr.index("Python API call failed")


def test_length_hints_under_the_limit():
    result, _ = child_report('''
        class Hint:
            def __init__(self, items, length):
                self.items, self.length = items, length
            def __len__(self):
                return self.length
            def __getitem__(self, i):
                return self.items[i]
            def __iter__(self):
                return iter(self.items)

        obj = kavle.PmeRecip((8, 8, 8), (2.0, 2.0, 2.0), 1.5)
        expected = obj.forces(P, Q)
        limit(32 * MiB)
        cases = {
            # Storage beyond 2**63 - 1 bytes: a fault, whatever memory there is.
            "q 2**62": outcome(lambda: obj.forces(P, Hint(Q, 2**62))),
            "posits 2**62": outcome(lambda: obj.forces(Hint(P, 2**62), Q)),
            # Below that bound, a reservation that fails is only a missed reservation.
            "posits 2**58": same(obj.forces(Hint(P, 2**58), Q), expected),
            "q 2**58": same(obj.forces(P, Hint(Q, 2**58)), expected),
            # 48 MiB of rows: reservable without the limit, not under it.
            "posits 2**22": same(obj.forces(Hint(P, 2**22), Q), expected),
            "q 2**24": same(obj.forces(P, Hint(Q, 2**24)), expected),
        }
        unlimit()
        report(cases=cases, after=same(obj.forces(P, Q), expected))
    ''')
    cases = result["cases"]
    assert cases.pop("q 2**62") == ["InternalFault", "capacity overflow"]
    assert cases.pop("posits 2**62") == ["InternalFault", "capacity overflow"]
    assert cases == {key: True for key in cases}
    assert result["after"]


def test_first_transform_short_of_memory_for_its_plans():
    # Room for the three grids of 128**3 values and a little more, not for what a transform
    # makes sure of before FFTW plans: the forward plans are made, the inverse ones cannot be.
    result, _ = child_report('''
        kavle.PmeRecip((8, 8, 8), (2.0, 2.0, 2.0), 1.5).forces(P, Q)
        obj = kavle.PmeRecip((128, 128, 128), (2.0, 2.0, 2.0), 1.5)
        limit(3 * 16 * MiB + 4 * MiB)
        first = outcome(lambda: obj.forces(P, Q))
        unlimit()
        report(first=first,
               after=same(obj.forces(P, Q), kavle.PmeRecip((128, 128, 128), (2.0, 2.0, 2.0), 1.5).forces(P, Q)))
    ''')
    assert result["first"] == ["MemoryError"]
    assert result["after"]


def test_pool_that_cannot_start():
    # Workers with 8 MiB stacks under a limit of 20 MiB more than is mapped: the first evaluation
    # gets as far as the pool, which cannot start, and no later one tries again.
    result, _ = child_report('''
        obj = kavle.PmeRecip((8, 8, 8), (2.0, 2.0, 2.0), 1.5)
        limit(20 * MiB)
        first = outcome(lambda: obj.forces(P, Q))
        unlimit()
        second = outcome(lambda: obj.forces(P, Q))
        pair = outcome(lambda: kavle.force_coulomb_short_range([1.0, 0.0, 0.0], 0.5, 2.0, 1.0, 1.0, 1.0, 1.0))
        made = outcome(lambda: kavle.PmeRecip((8, 8, 8), (2.0, 2.0, 2.0), 1.5))
        report(first=first, second=second, pair=pair, made=made)
    ''', env={"KAVLE_NUM_THREADS": "8", "KAVLE_THREAD_STACK_SIZE": str(8 << 20)})
    prefix = "The global thread pool has not been initialized.: "
    assert result["first"][0] == "InternalFault" and result["first"][1].startswith(prefix)
    assert result["second"] == result["first"]
    assert result["pair"] == "ok" and result["made"] == "ok"


def test_transform_on_the_workers_with_no_address_space_left():
    # With the default malloc settings, free memory at the top of the interpreter's heap serves
    # the calling thread, but not the workers: their first allocation needs an arena of its own,
    # that is, new address space. Grid sizes that are primes (or have a prime factor FFTW has no
    # fixed code for) make FFTW allocate a buffer on every run, and on this grid the transforms
    # run on the workers.
    proc = run_child('''
        kavle.PmeRecip((8, 8, 8), (2.0, 2.0, 2.0), 1.5).forces(P, Q)
        obj = kavle.PmeRecip((47, 53, 43), (2.0, 2.0, 2.0), 1.5)
        # A freed mapped block raises malloc's mmap threshold; the next, smaller block comes from
        # the heap and stays there, free, once it is freed.
        block = bytearray(30 * MiB); del block
        block = bytearray(28 * MiB); del block
        limit(0)
        first = outcome(lambda: obj.forces(P, Q))
        unlimit()
        report(first=first, after=same(obj.forces(P, Q), kavle.PmeRecip((47, 53, 43), (2.0, 2.0, 2.0), 1.5).forces(P, Q)))
    ''', env={"KAVLE_NUM_THREADS": "8"}, drop=FIXED_MALLOC)
    assert proc.returncode == 0, f"child ended with {proc.returncode}:\n{proc.stderr[-2000:]}"
    result = json.loads(proc.stdout.splitlines()[-1])
    assert result["first"] in ("ok", ["MemoryError"])
    assert result["after"]
