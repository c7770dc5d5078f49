"""Ctrl-C in the child interpreters the tests start. A process started as a
background job (as CI runners often start the suite) begins with SIGINT
ignored, every process it starts inherits that, and Python installs its
Ctrl-C handler only where SIGINT had its default action: a child that sends
itself SIGINT, or is sent one, would never see it. Such a child runs
ANSWER_CTRL_C first, so Ctrl-C raises KeyboardInterrupt whoever started it."""

ANSWER_CTRL_C = ("import signal as _signal; _signal.signal(_signal.SIGINT, _signal.default_int_handler)"
                 "  # Ctrl-C raises KeyboardInterrupt, also when started with SIGINT ignored\n")


def answering_ctrl_c(code):
    """The child's source, run with Ctrl-C answered."""
    return ANSWER_CTRL_C + code
