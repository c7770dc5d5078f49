"""Failures the engine lets go of while it handles another exception (a
provider's error replaced by its masked copy) are dropped later, with their
objects' finalizers: by the threads that make the next calls into Python,
not all on the interpreter's main thread, which gets the lock in turn with
them and, with several such threads, would run nothing but their
finalizers. In a child process: worker threads dispatch to a provider whose
error is replaced while the main thread waits in a join (no Python code of
its own runs there); where each finalizer ran is counted."""

import textwrap

import pytest

pytestmark = pytest.mark.asan

CHILD = textwrap.dedent("""
    import gc, threading
    import zelmarik_engine as zk
    from daemon_exit import SECRET, masked_dispatch

    ran_on = []  # True where a finalizer ran on the main thread

    class Dropped:
        def __del__(self):
            ran_on.append(threading.current_thread() is threading.main_thread())

    class Refusing(ValueError):
        # Shows the secret in its arguments and refuses the subclass the
        # masking would move it to: a masked copy replaces it, and it is let
        # go of while that copy is thrown.
        def __init_subclass__(cls, **kwargs):
            raise TypeError("no subclasses")

    class Leaking(zk.Provider):
        def get_name(self):
            return "leaking"
        def complete(self, params):
            raise Refusing("key " + SECRET, Dropped())

    def dispatches(n):
        provider = Leaking()
        for _ in range(n):
            masked_dispatch(provider)

    THREADS, CALLS = 4, 50
    workers = [threading.Thread(target=dispatches, args=(CALLS,)) for _ in range(THREADS)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    on_main = ran_on.count(True)  # (the main thread's pending call has run by now)
    on_workers = len(ran_on) - on_main
    gc.collect()
    print(on_workers, on_main, len(ran_on))
""")


def test_failures_let_go_of_while_handling_another_are_dropped_by_the_calling_threads(run_py):
    out = run_py(CHILD)
    assert out.returncode == 0, out.stderr[-3000:]
    on_workers, on_main, total = map(int, out.stdout.split())
    # Every call's provider error, and its Dropped argument, is finalized.
    assert total == 4 * 50, out.stdout
    # While the main thread waited, the workers dropped all but the last few
    # (a thread's last call leaves its own for the next caller, or for the
    # main thread once it runs Python code again; a collection of cycles on
    # the main thread may take a few more). Dropped on the main thread, all
    # but a few would be its.
    assert on_main <= 20 and on_workers >= 4 * 50 - 20, out.stdout
