"""The data-parallel pool as Python sees it, and calls from several Python threads."""

import gc
import os
import threading

import pytest
from support import same_result

import kavle

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc/self/task")

COUNT_THREADS = """
import os

def threads():
    return len(os.listdir("/proc/self/task"))

before = threads()
import kavle
after_import = threads()
obj = kavle.PmeRecip((8, 8, 8), (1.0, 1.0, 1.0), 1.0)
kavle.force_coulomb_short_range([1.0, 0.0, 0.0], 0.5, 2.0, 1.0, 1.0, 1.0, 1.0)
for failing in (lambda: obj.forces([[0.0, 0.0, 0.0]] * 3, [1.0, 1.0]),
                lambda: kavle.PmeRecip((2**20,) * 3, (1.0, 1.0, 1.0), 1.0).forces([[0.0, 0.0, 0.0]], [1.0])):
    try:
        failing()
    except BaseException as e:
        assert type(e).__name__ == "InternalFault", e
before_forces = threads()
obj.forces([[0.1, 0.2, 0.3], [0.6, 0.5, 0.4]], [1.0, -1.0])
after_forces = threads()
obj.forces([], [])
kavle.PmeRecip((8, 8, 8), (1.0, 1.0, 1.0), 1.0).forces([[0.1, 0.2, 0.3]], [1.0])
print(before, after_import, before_forces, after_forces, threads())
"""

ONLINE = os.sysconf("SC_NPROCESSORS_ONLN")


@pytest.mark.parametrize(
    "env, workers",
    [
        ({"KAVLE_NUM_THREADS": "3"}, 3),
        ({"KAVLE_NUM_THREADS": "1"}, 1),
        ({"KAVLE_NUM_CPUS": "2"}, 2),
        ({"KAVLE_NUM_THREADS": "5", "KAVLE_NUM_CPUS": "2"}, 5),
        ({"KAVLE_NUM_THREADS": "0"}, ONLINE),
        ({}, ONLINE),
    ],
    ids=["3", "1", "alias", "variable before alias", "0 means per processor", "unset"],
)
def test_pool_starts_at_the_first_force_evaluation(run_python, env, workers):
    result = run_python(COUNT_THREADS, env=env)
    assert result.returncode == 0, result.stderr
    before, after_import, before_forces, after_forces, at_end = map(int, result.stdout.split())
    # Importing, constructing, the pair function and calls that fault before their passes start
    # no thread; the first evaluation adds the workers, and later ones none.
    assert after_import == before
    assert before_forces == before
    assert after_forces == before + workers
    assert at_end == after_forces


EVALUATE = """
import kavle
obj = kavle.PmeRecip((16, 12, 20), (2.0, 1.5, 2.5), 2.5)
posits = [[0.1 * i, 1.4 - 0.13 * i, 0.07 * i * i] for i in range(40)]
q = [(-1.0) ** i * (0.5 + 0.01 * i) for i in range(40)]
forces, energy = obj.forces(posits, q)
print(repr(forces))
print(repr(energy))
"""


def _evaluate(run_python, env):
    result = run_python(EVALUATE, env=env)
    assert result.returncode == 0, result.stderr
    forces, energy = result.stdout.splitlines()
    return forces, float(energy)


def test_worker_count_does_not_change_the_forces(run_python):
    forces1, energy1 = _evaluate(run_python, {"KAVLE_NUM_THREADS": "1"})
    for workers in ("2", "7"):
        forces, energy = _evaluate(run_python, {"KAVLE_NUM_THREADS": workers})
        assert forces == forces1
        assert energy == pytest.approx(energy1, rel=1e-6)


@pytest.mark.parametrize("stack", ["4194304", "65536000", "not a number", ""])
def test_thread_stack_size_setting(run_python, stack):
    expected_forces, expected_energy = _evaluate(run_python, {"KAVLE_NUM_THREADS": "3"})
    forces, energy = _evaluate(run_python, {"KAVLE_NUM_THREADS": "3", "KAVLE_THREAD_STACK_SIZE": stack})
    assert forces == expected_forces
    assert energy == pytest.approx(expected_energy, rel=1e-6)


POSITS = [[0.1 * i, 0.2 + 0.05 * i, 1.9 - 0.1 * i] for i in range(12)]
Q = [(-1.0) ** i for i in range(12)]


def test_calls_from_several_python_threads():
    shared = kavle.PmeRecip((16, 16, 16), (2.0, 2.0, 2.0), 2.0)
    expected = shared.forces(POSITS, Q)
    short_args = ([0.3, -0.4, 0.5], 0.9, 1 / 0.9, -1.2, 0.8, 2.0, 1.3)
    short_expected = kavle.force_coulomb_short_range(*short_args)
    results, errors = [], []
    start = threading.Barrier(8)

    def work(own):
        try:
            start.wait()
            for _ in range(10):
                # Plain lists run no Python code during conversion, so calls on the shared object
                # from different threads never overlap.
                results.append(shared.forces(POSITS, Q))
                results.append(own.forces(POSITS, Q))
                assert kavle.force_coulomb_short_range(*short_args) == short_expected
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(kavle.PmeRecip((16, 16, 16), (2.0, 2.0, 2.0), 2.0),))
               for _ in range(8)]
    # A collection could run finalizers, Python code that lets the interpreter switch threads
    # in the middle of a call; keep it out of the way.
    gc.disable()
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        gc.enable()
    assert errors == []
    assert len(results) == 160
    assert all(same_result(r, expected) for r in results)


def test_other_thread_meets_the_exclusive_use():
    obj = kavle.PmeRecip((8, 8, 8), (2.0, 2.0, 2.0), 1.5)
    other = kavle.PmeRecip((8, 8, 8), (2.0, 2.0, 2.0), 1.5)
    seen = {}

    def from_other_thread():
        for key, fn in [("forces", lambda: obj.forces([], [])), ("repr", lambda: repr(obj)),
                        ("other", lambda: other.forces([[0.1, 0.2, 0.3]], [1.0]))]:
            try:
                seen[key] = fn()
            except BaseException as e:  # noqa: BLE001 - inspected below
                seen[key] = e

    class Charge:
        def __float__(self):
            t = threading.Thread(target=from_other_thread)
            t.start()
            t.join()
            return 1.0

    result = obj.forces([[0.1, 0.2, 0.3]], [Charge()])
    assert type(seen["forces"]) is RuntimeError and str(seen["forces"]) == "Already borrowed"
    assert type(seen["repr"]) is RuntimeError and str(seen["repr"]) == "Already mutably borrowed"
    assert same_result(seen["other"], result)
    t = threading.Thread(target=from_other_thread)
    t.start()
    t.join()
    assert seen["repr"] == "PME Recip data"
    assert same_result(seen["forces"], ([], 0.0))
