"""KeyboardInterrupt, SystemExit and other BaseException that are not
Exception, raised by Python code a run calls (a node, a provider in llm_call,
a tool in tool_dispatch, a node inside a subgraph), are never retried: the
run call raises the same exception at once, whatever the retry policy says.
Each case runs in a child interpreter (a KeyboardInterrupt must not reach
the test runner)."""

import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parents[1]

PRELUDE = textwrap.dedent(f"""
    import json, sys, time
    sys.path.insert(0, {str(TESTS / "engine")!r})
    sys.path.insert(0, {str(TESTS / "tools")!r})
    import zelmarik_engine as zk
    from engine_helpers import chain, compile_graph, graph, node_type
    from tool_helpers import Model, RecordingTool, agent, call

    class Custom(BaseException):
        pass

    calls = []

    def raising(node, input):
        calls.append(1)
        raise RAISED()

    def slow_policy(engine):
        p = zk.RetryPolicy()
        p.max_retries = 3
        p.initial_delay_ms = 30_000
        p.max_delay_ms = 30_000
        engine.set_retry_policy(p)
        return engine

    class Raising(zk.Provider):
        def complete(self, params):
            calls.append(1)
            raise RAISED()

        def get_name(self):
            return "raising"

    def tool_result(args):
        calls.append(1)
        raise RAISED()
""")

WHERE = {
    "node": """
        engine = slow_policy(compile_graph(chain(node_type(raising))))
        run = lambda: engine.run(zk.RunConfig())
    """,
    "node with worker threads": """
        engine = slow_policy(compile_graph(chain(node_type(raising))))
        engine.set_worker_count(2)
        run = lambda: engine.run(zk.RunConfig())
    """,
    "provider in llm_call": """
        defn = {"schema_version": 1, "name": "g", "nodes": [{"name": "ask", "type": "llm_call"}],
                "edges": [{"from": "__start__", "to": "ask"}, {"from": "ask", "to": "__end__"}],
                "channels": {"messages": {"reducer": "append", "default": []}}}
        engine = slow_policy(zk.GraphEngine.compile(defn, zk.NodeContext(provider=Raising(), model="m")))
        run = lambda: engine.run(zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]}))
    """,
    "tool in tool_dispatch": """
        engine = slow_policy(agent(Model([call("echo")]), [RecordingTool(result=tool_result)]))
        run = lambda: engine.run(zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]}))
    """,
    "node inside a subgraph": """
        inner = graph({"deep": node_type(raising)}, [("__start__", "deep")], name="inner")
        outer = {"schema_version": 1, "nodes": [{"name": "wrap", "type": "subgraph", "config": {"graph": inner}}],
                 "edges": [{"from": "__start__", "to": "wrap"}]}
        engine = slow_policy(compile_graph(outer))
        run = lambda: engine.run(zk.RunConfig())
    """,
}

RUN = textwrap.dedent("""
    started = time.monotonic()
    try:
        run()
        out = {"raised": None}
    except BaseException as e:  # noqa: BLE001
        out = {"raised": type(e).__name__}
    out["seconds"] = time.monotonic() - started
    out["calls"] = len(calls)
    print(json.dumps(out))
""")


@pytest.mark.parametrize("raised", ["KeyboardInterrupt", "SystemExit", "Custom"])
@pytest.mark.parametrize("where", list(WHERE))
def test_a_stop_exception_is_never_retried_and_ends_the_run_at_once(where, raised):
    code = PRELUDE + f"RAISED = {raised}\n" + textwrap.dedent(WHERE[where]) + RUN
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env={**__import__("os").environ, "PYTHONPATH": ":".join(p for p in sys.path if p)})
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["raised"] == raised, out
    assert out["calls"] == 1, out
    assert out["seconds"] < 15, out  # no retry delay (30 s) was waited
