"""A synchronous run started inside a Python node (inner.run() in run(input))
is a child of the node's run: stopping the outer run (its token, its
deadline, Ctrl-C) stops the inner one at its next step instead of waiting for
all of it, and the node sees a token even when the caller gave none."""

import json
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import zelmarik_engine as zk
from child_signals import answering_ctrl_c
from engine_helpers import compile_graph, graph, node_type

TESTS = Path(__file__).resolve().parents[1]

# The inner graph: one node looping forty times, 0.25 s a step (10 s in
# all, far beyond the bounds below); records when each step began.
INNER = textwrap.dedent("""
    inner_steps = []

    def inner_step(node, input):
        inner_steps.append(time.monotonic())
        time.sleep(0.25)
        return [zk.ChannelWrite("n", input.state.get("n") + 1)]

    inner = compile_graph(graph({"s": node_type(inner_step)}, [("__start__", "s"),
                                {"from": "s", "condition": "again", "routes": {"yes": "s", "no": "__end__"}}],
                                channels={"n": {"default": 0}}))

    def outer_step(node, input):
        inner.run(zk.RunConfig())
        return []

    outer = compile_graph(graph({"o": node_type(outer_step)}, [("__start__", "o"), ("o", "__end__")]))
""")

PRELUDE = textwrap.dedent(f"""
    import json, os, signal, sys, threading, time
    sys.path.insert(0, {str(TESTS / "engine")!r})
    import zelmarik_engine as zk
    from engine_helpers import compile_graph, graph, node_type
    zk.ConditionRegistry.register_condition("again", lambda state: "yes" if state.get("n") < 39 else "no")
""") + INNER

STOPS = {
    # Each stops the outer run 0.6 s after its start and records when
    # (however late a busy host fires the timer).
    "the outer run's token cancelled": """
        cfg = zk.RunConfig()
        cfg.cancel_token = zk.CancelToken()
        def STOP():
            stopped.append(time.monotonic())
            cfg.cancel_token.cancel()
        def CALL():
            outer.run(cfg)
    """,
    "the outer run's deadline": """
        STOP = None
        def CALL():
            stopped.append(time.monotonic() + 0.6)
            outer.run(zk.RunConfig(), zk.RunMetadata(timeout_ms=600))
    """,
    "Ctrl-C": """
        def STOP():
            stopped.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        def CALL():
            outer.run(zk.RunConfig())
    """,
}

RUN = textwrap.dedent("""
    stopped = []
    if STOP is not None:
        threading.Timer(0.6, STOP).start()
    try:
        CALL()
        raised = None
    except BaseException as e:  # noqa: BLE001
        raised = type(e).__name__
    returned = time.monotonic()
    time.sleep(1.0)  # an inner run left going would take more steps meanwhile
    stop_at = stopped[0]
    # A step that began after the stop, past the time to start one that the
    # stop came too late for.
    late = [t - stop_at for t in inner_steps if t > stop_at + 0.3]
    print(json.dumps({"raised": raised, "after the stop": returned - stop_at, "steps": len(inner_steps),
                      "late": late}))
""")


@pytest.mark.parametrize("stop", list(STOPS))
def test_stopping_the_outer_run_stops_a_synchronous_run_its_node_started(stop):
    code = answering_ctrl_c(PRELUDE + textwrap.dedent(STOPS[stop]) + RUN)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env={**__import__("os").environ, "PYTHONPATH": ":".join(p for p in sys.path if p)})
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["raised"] is not None, out
    # The rest of the inner run would take over 9 s.
    assert out["after the stop"] < 3.0, out
    assert out["late"] == [] and out["steps"] < 40, out


def test_a_node_without_a_caller_token_still_gets_one_that_a_cancel_reaches():
    seen = []

    def look(node, input):
        seen.append(input.ctx.cancel_token)
        return []

    engine = compile_graph(graph({"a": node_type(look)}, [("__start__", "a"), ("a", "__end__")]))
    engine.run(zk.RunConfig())
    assert isinstance(seen[0], zk.CancelToken)
    token = zk.CancelToken()
    cfg = zk.RunConfig()
    cfg.cancel_token = token
    engine.run(cfg)
    assert seen[1] is token  # the caller's own, when it gave one
