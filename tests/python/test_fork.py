"""Forked children: each starts a pool of its own instead of waiting for the parent's workers."""

import json
import os

import pytest
from support import same_result

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc/self/task")

# The parent optionally starts its pool, optionally changes KAVLE_NUM_THREADS, then forks one child
# (with os.fork or multiprocessing's "fork" start method). The child evaluates on an object made
# before the fork and on a new one. Every wait is bounded, so a child that hangs fails the case
# instead of the run, and is killed.
FORK = """
import json, multiprocessing, os, signal, sys, time
import kavle

HOW, START_FIRST, CHILD_THREADS = {how!r}, {start_first!r}, {child_threads!r}
LIMIT = 60

posits = [[0.1 * i, 1.4 - 0.13 * i, 0.07 * i * i] for i in range(40)]
q = [(-1.0) ** i * (0.5 + 0.01 * i) for i in range(40)]

def threads():
    return len(os.listdir("/proc/self/task"))

def evaluate(obj):
    forces, energy = obj.forces(posits, q)
    return [forces, energy]

def child_work():
    before = threads()
    old = evaluate(obj)
    new = evaluate(kavle.PmeRecip((16, 12, 20), (2.0, 1.5, 2.5), 2.5))
    return {{"threads_before": before, "threads_after": threads(), "old": old, "new": new}}

def fail(why):
    print(json.dumps({{"failed": why}}))
    sys.exit(0)

def by_os_fork():
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        with os.fdopen(w, "w") as out:
            out.write(json.dumps(child_work()))
        os._exit(0)
    os.close(w)
    deadline = time.monotonic() + LIMIT
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            fail("the child hung")
        time.sleep(0.01)
    with os.fdopen(r) as got:
        text = got.read()
    if os.waitstatus_to_exitcode(status) != 0:
        fail(f"the child ended with status {{status}}")
    return json.loads(text)

def in_process(conn):
    conn.send(child_work())
    conn.close()

def by_multiprocessing():
    context = multiprocessing.get_context("fork")
    receive, send = context.Pipe(duplex=False)
    p = context.Process(target=in_process, args=(send,))
    p.start()
    send.close()
    if not receive.poll(LIMIT):
        p.kill()
        p.join()
        fail("the child hung")
    got = receive.recv()
    p.join(LIMIT)
    if p.exitcode != 0:
        fail(f"the child ended with exit code {{p.exitcode}}")
    return got

obj = kavle.PmeRecip((16, 12, 20), (2.0, 1.5, 2.5), 2.5)
parent = evaluate(obj) if START_FIRST else None
parent_threads = threads()
if CHILD_THREADS is not None:
    os.environ["KAVLE_NUM_THREADS"] = str(CHILD_THREADS)
child = by_os_fork() if HOW == "os.fork" else by_multiprocessing()
after = evaluate(obj)
print(json.dumps({{"parent": parent, "parent_threads": parent_threads, "child": child,
                   "after": after, "threads_at_end": threads()}}))
"""


def _run(run_python, env, **params):
    result = run_python(FORK.format(**params), env=env)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    assert "failed" not in out, out["failed"] + "\n" + result.stderr
    return out


@pytest.mark.parametrize("how", ["os.fork", "multiprocessing"])
@pytest.mark.parametrize("start_first", [True, False], ids=["pool started", "pool never started"])
def test_child_computes_what_the_parent_computes(run_python, how, start_first):
    out = _run(run_python, {"KAVLE_NUM_THREADS": "3"}, how=how, start_first=start_first, child_threads=None)
    child = out["child"]
    # The parent's workers did not survive the fork; the child's first evaluation starts its own.
    assert child["threads_before"] == 1
    assert child["threads_after"] == 1 + 3
    reference = out["parent"] if start_first else out["after"]
    assert same_result(child["old"], reference)
    assert same_result(child["new"], reference)
    # The parent goes on with its own pool once the child has ended.
    assert same_result(out["after"], reference)
    assert out["threads_at_end"] == 1 + 3


@pytest.mark.parametrize("how", ["os.fork", "multiprocessing"])
def test_child_pool_follows_the_child_environment(run_python, how):
    out = _run(run_python, {"KAVLE_NUM_THREADS": "3"}, how=how, start_first=True, child_threads=2)
    assert out["parent_threads"] == 1 + 3
    assert out["child"]["threads_after"] == 1 + 2
    assert same_result(out["child"]["old"], out["parent"])
    assert out["threads_at_end"] == 1 + 3
