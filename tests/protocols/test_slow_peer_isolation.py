"""A slow MCP server holds up no call to another: tool calls that runs make
over HTTP start at once whatever else is in flight, and each ends by its own
limit, counted from when it was made."""
import pytest

import zelmarik_engine as zk
from calling_model import Model
from concurrent_runs import GRAPH, Runs, run_graph
from conftest import McpHttpServer
from mcp_peer import wait_until
from slowness import SLOW

pytestmark = pytest.mark.tsan

# More calls to the slow server than a fixed pool of threads would hold.
SLOW_CALLS = 40
LIMIT_S = 4 * SLOW


def test_a_slow_mcp_server_holds_up_no_call_to_another(mcp):
    slow, healthy = McpHttpServer(), McpHttpServer()
    try:
        config = mcp.MCPClientConfig()
        config.request_timeout = float(LIMIT_S)
        slow_tools = mcp.MCPClient(slow.url, config).get_tools()
        healthy_tools = mcp.MCPClient(healthy.url, config).get_tools()
        # Calls to one tool take turns unless the host says they may overlap.
        registry = zk.ToolExecutionPolicyRegistry()
        reentrant = zk.ToolExecutionPolicy()
        reentrant.concurrency = zk.ToolConcurrency.Reentrant
        registry.upsert("gate_wait", reentrant)
        controller = zk.ToolExecutionController(registry)

        def slow_run():  # gate_wait waits for the test's end
            engine = zk.GraphEngine.compile(
                GRAPH, zk.NodeContext(provider=Model(("gate_wait", {})), tools=slow_tools, model="m"))
            engine.set_tool_execution_controller(controller)
            return run_graph(engine)

        runs = Runs([slow_run] * SLOW_CALLS)
        # every call reaches the slow server, none waits for a thread
        assert wait_until(lambda: len(slow.logic.calls("tools/call")) == SLOW_CALLS, LIMIT_S)
        healthy_run = run_graph(zk.GraphEngine.compile(
            GRAPH, zk.NodeContext(provider=Model(("add", {"a": 2, "b": 3})), tools=healthy_tools, model="m")))
        # the healthy server's call ended while every slow call still waited
        assert runs.finished() == 0
        assert [m["content"] for m in healthy_run.output["messages"] if m["role"] == "tool"] == ["5"]
        runs.join(3 * LIMIT_S)
        for outcome, took in runs.outcomes:
            # each slow call fails at its own limit, and says so (a call its
            # limit did not end would get the gate's answer at 20 s), well
            # before a second limit's worth
            assert "request to 127.0.0.1:%d timed out after %d s" % (slow.server.server_address[1], LIMIT_S) \
                in str(outcome), outcome
            assert took < 2 * LIMIT_S, took
    finally:
        slow.close()
        healthy.close()
