"""What a node or a tool hands the engine while keeping it: a view into the
user's own list (`kept[0]`, `result.writes[0]`) or an object stored in an
attribute. The engine copies it; the kept value stays intact, run after run."""

import itertools

import pytest

import zelmarik_engine as zk

from weather_agent import ASK, Model, Tool, agent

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


class KeptDefinitionTool(Tool):
    def __init__(self, definition):
        super().__init__("sunny")
        self.defs = zk.ChatToolList([zk.ChatTool("weather", "the weather", {"type": "object"})])
        self.definition = definition

    def get_definition(self):
        return self.definition(self)


@pytest.mark.asan
@pytest.mark.parametrize("definition", [lambda tool: tool.defs[0], lambda tool: tool.defs[-1]],
                         ids=["defs[0]", "defs[-1]"])
def test_a_tool_definition_kept_in_a_list_is_handed_out_as_a_copy(definition):
    model, tool = Model(), KeptDefinitionTool(definition)
    engine = agent(model, [tool])
    for _ in range(2):
        engine.run(zk.RunConfig(input=ASK))
    assert model.shown == [["weather"]] * 4
    assert (tool.defs[0].name, tool.defs[0].parameters) == ("weather", {"type": "object"})
