"""MCP tools in a graph: the agent loop llm_call -> tool_dispatch -> llm_call
with MCPTool objects among the node context's tools."""
import gc
import json
import os
import threading
import time

import pytest

import zelmarik_engine as zk
from conftest import stdio_argv
from calling_model import Model
from mcp_peer import wait_until
from slowness import SLOW

pytestmark = pytest.mark.tsan


class PyTool:
    def get_name(self):
        return "local"

    def get_definition(self):
        return zk.ChatTool("local", "a Python tool", {"type": "object"})

    def execute(self, args):
        return "local ok"


GRAPH = {
    "schema_version": 1, "name": "mcp-agent",
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": [{"name": "llm", "type": "llm_call"}, {"name": "tools", "type": "tool_dispatch"}],
    "edges": [
        {"from": "__start__", "to": "llm"},
        {"from": "llm", "condition": "has_tool_calls", "routes": {"tools": "tools", "end": "__end__"}},
        {"from": "tools", "to": "llm"},
    ],
}


def compile_agent(model, tools):
    # The documented way: the tools straight into the node context.
    return zk.GraphEngine.compile(GRAPH, zk.NodeContext(provider=model, tools=tools, model="m"))


def run(engine, cancel_token=None):
    cfg = zk.RunConfig(input={"messages": [{"role": "user", "content": "go"}]})
    if cancel_token is not None:
        cfg.cancel_token = cancel_token
    return engine.run(cfg)


def tool_answers(result):
    return [(m["tool_name"], m["content"]) for m in result.output["messages"] if m["role"] == "tool"]


@pytest.mark.parametrize("transport", ["http", "stdio"])
def test_graph_calls_mcp_tools(mcp, mcp_server, transport):
    source = mcp_server().url if transport == "http" else stdio_argv()
    tools = mcp.MCPClient(source).get_tools() + [PyTool()]
    model = Model(("add", {"a": 2, "b": 5}), ("fail", {}), ("local", {}), ("image", {}))
    result = run(compile_agent(model, tools))
    assert tool_answers(result) == [
        ("add", "7"), ("fail", "Error: boom"), ("local", "local ok"),
        ("image", 'a picture:\n{"type":"image","data":"AAAA","mimeType":"image/png"}')]
    assert result.output["messages"][-1]["content"] == "done"
    offered = {t.name: t for t in model.seen[0].tools}
    assert offered["add"].description == "Adds a and b."
    assert offered["add"].parameters["properties"]["a"] == {"type": "number"}


class SlowPyTool(zk.AsyncTool):
    def get_name(self):
        return "pooled"

    def get_definition(self):
        return zk.ChatTool("pooled", "a Python tool on the tool pool", {"type": "object"})

    def execute(self, args):
        return "pooled ok"


def test_the_documented_node_context_gives_the_graph_every_tool(mcp, mcp_server):
    """NodeContext(provider=p, tools=client.get_tools()), as get_tools() says,
    from the public package, MCP and Python tools mixed."""
    import zelmarik
    client = zelmarik.mcp.MCPClient(mcp_server().url)
    model = Model(("echo", {"x": 1}), ("local", {}), ("pooled", {}))
    ctx = zelmarik.NodeContext(provider=model, tools=client.get_tools() + [PyTool(), SlowPyTool()], model="m")
    result = zelmarik.GraphEngine.compile(GRAPH, ctx).run(
        zelmarik.RunConfig(input={"messages": [{"role": "user", "content": "go"}]}))
    answers = dict(tool_answers(result))
    assert answers["local"] == "local ok" and answers["pooled"] == "pooled ok"
    assert json.loads(answers["echo"]) == {"x": 1}  # the server ran it
    assert {"echo", "add", "local", "pooled"} <= {t.name for t in model.seen[0].tools}


def test_a_protocol_error_fails_the_run_as_mcp_error(mcp, mcp_server):
    tools = mcp.MCPClient(mcp_server().url).get_tools()
    with pytest.raises(mcp.MCPError, match="MCP tools/call failed: error -32000: from the graph"):
        run(compile_agent(Model(("server_error", {"message": "from the graph"})), tools))


@pytest.mark.asan
def test_the_graph_keeps_the_server_process(mcp):
    client = mcp.MCPClient(stdio_argv())
    pid = int(client.call_tool("pid")["content"][0]["text"])
    engine = compile_agent(Model(("pid", {})), client.get_tools())
    del client
    gc.collect()
    assert tool_answers(run(engine)) == [("pid", str(pid))]
    os.kill(pid, 0)
    del engine
    gc.collect()

    def gone():
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        return False

    assert wait_until(gone)  # reaped in the background


DURING = "zelmarik: run cancelled \u2014 during tool execution"


@pytest.mark.asan
@pytest.mark.parametrize("transport", ["http", "stdio"])
def test_a_cancelled_run_abandons_the_call_in_flight(mcp, mcp_server, tmp_path, transport):
    """gate_wait is never opened: only abandoning the request ends the run
    before the server gives up on its own."""
    server = mcp_server()
    mark = tmp_path / "called"
    client = mcp.MCPClient(server.url if transport == "http" else stdio_argv("--concurrent", "--mark", str(mark)))
    tools = client.get_tools()
    token = zk.CancelToken()
    engine = compile_agent(Model(("gate_wait", {})), tools)
    out = {}

    def go():
        try:
            run(engine, token)
        except RuntimeError as e:
            out["error"] = str(e)

    runner = threading.Thread(target=go)
    runner.start()
    if transport == "http":
        assert wait_until(lambda: server.logic.calls("tools/call"))
    else:
        assert wait_until(mark.exists)
    token.cancel()
    runner.join(30)
    server.logic.gate.set()
    assert out["error"] == DURING


@pytest.mark.asan
@pytest.mark.parametrize("transport", ["http", "stdio"])
def test_a_runs_deadline_ends_the_call_in_flight(mcp, mcp_server, transport):
    """The call kept to its own limit (30 s), past the run's deadline."""
    server = mcp_server()
    client = mcp.MCPClient(server.url if transport == "http" else stdio_argv("--concurrent"))
    engine = compile_agent(Model(("gate_wait", {})), client.get_tools())
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="^zelmarik: run deadline exceeded$"):
        engine.run(zk.RunConfig(input={"messages": [{"role": "user", "content": "go"}]}),
                   zk.RunMetadata(timeout_ms=1000))
    assert time.monotonic() - started < 15  # the deadline's 1 s, not the call's 30 s
    server.logic.gate.set()


def test_a_run_cancelled_before_the_call_sends_nothing(mcp, mcp_server):
    server = mcp_server()
    token = zk.CancelToken()

    def gate(call, graph):
        token.cancel()  # after the batch was decided, before the tool runs
        return zk.ToolDecision.allow()

    engine = compile_agent(Model(("add", {"a": 1, "b": 1})), mcp.MCPClient(server.url).get_tools())
    engine.set_tool_gate(gate)
    with pytest.raises(RuntimeError) as e:
        run(engine, token)
    assert str(e.value) == "zelmarik: run cancelled \u2014 before tool execution"
    assert server.logic.calls("tools/call") == []
