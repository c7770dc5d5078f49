"""What a node or a tool hands the engine while keeping it: a view into the
user's own list (`kept[0]`, `result.writes[0]`) or an object stored in an
attribute. The engine copies it; the kept value stays intact, run after run."""

import itertools

import pytest

import zelmarik_engine as zk

_ids = itertools.count()


def engine_of(run):
    type_name = f"keeps_{next(_ids)}"

    class Node(zk.GraphNode):
        def run(self, input):  # noqa: A002
            return run()

    zk.NodeFactory.register_type(type_name, lambda name, config, ctx: Node(name))
    return zk.GraphEngine.compile({
        "schema_version": 1, "name": "g", "channels": {"x": {}},
        "nodes": [{"name": "n", "type": type_name}],
        "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}],
    }, zk.NodeContext())


def kept_list():
    return zk.ChannelWriteList([zk.ChannelWrite("x", 1)])


def kept_result():
    return zk.NodeResult(writes=[zk.ChannelWrite("x", 1)])


CASES = {
    "kept[0]": (kept_list, lambda kept: kept[0]),
    "[kept[0]]": (kept_list, lambda kept: [kept[0]]),
    "(kept[0],)": (kept_list, lambda kept: (kept[0],)),
    "[result.writes[0]]": (kept_result, lambda kept: [kept.writes[0]]),
    "result.writes[0]": (kept_result, lambda kept: kept.writes[0]),
}


@pytest.mark.asan
@pytest.mark.parametrize("make, returned", CASES.values(), ids=CASES.keys())
def test_a_node_returning_a_view_of_a_kept_list_leaves_it_intact(make, returned):
    kept = make()
    engine = engine_of(lambda: returned(kept))
    for _ in range(3):
        assert engine.run(zk.RunConfig()).output == {"x": 1}
    element = kept[0] if isinstance(kept, zk.ChannelWriteList) else kept.writes[0]
    assert (element.channel, element.value) == ("x", 1)


def test_a_fresh_write_is_still_taken_whole():
    engine = engine_of(lambda: [zk.ChannelWrite("x", {"big": list(range(1000))})])
    assert engine.run(zk.RunConfig()).output == {"x": {"big": list(range(1000))}}


class Model(zk.Provider):
    """Calls the tool once, then answers; records the tool names it was shown."""

    def __init__(self):
        super().__init__()
        self.shown = []

    def get_name(self):
        return "model"

    def complete(self, params):
        self.shown.append([t.name for t in params.tools])
        c = zk.ChatCompletion()
        c.message.role = "assistant"
        if params.messages[-1].role == "user":
            c.message.tool_calls = [zk.ToolCall(id="c1", name="weather", arguments="{}")]
        else:
            c.message.content = "done"
        return c


class KeptDefinitionTool:
    def __init__(self, definition):
        self.defs = zk.ChatToolList([zk.ChatTool("weather", "the weather", {"type": "object"})])
        self.definition = definition

    def get_name(self):
        return "weather"

    def get_definition(self):
        return self.definition(self)

    def execute(self, args):
        return "sunny"


AGENT = {
    "schema_version": 1, "name": "agent",
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": [{"name": "llm", "type": "llm_call"}, {"name": "tools", "type": "tool_dispatch"}],
    "edges": [{"from": "__start__", "to": "llm"},
              {"from": "llm", "condition": "has_tool_calls", "routes": {"tools": "tools", "end": "__end__"}},
              {"from": "tools", "to": "llm"}],
}


@pytest.mark.asan
@pytest.mark.parametrize("definition", [lambda tool: tool.defs[0], lambda tool: tool.defs[-1]],
                         ids=["defs[0]", "defs[-1]"])
def test_a_tool_definition_kept_in_a_list_is_handed_out_as_a_copy(definition):
    model, tool = Model(), KeptDefinitionTool(definition)
    engine = zk.GraphEngine.compile(AGENT, zk.NodeContext(provider=model, tools=[tool], model="m"))
    for _ in range(2):
        engine.run(zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]}))
    assert model.shown == [["weather"]] * 4
    assert (tool.defs[0].name, tool.defs[0].parameters) == ("weather", {"type": "object"})
