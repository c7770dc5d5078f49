"""The agent loop: llm_call asks for tools, tool_dispatch runs them and
answers with tool messages, llm_call answers."""

import pytest

import zelmarik_engine as zk
from tool_helpers import Model, RecordingTool, agent, agent_graph, ask, call, tool_messages


def test_echo_runs_once_and_the_model_answers():
    echo = RecordingTool("echo", result=lambda a: "echo: " + a["text"])
    model = Model([call("echo", {"text": "hello"}, id="c1")], "the answer")
    result = ask(agent(model, [echo]))
    assert [a for a, _ in echo.calls] == [{"text": "hello"}]
    messages = result.output["messages"]
    assert messages[-1] == {"role": "assistant", "content": "the answer"}
    assert tool_messages(result) == [
        {"role": "tool", "content": "echo: hello", "tool_call_id": "c1", "tool_name": "echo"}]
    assert result.execution_trace == ["llm", "tools", "llm"]
    # The model saw its own call and the tool's answer on its second turn.
    second = model.seen[1].messages
    assert [m.role for m in second] == ["user", "assistant", "tool"]
    assert second[2].content == "echo: hello" and second[2].tool_call_id == "c1"
    # Both calls offered the tool's definition.
    assert [t.name for t in model.seen[0].tools] == ["echo"]


def test_a_batch_answers_every_call_in_order():
    a = RecordingTool("a", result=lambda args: f"a{args['n']}")
    b = RecordingTool("b", result=lambda args: "b")
    model = Model([call("a", {"n": 1}, id="x"), call("b", id="y"), call("a", {"n": 2}, id="z")], "fin")
    result = ask(agent(model, [a, b]))
    assert [(m["tool_call_id"], m["content"]) for m in tool_messages(result)] == [("x", "a1"), ("y", "b"), ("z", "a2")]
    assert sorted(args["n"] for args, _ in a.calls) == [1, 2]


@pytest.mark.parametrize("bad_call, content", [
    (call("missing", id="m"), "zelmarik: no tool named 'missing' is available"),
    (call("echo", raw="{not json", id="m"), "zelmarik: the arguments of this call of tool 'echo' are not valid JSON"),
    (call("echo", raw='{"a":"\\ud800"}', id="m"), "zelmarik: the arguments of this call of tool 'echo' are not valid JSON"),
    (call("echo", raw="[1e400]", id="m"), "zelmarik: the arguments of this call of tool 'echo' are not valid JSON"),
    # Arguments nested beyond what is read are refused before they are read.
    pytest.param(call("echo", raw="[" * 100_000 + "]" * 100_000, id="m"),
                 "zelmarik: the arguments of this call of tool 'echo' are nested deeper than 512 levels",
                 marks=pytest.mark.asan, id="deep"),
    pytest.param(call("echo", raw='{"a":' * 100_000 + "1" + "}" * 100_000, id="m"),
                 "zelmarik: the arguments of this call of tool 'echo' are nested deeper than 512 levels",
                 marks=pytest.mark.asan, id="deep object"),
])
def test_calls_that_cannot_run_are_answered_as_errors(bad_call, content):
    echo = RecordingTool("echo")
    result = ask(agent(Model([bad_call, call("echo", id="ok")], "fin"), [echo]))
    msgs = tool_messages(result)
    assert msgs[0]["content"] == content and msgs[0]["is_error"] is True
    assert msgs[1]["content"] == "ok" and "is_error" not in msgs[1]
    assert len(echo.calls) == 1


def test_empty_arguments_are_an_empty_object():
    echo = RecordingTool("echo")
    ask(agent(Model([call("echo", raw="")], "fin"), [echo]))
    assert echo.calls[0][0] == {}


def test_a_raising_tool_fails_the_run_with_its_exception():
    def boom(args):
        raise KeyError("broken tool")

    model = Model([call("echo")], "never")
    with pytest.raises(KeyError, match="broken tool") as info:
        ask(agent(model, [RecordingTool("echo", result=boom)]))
    assert info.value.node_name == "tools"
    assert len(model.seen) == 1


def _raise(args):
    raise LookupError("no such city")


class _AsyncTool(RecordingTool, zk.AsyncTool):
    pass


# Which mistakes end the run (the tool's own exception, naming the tool, the
# call and the node) and which go back to the model as an error answer.
@pytest.mark.parametrize("turn, tools, outcome", [
    pytest.param([call("echo", id="c-raise")], [RecordingTool("echo", result=_raise)],
                 (LookupError, "no such city", "zelmarik: tool 'echo' (call id 'c-raise') failed in node 'tools'"),
                 id="a raising tool"),
    pytest.param([call("echo", id="c-pool")], [_AsyncTool("echo", result=_raise)],
                 (LookupError, "no such city", "zelmarik: tool 'echo' (call id 'c-pool') failed in node 'tools'"),
                 id="a raising tool on the pool"),
    pytest.param([call("echo", id="c-int")], [RecordingTool("echo", result=lambda a: 1)],
                 (RuntimeError, "Unable to cast", "zelmarik: tool 'echo' (call id 'c-int') failed in node 'tools'"),
                 id="a tool answering no text"),
    pytest.param([call("ok", id="c1"), call("echo", id="c2\n")], [RecordingTool("ok"), RecordingTool("echo", result=_raise)],
                 (LookupError, "no such city", "zelmarik: tool 'echo' (call id 'c2\\x0a') failed in node 'tools'"),
                 id="the raising call of a batch"),
    pytest.param([call("missing", id="c-unknown")], [RecordingTool("echo")],
                 "zelmarik: no tool named 'missing' is available", id="an unknown tool"),
    pytest.param([call("echo", raw="{city: Oslo", id="c-json")], [RecordingTool("echo")],
                 "zelmarik: the arguments of this call of tool 'echo' are not valid JSON", id="arguments not JSON"),
])
def test_tool_mistakes_end_the_run_or_go_back_to_the_model(turn, tools, outcome):
    model = Model(turn, "fin")
    engine = agent(model, tools)
    if isinstance(outcome, str):
        result = ask(engine)
        answer = tool_messages(result)[-1]
        assert answer["content"] == outcome and answer["is_error"] is True
        assert model.seen[1].messages[2].content == outcome  # the model was told
        assert result.output["messages"][-1]["content"] == "fin"
        return
    kind, text, note = outcome
    with pytest.raises(kind, match=text) as info:
        ask(engine)
    assert info.value.__notes__[-2:] == [note, "zelmarik: node 'tools' failed after 1 attempt"]
    assert info.value.node_name == "tools" and info.value.attempts == 1
    assert len(model.seen) == 1  # the model was not asked again


def test_a_failing_tool_that_takes_the_runs_context_is_named_alike(tk):
    def boom(args, info):
        raise LookupError("no such city")

    model = Model([call("ctx", id="c-ctx")], "fin")
    with pytest.raises(LookupError, match="no such city") as info:
        ask(agent(model, [tk.engine_tool("ctx", boom, contextual=True)]))
    assert info.value.__notes__[-2:] == ["zelmarik: tool 'ctx' (call id 'c-ctx') failed in node 'tools'",
                                         "zelmarik: node 'tools' failed after 1 attempt"]


@pytest.mark.parametrize("result, message", [
    (lambda a: 1, "Unable to cast Python instance of type"),
    (lambda a: None, "Unable to cast Python instance of type"),
])
def test_a_result_that_is_no_text_fails(result, message):
    with pytest.raises(RuntimeError, match=message):
        ask(agent(Model([call("echo")], "x"), [RecordingTool("echo", result=result)]))


def test_a_tool_without_execute_fails_with_attribute_error():
    class NoExecute:
        def get_name(self):
            return "echo"

        def get_definition(self):
            return zk.ChatTool("echo", "", {})

    with pytest.raises(AttributeError):
        ask(agent(Model([call("echo")], "x"), [NoExecute()]))


def test_a_definition_that_is_none_names_the_tool_and_the_method():
    class NoDefinition(RecordingTool):
        def get_definition(self):
            return None

    # A forgotten return: said as for any other wrong value, not as pybind11's
    # empty reference-cast error.
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'NoneType'>") as caught:
        ask(agent(Model("x"), [NoDefinition()]))
    assert caught.value.__notes__[0] == ("zelmarik: get_definition() of the Python tool NoDefinition returned "
                                         "NoneType; it must return a ChatTool")


def test_a_kept_definition_is_handed_out_as_a_copy():
    class Kept(RecordingTool):
        def __init__(self):
            super().__init__("echo")
            self.definition = zk.ChatTool("echo", "kept", {"type": "object"})

        def get_definition(self):
            return self.definition

    tool = Kept()
    model = Model([call("echo")], "fin")
    ask(agent(model, [tool]))
    assert tool.definition.description == "kept" and tool.definition.name == "echo"
    assert [t.description for t in model.seen[0].tools] == ["kept"]


def test_two_tools_of_one_name_are_refused():
    model = Model([call("echo")], "x")
    with pytest.raises(RuntimeError, match="two tools are named 'echo'"):
        ask(agent(model, [RecordingTool("echo"), RecordingTool("echo")]))


def test_answered_calls_are_not_run_again():
    echo = RecordingTool("echo")
    ctx = zk.NodeContext(provider=Model(), model="m")
    ctx._pytools = [echo]
    definition = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": [{"name": "t1", "type": "tool_dispatch"}, {"name": "t2", "type": "tool_dispatch"}],
                  "edges": [{"from": "__start__", "to": "t1"}, {"from": "t1", "to": "t2"}]}
    engine = zk.GraphEngine.compile(definition, ctx)
    assistant = {"role": "assistant", "content": "", "tool_calls": [{"id": "a", "name": "echo", "arguments": "{}"}]}
    result = engine.run(zk.RunConfig(input={"messages": [assistant]}))
    assert len(echo.calls) == 1
    assert len(tool_messages(result)) == 1


def test_no_tool_calls_writes_nothing():
    ctx = zk.NodeContext()
    ctx._pytools = [RecordingTool()]
    definition = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": [{"name": "t", "type": "tool_dispatch"}], "edges": [{"from": "__start__", "to": "t"}]}
    result = zk.GraphEngine.compile(definition, ctx).run(
        zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]}))
    assert result.output["messages"] == [{"role": "user", "content": "hi"}]


@pytest.mark.parametrize("pytools", ["absent", None, []])
def test_a_context_without_python_tools_gives_the_graph_none(pytools):
    ctx = zk.NodeContext(provider=Model([call("echo", id="q")], "fin"), model="m")
    if pytools != "absent":
        ctx._pytools = pytools
    result = ask(zk.GraphEngine.compile(agent_graph(), ctx))
    assert tool_messages(result)[0]["content"] == "zelmarik: no tool named 'echo' is available"


def test_pytools_must_be_iterable():
    ctx = zk.NodeContext()
    ctx._pytools = 5
    with pytest.raises(TypeError):
        zk.GraphEngine.compile(agent_graph(), ctx)


def test_any_iterable_works_and_the_engine_keeps_the_tools_alive():
    import gc
    import weakref

    echo = RecordingTool("echo")
    ref = weakref.ref(echo)
    ctx = zk.NodeContext(provider=Model([call("echo")], "fin"), model="m")
    ctx._pytools = (t for t in [echo])
    engine = zk.GraphEngine.compile(agent_graph(), ctx)
    del echo, ctx
    gc.collect()
    assert ref() is not None
    ask(engine)
    assert len(ref().calls) == 1
    del engine
    gc.collect()
    assert ref() is None


def test_a_subgraph_dispatches_with_the_parent_gate():
    echo = RecordingTool("echo")
    ctx = zk.NodeContext(provider=Model([call("echo", id="s")], "fin"), model="m")
    ctx._pytools = [echo]
    definition = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": [{"name": "inner", "type": "subgraph", "config": {"graph": agent_graph("inner")}}],
                  "edges": [{"from": "__start__", "to": "inner"}]}
    engine = zk.GraphEngine.compile(definition, ctx)
    engine.set_tool_gate(lambda c, g: zk.ToolDecision.deny("not inside"))
    result = ask(engine)
    assert echo.calls == []
    assert tool_messages(result)[0]["content"] == "not inside"
