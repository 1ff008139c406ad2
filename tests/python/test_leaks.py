"""Many mixed calls (results, argument errors, engine faults, conversions that raise, nested calls)
leave the resident memory, the interpreter's allocated blocks and the reference counts of their
arguments as they were.

10 000 calls by default; set KAVLE_LEAK_CALLS (for example to 100000) for a longer run."""

import json
import os
import subprocess

import pytest
from support import run_interpreter

pytestmark = pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm")

CALLS = int(os.environ.get("KAVLE_LEAK_CALLS", "10000"))
UNDER_SANITIZER = os.environ.get("KAVLE_UNDER_SANITIZER") == "1"

CHILD = r'''
import gc, json, os, sys
import numpy as np
import kavle

calls = int(sys.argv[1])
page = os.sysconf("SC_PAGE_SIZE")


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page


N, L, A = (8, 8, 8), (2.0, 2.0, 2.0), 1.5
obj = kavle.PmeRecip(N, L, A)
other = kavle.PmeRecip((6, 5, 4), (1.0, 1.5, 2.0), 2.0)
P = [[0.1, 0.2, 0.3], [1.5, 0.25, 1.0], [0.7, 1.9, 0.05]]
Q = [1.0, -0.5, -0.5]
P_ARRAY = np.array(P, dtype=np.float32)
Q_ARRAY = np.array(Q)
DIR = [0.6, 0.8, 0.0]


class Raising:
    def __float__(self):
        raise ValueError("not a charge")


class TypeErrorWithCause:
    def __float__(self):
        raise TypeError("no number here") from ValueError("the cause")


class Nested:
    """Uses the busy object, and another one, from inside a conversion."""

    def __float__(self):
        other.forces(P, Q)
        kavle.force_coulomb_short_range(DIR, 1.1, 1 / 1.1, 0.3, -0.7, 3.0, 0.5)
        return obj.forces(P, Q)  # RuntimeError: the object is busy


class Panicking:
    def __float__(self):
        kavle.PmeRecip((2, 2, 2), L, A)


class Hint:
    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        if self.length is None:
            raise ValueError("no length")
        return self.length

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        return iter(self.items)


def rows():
    yield from P


Q_RAISING = [1.0, Raising(), 1.0]
Q_TYPE_ERROR = [1.0, TypeErrorWithCause(), 1.0]
Q_NESTED = [1.0, Nested(), 1.0]
Q_PANIC = [1.0, Panicking(), 1.0]
HINTS = [Hint(P, 2**62), Hint(Q, 2**58), Hint(P, None), Hint(Q, 1)]

CASES = [
    lambda: obj.forces(P, Q),
    lambda: obj.forces(posits=P_ARRAY, q=Q_ARRAY),
    lambda: other.forces(HINTS[2], Q),  # a length that raises
    lambda: kavle.force_coulomb_short_range(DIR, 1.1, 1 / 1.1, 0.3, -0.7, 3.0, 0.5),
    lambda: kavle.PmeRecip(N, L, A).forces(P, Q),
    lambda: repr(obj),
    lambda: obj.forces(P, Q[:2]),  # the lengths differ
    lambda: kavle.PmeRecip((3, 8, 8), L, A),  # grid size below 4
    lambda: kavle.PmeRecip((2**64 - 1, 8, 8), L, A),  # capacity overflow
    lambda: obj.forces(HINTS[0], Q),  # a length hint beyond any storage
    lambda: obj.forces(P),  # parse error
    lambda: obj.forces(P, Q, x=1),
    lambda: kavle.PmeRecip([8, 8, 8], L, A),  # conversion refusal
    lambda: kavle.PmeRecip((8, 8, -1), L, A),  # OverflowError
    lambda: obj.forces("abc", Q),  # str refusal
    lambda: obj.forces(rows(), Q),  # a generator is not a sequence
    lambda: obj.forces([[1.0, 2.0]], [1.0]),  # ValueError for a short row
    lambda: obj.forces(P, Q_RAISING),  # the caller's ValueError
    lambda: obj.forces(P, Q_TYPE_ERROR),  # re-raised under the name q
    lambda: obj.forces(P, Q_NESTED),  # RuntimeError from the nested use
    lambda: obj.forces(P, Q_PANIC),  # a panic carried back through Python code
    lambda: kavle.force_coulomb_short_range({}, 1.1, 1 / 1.1, 0.3, -0.7, 3.0, 0.5),
    lambda: kavle.force_coulomb_short_range(DIR, "1.1", 1 / 1.1, 0.3, -0.7, 3.0, 0.5),
    lambda: kavle.force_coulomb_short_range(DIR, 1.1, 1 / 1.1, 0.3, -0.7, 3.0, 2**1024),
]

# Under AddressSanitizer a failed operator new ends the process instead of throwing.
if os.environ.get("KAVLE_UNDER_SANITIZER") != "1":
    CASES += [
        lambda: kavle.PmeRecip((2**40, 4, 4), L, A),  # no memory for the tables
        lambda: other.forces(P, HINTS[1]),  # a length hint that cannot be reserved
    ]

watched = [obj, other, P, *P, Q, *Q, P_ARRAY, Q_ARRAY, DIR, N, L, A, *HINTS, Q_RAISING, Q_TYPE_ERROR,
           Q_NESTED, Q_PANIC, *Q_RAISING, *Q_TYPE_ERROR, *Q_NESTED, *Q_PANIC, kavle.PmeRecip]


def run(count):
    outcomes = {}
    for i in range(count):
        try:
            CASES[i % len(CASES)]()
            kind = "ok"
        except BaseException as e:  # noqa: BLE001 - every kind of outcome is wanted here
            kind = type(e).__name__
        outcomes[kind] = outcomes.get(kind, 0) + 1
    return outcomes


run(max(2000, calls // 10))  # warm-up: caches, plans, the pool, malloc's arenas
gc.collect()
counts = [sys.getrefcount(x) for x in watched]
blocks, memory = sys.getallocatedblocks(), resident()
outcomes = run(calls)
gc.collect()
print(json.dumps({
    "outcomes": outcomes,
    "refcounts": [i for i, n in enumerate([sys.getrefcount(x) for x in watched]) if n != counts[i]],
    "blocks": [blocks, sys.getallocatedblocks()],
    "resident": [memory, resident()],
}))
'''


def test_mixed_calls_leak_nothing():
    env = {"KAVLE_NUM_THREADS": "2", **({"KAVLE_UNDER_SANITIZER": "1"} if UNDER_SANITIZER else {})}
    # Every fault writes a report to standard error: thousands of them.
    proc = run_interpreter(["-c", CHILD, str(CALLS)], env, timeout=600, capture_output=False,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    assert proc.returncode == 0
    result = json.loads(proc.stdout)
    print(json.dumps(result))

    outcomes = result["outcomes"]
    assert sum(outcomes.values()) == CALLS
    # Every kind of ending took part.
    expected = {"ok", "InternalFault", "TypeError", "ValueError", "OverflowError", "RuntimeError"}
    assert set(outcomes) == expected | ({"MemoryError"} if not UNDER_SANITIZER else set())
    assert result["refcounts"] == [], "reference counts changed for these watched objects"
    before, after = result["blocks"]
    assert after - before < 100, f"{after - before} interpreter blocks more after {CALLS} calls"
    before, after = result["resident"]
    if UNDER_SANITIZER:
        return  # the sanitizer holds freed memory back for a while
    assert after - before < 2**20, f"resident memory grew by {(after - before) / 2**20:.1f} MiB"
