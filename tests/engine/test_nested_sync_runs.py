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

# The inner graph: one node looping ten times, 0.25 s a step; records when
# each step began.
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
    zk.ConditionRegistry.register_condition("again", lambda state: "yes" if state.get("n") < 9 else "no")
""") + INNER

STOPS = {
    "the outer run's token cancelled": """
        cfg = zk.RunConfig()
        cfg.cancel_token = zk.CancelToken()
        threading.Timer(0.6, cfg.cancel_token.cancel).start()
        stop_at = time.monotonic() + 0.6
        def CALL():
            outer.run(cfg)
    """,
    "the outer run's deadline": """
        stop_at = time.monotonic() + 0.6
        def CALL():
            outer.run(zk.RunConfig(), zk.RunMetadata(timeout_ms=600))
    """,
    "Ctrl-C": """
        threading.Timer(0.6, os.kill, (os.getpid(), signal.SIGINT)).start()
        stop_at = time.monotonic() + 0.6
        def CALL():
            outer.run(zk.RunConfig())
    """,
}

RUN = textwrap.dedent("""
    started = time.monotonic()
    try:
        CALL()
        raised = None
    except BaseException as e:  # noqa: BLE001
        raised = type(e).__name__
    returned = time.monotonic() - started
    time.sleep(1.0)  # an inner run left going would take more steps meanwhile
    late = [t - stop_at for t in inner_steps if t > stop_at + 0.3]
    print(json.dumps({"raised": raised, "returned": returned, "steps": len(inner_steps), "late": late}))
""")


@pytest.mark.parametrize("stop", list(STOPS))
def test_stopping_the_outer_run_stops_a_synchronous_run_its_node_started(stop):
    code = answering_ctrl_c(PRELUDE + textwrap.dedent(STOPS[stop]) + RUN)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env={**__import__("os").environ, "PYTHONPATH": ":".join(p for p in sys.path if p)})
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["raised"] is not None, out
    assert out["returned"] < 2.0, out  # the whole inner run takes 2.5 s
    assert out["late"] == [] and out["steps"] <= 4, out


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
