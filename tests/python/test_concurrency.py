"""Several Python threads calling into the module while conversion methods switch threads or call
back into it: no crash, the results of a serial run, and RuntimeError only where an object that
another call holds is used."""

import json
import sys
import threading
import time

import pytest
from support import run_interpreter, same_result

import kavle

N, L, A = (8, 8, 8), (2.0, 2.0, 2.0), 1.5
POSITS = [[0.1 * i, 0.2 + 0.05 * i, 1.9 - 0.1 * i] for i in range(6)]
Q = [(-1.0) ** i * (0.5 + 0.1 * i) for i in range(6)]
SHORT = ([0.3, -0.4, 0.5], 0.9, 1 / 0.9, -1.2, 0.8, 2.0, 1.3)
BUSY_FORCES = ("Already borrowed",)
BUSY_REPR = ("Already mutably borrowed",)


@pytest.fixture
def fast_switching():
    """Lets the interpreter switch threads as often as it can."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


class SwitchingCharge:
    """A charge whose conversion lets other threads run, then calls back into the module."""

    def __init__(self, value, nested):
        self.value, self.nested = value, nested

    def __float__(self):
        time.sleep(0)
        self.nested()
        time.sleep(0)
        return self.value


def attempt(fn):
    try:
        return ("ok", fn())
    except BaseException as e:  # noqa: BLE001 - inspected by the caller
        return ("raised", e)


def test_threads_on_their_own_objects_and_a_shared_one(fast_switching):
    shared = kavle.PmeRecip(N, L, A)
    expected = kavle.PmeRecip(N, L, A).forces(POSITS, Q)
    short_expected = kavle.force_coulomb_short_range(*SHORT)
    threads_count, rounds = 8, 25
    problems, busy_seen = [], []
    start = threading.Barrier(threads_count)

    def work():
        own = kavle.PmeRecip(N, L, A)
        spare = kavle.PmeRecip(N, L, A)
        outer = [None]  # the object of the call whose conversion is running

        def nested():
            # The object of the running call is held: forces and repr on it fail. The thread's
            # other objects and the pair function work; the shared object may be free or not.
            inner = attempt(lambda: outer[0].forces(POSITS, Q))
            if not (inner[0] == "raised" and type(inner[1]) is RuntimeError and inner[1].args == BUSY_FORCES):
                problems.append(f"nested forces on the running object: {inner!r}")
            inner = attempt(lambda: repr(outer[0]))
            if not (inner[0] == "raised" and type(inner[1]) is RuntimeError and inner[1].args == BUSY_REPR):
                problems.append(f"nested repr of the running object: {inner!r}")
            inner = attempt(lambda: spare.forces(POSITS, Q))
            if not (inner[0] == "ok" and same_result(inner[1], expected)):
                problems.append(f"nested forces on a free object: {inner!r}")
            if kavle.force_coulomb_short_range(*SHORT) != short_expected:
                problems.append("nested pair function")
            if outer[0] is own:
                inner = attempt(lambda: shared.forces(POSITS, Q))
                if inner[0] == "raised":
                    if type(inner[1]) is not RuntimeError or inner[1].args != BUSY_FORCES:
                        problems.append(f"nested forces on the shared object: {inner!r}")
                elif not same_result(inner[1], expected):
                    problems.append("nested forces on the shared object gave another result")

        charges = [SwitchingCharge(q, nested) if i % 3 == 1 else q for i, q in enumerate(Q)]
        start.wait()
        for _ in range(rounds):
            for target in (own, shared):
                outer[0] = target
                result = attempt(lambda: target.forces(POSITS, charges))
                if result[0] == "ok":
                    if not same_result(result[1], expected):
                        problems.append("a result differs from the serial one")
                elif target is shared and type(result[1]) is RuntimeError and result[1].args == BUSY_FORCES:
                    busy_seen.append(1)  # another thread held the shared object
                else:
                    problems.append(f"forces on {'own' if target is own else 'shared'} object: {result!r}")
            text = attempt(lambda: repr(shared))
            if text != ("ok", "PME Recip data") and not (
                    text[0] == "raised" and type(text[1]) is RuntimeError and text[1].args == BUSY_REPR):
                problems.append(f"repr of the shared object: {text!r}")

    threads = [threading.Thread(target=work) for _ in range(threads_count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert problems == []
    # The conversions let other threads in while the shared object was held.
    assert busy_seen
    assert repr(shared) == "PME Recip data"
    assert same_result(shared.forces(POSITS, Q), expected)


def test_conversion_switching_threads_while_another_thread_uses_the_object():
    obj = kavle.PmeRecip(N, L, A)
    other = kavle.PmeRecip(N, L, A)
    expected = kavle.PmeRecip(N, L, A).forces(POSITS, Q)
    inside, done = threading.Event(), threading.Event()
    seen = {}

    class Waiting:
        """Hands the interpreter to other threads with time.sleep(0) until they are done."""

        def __float__(self):
            inside.set()
            while not done.is_set():
                time.sleep(0)
            return Q[2]

    def other_thread():
        inside.wait()
        seen["forces"] = attempt(lambda: obj.forces(POSITS, Q))
        seen["repr"] = attempt(lambda: repr(obj))
        seen["other"] = attempt(lambda: other.forces(POSITS, Q))
        seen["short"] = attempt(lambda: kavle.force_coulomb_short_range(*SHORT))
        done.set()

    t = threading.Thread(target=other_thread)
    t.start()
    result = obj.forces(POSITS, Q[:2] + [Waiting()] + Q[3:])
    t.join()

    assert type(seen["forces"][1]) is RuntimeError and seen["forces"][1].args == BUSY_FORCES
    assert type(seen["repr"][1]) is RuntimeError and seen["repr"][1].args == BUSY_REPR
    assert seen["other"][0] == "ok" and same_result(seen["other"][1], expected)
    assert seen["short"] == ("ok", kavle.force_coulomb_short_range(*SHORT))
    assert same_result(result, expected)
    # Free again for every thread.
    t = threading.Thread(target=lambda: seen.update(after=attempt(lambda: obj.forces(POSITS, Q))))
    t.start()
    t.join()
    assert seen["after"][0] == "ok" and same_result(seen["after"][1], expected)


def test_faults_in_several_threads_at_once(fast_switching, internal_fault):
    objects = [kavle.PmeRecip(N, L, A) for _ in range(8)]
    expected = objects[0].forces(POSITS, Q)
    start = threading.Barrier(len(objects))
    results = [None] * len(objects)

    def work(i):
        start.wait()
        outcomes = []
        for _ in range(20):
            outcomes.append(attempt(lambda: objects[i].forces(POSITS, Q[:-1])))
            outcomes.append(attempt(lambda: objects[i].forces(POSITS, [1.0, SwitchingCharge(2.0, lambda: None)])))
            outcomes.append(attempt(lambda: objects[i].forces(POSITS, Q)))
        results[i] = outcomes

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(objects))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for outcomes in results:
        for k, (kind, value) in enumerate(outcomes):
            if k % 3 == 2:
                assert kind == "ok" and same_result(value, expected)
            else:
                left, right = len(POSITS), len(Q) - 1 if k % 3 == 0 else 2
                assert kind == "raised" and type(value) is internal_fault
                assert value.args == (f"assertion `left == right` failed\n  left: {left}\n right: {right}",)


FIRST_USES = r'''
import json, sys, threading
import kavle

# The first fault of the process creates the panic exception type, and the first refusal looks up
# an interned name; both wait for other creators with the interpreter's lock released.
count = 8
start = threading.Barrier(count)
seen = [None] * count
obj = kavle.PmeRecip((8, 8, 8), (1.0, 1.0, 1.0), 1.0)

def work(i):
    start.wait()
    try:
        kavle.PmeRecip((2, 8, 8), (1.0, 1.0, 1.0), 1.0)
        fault = None
    except BaseException as e:
        fault = e
    try:
        kavle.force_coulomb_short_range({}, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0)
        refusal = None
    except TypeError as e:
        refusal = str(e)
    seen[i] = (fault, refusal)

threads = [threading.Thread(target=work, args=(i,)) for i in range(count)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps({
    "types": len({id(type(f)) for f, _ in seen}),
    "names": sorted({type(f).__module__ + "." + type(f).__qualname__ for f, _ in seen}),
    "messages": sorted({f.args for f, _ in seen}),
    "refusals": sorted({r for _, r in seen}),
    "forces": len(obj.forces([[0.1, 0.2, 0.3]], [1.0])[0]),
}))
'''


@pytest.mark.parametrize("run", range(3))  # a race may show in one run and not another
def test_first_fault_and_refusal_from_several_threads(run):
    proc = run_interpreter(["-c", FIRST_USES], timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    result = json.loads(proc.stdout)
    assert result["types"] == 1
    assert result["names"] == ["kavle.InternalFault"]
    assert result["messages"] == [["assertion failed: n.0 >= 4 && n.1 >= 4 && n.2 >= 4"]]
    assert result["refusals"] == ["argument 'dir': 'dict' object cannot be converted to 'Sequence'"]
    assert result["forces"] == 1
    # Eight fault reports, none interleaved with another.
    reports = [line for line in proc.stderr.splitlines() if line.startswith("thread '<unnamed>' panicked at ")]
    assert len(reports) == 8
    assert proc.stderr.count("assertion failed: n.0 >= 4 && n.1 >= 4 && n.2 >= 4\n") == 8
