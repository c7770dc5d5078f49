"""The text the engine keeps of a Python error a node or a tool raised (what
a RunFailed hook reads): "Type: message" with str() of the error, its own
__str__ included, made once; a __str__ that raises, returns no str or a huge
one, or returns a str subclass with a finalizer still gives a sound,
bounded text."""

import gc

import pytest

import zelmarik_engine as zk

SHOWN_BOUND = 16 * 1024  # the most of a message the engine keeps, in bytes


class Computed(ValueError):
    # The message exists only in __str__: args are empty.
    def __init__(self, order):
        super().__init__()
        self.order = order

    def __str__(self):
        return f"order {self.order} was refused by the warehouse"


class Raising(ValueError):
    def __str__(self):
        raise LookupError("no text here")


class NotText(ValueError):
    def __str__(self):
        return 42


class Huge(ValueError):
    def __str__(self):
        return "x" * (8 * 1024 * 1024) + "tail"


class Text(str):
    dropped = 0

    def __del__(self):
        Text.dropped += 1


class Subclassed(ValueError):
    def __str__(self):
        return Text("a text of its own kind")


def failing_node_engine(error):
    class Failing(zk.GraphNode):
        def run(self, input):
            raise error

    zk.NodeFactory.register_type("failing_with_text", lambda name, config, ctx: Failing(name))
    return zk.GraphEngine.compile({
        "schema_version": 1, "name": "g", "nodes": [{"name": "n", "type": "failing_with_text"}],
        "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}]}, zk.NodeContext())


def failing_tool_engine(error):
    class Tool:
        def get_name(self):
            return "weather"

        def get_definition(self):
            return zk.ChatTool("weather", "the weather", {"type": "object"})

        def execute(self, args):
            raise error

    class Model(zk.Provider):
        def get_name(self):
            return "model"

        def complete(self, params):
            c = zk.ChatCompletion()
            c.message.role = "assistant"
            c.message.tool_calls = [zk.ToolCall(id="c1", name="weather", arguments="{}")]
            return c

    return zk.GraphEngine.compile({
        "schema_version": 1, "name": "agent",
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": [{"name": "llm", "type": "llm_call"}, {"name": "tools", "type": "tool_dispatch"}],
        "edges": [{"from": "__start__", "to": "llm"}, {"from": "llm", "to": "tools"},
                  {"from": "tools", "to": "__end__"}]},
        zk.NodeContext(provider=Model(), tools=[Tool()], model="m"))


def failed_run_text(engine):
    """Runs `engine` to its failure; returns the text its RunFailed hook read."""
    d = zk.HookDefinitionData()
    d.definition_id, d.target_id, d.phase = "failed", "w", zk.HookPhase.RunFailed
    seen = []
    engine.set_hook_runtime(zk.create_hook_runtime([zk.HookDefinition.create(d)],
                                                   {"w": lambda i, t, data: seen.append(data["error"])}))
    with pytest.raises(ValueError):
        engine.run(zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]}))
    assert len(seen) == 1
    return seen[0]


ENGINES = {"a node": failing_node_engine, "a tool": failing_tool_engine}


@pytest.mark.parametrize("make", ENGINES.values(), ids=ENGINES.keys())
def test_the_message_of_a_python_written_str_reaches_the_engines_text(make):
    text = failed_run_text(make(Computed(17)))
    assert "Computed: order 17 was refused by the warehouse" in text, text


@pytest.mark.parametrize("make", ENGINES.values(), ids=ENGINES.keys())
@pytest.mark.parametrize("error, shown", [
    (Raising(), "Raising: <exception str() failed>"),
    (NotText(), "NotText: <exception str() failed>"),
    (Huge(), "Huge: " + "x" * 100),
    (Subclassed(), "Subclassed: a text of its own kind"),
], ids=["str() raises", "str() gives no str", "str() gives 8 MiB", "str() gives a str subclass"])
def test_a_str_that_fails_or_runs_long_still_gives_a_sound_text(make, error, shown):
    Text.dropped = 0
    text = failed_run_text(make(error))
    assert shown in text, text[:300]
    assert "tail" not in text and len(text.encode()) < 2 * SHOWN_BOUND  # bounded, at most once per error
    text.encode("utf-8")  # well-formed
    gc.collect()
    if isinstance(error, Subclassed):
        assert Text.dropped >= 1  # what str() gave was let go of
