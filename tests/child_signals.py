"""Ctrl-C in the child interpreters the tests start. A process started as a
background job (as CI runners often start the suite) begins with SIGINT
ignored, every process it starts inherits that, and Python installs its
Ctrl-C handler only where SIGINT had its default action: a child that sends
itself SIGINT, or is sent one, would never see it. Such a child runs
ANSWER_CTRL_C first, so Ctrl-C raises KeyboardInterrupt whoever started it.

`ctrl_c_inside(call, ...)` sends Ctrl-C while the main thread is inside an
engine call, not at a time or on an event of the run alone: on a busy host
either can come before the main thread has made the call, and the
KeyboardInterrupt is then raised in Python, where the engine never sees it."""
import os
import signal
import sys
import threading
import time

ANSWER_CTRL_C = ("import signal as _signal; _signal.signal(_signal.SIGINT, _signal.default_int_handler)"
                 "  # Ctrl-C raises KeyboardInterrupt, also when started with SIGINT ignored\n")


def answering_ctrl_c(code):
    """The child's source, run with Ctrl-C answered."""
    return ANSWER_CTRL_C + code


def ctrl_c_inside(call, *args, ready=None, in_callbacks=False, sent=None):
    """Calls call(*args), a function of the engine's, on the main thread and
    returns what it returns. Another thread sends this process Ctrl-C once
    ready() has returned (when given: what the case waits for first) and
    the main thread is inside that call: its innermost Python frame is this
    function's. From there the interpreter checks for signals only once the
    call returns, so the engine's own check is the one that sees it. With
    in_callbacks, a Python callback the call runs on the main thread counts
    as inside it too (the KeyboardInterrupt is then raised in the callback).
    sent (a list), when given, gets the time.monotonic() of the sending."""
    main = threading.main_thread().ident
    here = sys._getframe().f_code

    def inside():
        frame = sys._current_frames().get(main)
        while frame is not None:
            if frame.f_code is here:
                return True
            frame = frame.f_back if in_callbacks else None
        return False

    def send():
        if ready is not None:
            ready()
        while not inside():
            time.sleep(0.005)
        if sent is not None:
            sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=send, daemon=True).start()
    return call(*args)
