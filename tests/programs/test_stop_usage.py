"""A run stopped from outside (a cancel, its wall time, Ctrl-C) reports the
node runs and model tokens of the graph it had in flight, as of the stop:
callers bill by these figures. The graph below loops a model call and a
Python node; the node blocks at its 25th call until the stop's result is
out, so the calls made are known when the result is made."""

import textwrap
from pathlib import Path

import pytest

from slowness import SLOW

from child_signals import answering_ctrl_c
from programs_helpers import child_json

pytestmark = [pytest.mark.asan, pytest.mark.tsan]

CALLS = 25
CHILD = f"import sys; sys.path.insert(0, {str(Path(__file__).parent)!r})\n" + textwrap.dedent("""
    import json, threading
    import zelmarik_engine as zk
    from child_signals import ctrl_c_inside
    from host_program import Tokens, budget

    calls = {"m": 0, "c": 0}
    reached, release = threading.Event(), threading.Event()

    class Counted(zk.GraphNode):
        def run(self, input):
            calls["c"] += 1
            if calls["c"] == CALLS:
                reached.set()
                release.wait(60)
            return zk.NodeResult([zk.ChannelWrite("n", calls["c"])])

    class Provider(Tokens):
        def complete(self, params):
            calls["m"] += 1
            return super().complete(params)

    zk.NodeFactory.register_type("su_counted", lambda n, c, ctx: Counted(n))
    rb = zk.ProgramRegistryBuilder().add_registered_node("llm_call", "1", "d").add_registered_node("su_counted", "1", "d")
    rb.add_registered_reducer("append", "1", "d")
    ctx = zk.NodeContext()
    ctx.provider = Provider()
    host = zk.LocalProgramHost(rb.build(), "o", zk.ProgramRunBudget(), node_context=ctx)
    version = host.compile_admit(zk.ProgramSource.from_javascript("stop-usage", '''
    graph("loop").channel("messages", { reducer: "append", default: [] }).channel("n")
      .node("m", "llm_call").node("c", "su_counted")
      .edge(START, "m").edge("m", "c").edge("c", "m");
    entry((input, cmd) => cmd.run("loop", { messages: [{ role: "user", content: "hi" }] }));
    '''), zk.ProgramRunBudget())

    if STOP == "wall-time":
        # The stop must come while the node is blocked: a run whose wall
        # time ran out before (on a busy machine) is made again with twice
        # the time, until one reaches it.
        wall_ms = 1000
        while True:
            calls.update(m=0, c=0)
            r = host.start(version, {}, budget(wall_time_ms=wall_ms)).wait()
            if reached.is_set() or wall_ms >= 64000:
                break
            wall_ms *= 2
    elif STOP == "cancel":
        handle = host.start(version, {}, budget())
        reached.wait(60)
        handle.cancel()
        r = handle.wait()
    else:  # Ctrl-C while the main thread waits for the run
        handle = host.start(version, {}, budget())
        try:
            ctrl_c_inside(handle.wait, ready=lambda: reached.wait(60))
            r = None
        except KeyboardInterrupt:
            r = handle.wait()
    made = dict(calls)
    release.set()
    print(json.dumps({"status": str(r.status), "steps": r.usage.core_steps, "tokens": r.usage.model_tokens,
                      "reached": reached.is_set(), "made": made}))
""")


@pytest.mark.parametrize("stop", ["cancel", "wall-time", "ctrl-c"])
def test_usage_after_a_stop_counts_the_graph_in_flight(stop):
    out = child_json(answering_ctrl_c(f"CALLS = {CALLS}\nSTOP = {stop!r}\n" + CHILD), timeout=240 * SLOW)
    status = {"cancel": "Cancelled", "wall-time": "TimedOut", "ctrl-c": "Cancelled"}[stop]
    assert out["status"] == "ProgramTerminalStatus." + status, out
    assert out["reached"] and out["made"] == {"m": CALLS, "c": CALLS}, out
    # Every node started (the blocked one too), every call's 7 tokens.
    assert out["steps"] == 2 * CALLS and out["tokens"] == 7 * CALLS, out
