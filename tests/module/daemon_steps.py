"""Daemon threads caught mid-step by interpreter exit, for the exit tests'
child interpreters: each thread makes its engine and runs one step; once
every thread has finished one, they all go on stepping, and in_daemons()
returns once each of them is inside its next step (its step has called
busy() from inside an engine call), or at once for steps that need not call
it each time. The caller then exits. A thread that finished its first step waits for the others instead
of stepping on: looping threads would take the interpreter lock from the
slowest one at every switch, and under a sanitizer its first step then took
minutes of everyone's CPU."""
import threading

THREADS = 4
_going = threading.Semaphore(0)
_inside = threading.Semaphore(0)
_on = threading.Event()
_noted = threading.local()


def busy():
    # A little Python work: long enough for the lock to change hands in it.
    if _on.is_set() and not getattr(_noted, "inside", False):
        _noted.inside = True
        _inside.release()
    total = 0
    for i in range(2000):
        total += i
    return total


def in_daemons(make, step, calls_busy=True):
    def body():
        engine = make()
        step(engine)
        _going.release()
        _on.wait()
        while True:
            step(engine)
    for _ in range(THREADS):
        threading.Thread(target=body, daemon=True).start()
    for _ in range(THREADS):
        assert _going.acquire(timeout=120), "a thread never got going"
    _on.set()
    for _ in range(THREADS if calls_busy else 0):
        assert _inside.acquire(timeout=120), "a thread never went on"
    print("exiting", flush=True)
