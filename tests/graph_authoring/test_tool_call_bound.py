"""A model answer asks for at most 1024 tool calls, whichever provider gave
it: the llm_call node refuses a larger one before any tool runs (each call
would become a tool run and a message of the run)."""
import pytest

import zelmarik_engine as zk
from concurrent_runs import GRAPH, run_graph


class Asks(zk.Provider):
    def __init__(self, n):
        super().__init__()
        self.n = n

    def get_name(self):
        return "many"

    def complete(self, params):
        c = zk.ChatCompletion()
        c.message.role = "assistant"
        if params.messages[-1].role == "tool":
            c.message.content = "done"
        else:
            c.message.tool_calls = [zk.ToolCall(id="c%d" % i, name="count", arguments="{}") for i in range(self.n)]
        return c


class Count:
    def __init__(self):
        self.calls = 0

    def get_name(self):
        return "count"

    def get_definition(self):
        return zk.ChatTool("count", "counts its calls", {"type": "object"})

    def execute(self, args):
        self.calls += 1
        return "ok"


@pytest.mark.parametrize("n", [1024, 1025])
def test_the_llm_call_node_takes_at_most_1024_tool_calls(n):
    tool = Count()
    engine = zk.GraphEngine.compile(GRAPH, zk.NodeContext(provider=Asks(n), tools=[tool], model="m"))
    if n == 1024:
        assert run_graph(engine).output["messages"][-1]["content"] == "done"
        assert tool.calls == 1024
        return
    with pytest.raises(RuntimeError) as e:
        run_graph(engine)
    assert ("zelmarik: node 'llm' (llm_call): the provider 'many' answered a message that asks for 1025 tool calls "
            "(at most 1024)") in str(e.value)
    assert tool.calls == 0
