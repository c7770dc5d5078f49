"""Forks while other threads are busy with one object, for the tests of what
a forked child inherits: `storm(busy, child)` keeps `threads` threads calling
`busy(k)` in a loop, forks `forks` times meanwhile, and in each child calls
`child(k, j)` on `child_threads` threads at once (the same inherited object,
used as the parent's threads were using it). A child that has not ended
within `bound` seconds is killed and counted "hung"; one whose call raised
exits 1 and says why on stderr. Returns the children's exit codes. Used
inside a child interpreter of the test (run_py): a hang costs the bound, not
the test run. Not for the sanitizer jobs (see tests/stores/
test_fork_while_saving.py).

`fork_at_rest(seconds)` forks once every other thread of the process is
asleep (`wait_at_rest`), for the tests of a child forked from a parent at
rest, which run under AddressSanitizer too: its allocator (this
toolchain's) has no fork handler, so a child forked while an engine thread
is still inside it (finishing a run that has already returned, for a while
after) finds that lock copied held and hangs at its first allocation of
that size, in its exit if nowhere else."""

import os
import signal
import sys
import threading
import time
import traceback


def wait_children(pids, seconds):
    deadline = time.monotonic() + seconds
    codes = {}
    pending = list(pids)
    while pending and time.monotonic() < deadline:
        for pid in list(pending):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                codes[pid] = os.waitstatus_to_exitcode(status)
                pending.remove(pid)
        time.sleep(0.01)
    for pid in pending:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        codes[pid] = "hung"
    return [codes[pid] for pid in pids]


def _others_asleep():
    me = str(threading.get_native_id())
    for task in os.listdir("/proc/self/task"):
        if task == me:
            continue
        try:
            with open("/proc/self/task/%s/stat" % task) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError):  # ended meanwhile
            continue
        if state != "S":
            return False
    return True


def wait_at_rest(seconds):
    """Returns once every other thread of the process is asleep, seen so on
    both sides of a pause in which work still pending would have woken one.
    None is then inside the allocator: a thread asleep on one of its locks
    may hold another, but the chain ends at a holder that runs. A thread not
    asleep within `seconds` is a fault of the test's parent."""
    deadline = time.monotonic() + seconds
    while not (_others_asleep() and (time.sleep(0.005) or _others_asleep())):
        if time.monotonic() > deadline:
            raise AssertionError("the parent's other threads never came to rest in %s s" % seconds)
        time.sleep(0.005)


def fork_at_rest(seconds):
    wait_at_rest(seconds)
    return os.fork()


def _in_child(k, child, child_threads):
    failures = []

    def one(j):
        try:
            child(k, j)
        except BaseException:  # noqa: BLE001 - reported, the child fails
            failures.append(traceback.format_exc())

    workers = [threading.Thread(target=one, args=(j,)) for j in range(child_threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    for f in failures:
        sys.stderr.write("child %d: %s\n" % (k, f))
    sys.stderr.flush()
    os._exit(1 if failures else 0)


def storm(busy, child, threads=4, forks=12, child_threads=3, bound=30.0, before_fork=None):
    stop = threading.Event()
    started = [threading.Event() for _ in range(threads)]
    errors = []

    def worker(k):
        while not stop.is_set():
            try:
                busy(k)
            except Exception:  # noqa: BLE001 - a busy call that fails is a failure of the test
                errors.append(traceback.format_exc())
                stop.set()
            started[k].set()

    workers = [threading.Thread(target=worker, args=(k,), daemon=True) for k in range(threads)]
    for t in workers:
        t.start()
    for e in started:
        e.wait(60)
    pids = []
    try:
        for k in range(forks):
            if before_fork is not None:
                before_fork(k)
            time.sleep(0.01)
            pid = os.fork()
            if pid == 0:
                try:
                    _in_child(k, child, child_threads)
                finally:
                    os._exit(1)
            pids.append(pid)
    finally:
        stop.set()  # the children run with the machine to themselves
        codes = wait_children(pids, bound)
        for t in workers:
            t.join(60)
    if errors:
        raise AssertionError("codes %s; a busy call of the parent failed:\n%s" % (codes, errors[0]))
    return codes
