"""Engine tools (instances of the bound Tool class) in a graph: shared with
their Python object, run with the run's cancellation checks unless they take
the run's context themselves."""

import gc
import weakref

import pytest

import zelmarik_engine as zk
from tool_helpers import Model, RecordingTool, agent, ask, call, tool_messages

BEFORE = "zelmarik: run cancelled \u2014 before tool execution"
AFTER = "zelmarik: run cancelled \u2014 after tool execution"


@pytest.fixture
def engine_tool(tk):
    return tk.engine_tool


def test_an_engine_tool_answers_next_to_python_tools(engine_tool):
    seen = []
    native = engine_tool("native", lambda args: seen.append(args) or "native " + args["q"])
    assert isinstance(native, zk.Tool)
    py_tool = RecordingTool("py")
    model = Model([call("native", {"q": "a"}), call("py")], "fin")
    result = ask(agent(model, [py_tool, native]))
    assert seen == [{"q": "a"}]
    assert [m["content"] for m in tool_messages(result)] == ["native a", "ok"]
    assert [t.name for t in model.seen[0].tools] == ["py", "native"]


def test_the_engine_shares_the_tool_with_its_python_object(engine_tool):
    native = engine_tool("native", lambda args: "x")
    ref = weakref.ref(native)
    engine = agent(Model([call("native")], "fin"), [native])
    del native
    gc.collect()
    ask(engine)  # still usable; the Python object may go, the engine tool stays
    del engine
    gc.collect()
    assert ref() is None


def test_a_tool_of_a_cancelled_run_is_not_called(engine_tool):
    token = zk.CancelToken()
    seen = []

    def gate(c, g):
        token.cancel()  # the run is cancelled after the batch was decided
        return zk.ToolDecision.allow()

    native = engine_tool("native", lambda args: seen.append(args) or "x")
    with pytest.raises(RuntimeError) as info:
        ask(agent(Model([call("native")], "fin"), [native], gate=gate), cancel_token=token)
    assert str(info.value) == BEFORE
    assert seen == []


def test_a_run_cancelled_while_the_tool_works_drops_its_result(engine_tool):
    token = zk.CancelToken()
    seen = []

    def work(args):
        seen.append(args)
        token.cancel()
        return "finished"

    model = Model([call("native")], "fin")
    with pytest.raises(RuntimeError) as info:
        ask(agent(model, [engine_tool("native", work)]), cancel_token=token)
    assert str(info.value) == AFTER
    assert len(seen) == 1 and len(model.seen) == 1


def test_python_tools_get_the_same_checks():
    token = zk.CancelToken()

    def work(args):
        token.cancel()
        return "finished"

    with pytest.raises(RuntimeError) as info:
        ask(agent(Model([call("py")], "fin"), [RecordingTool("py", result=work)]), cancel_token=token)
    assert str(info.value) == AFTER


def test_without_a_token_no_cancellation_check_fails(engine_tool):
    result = ask(agent(Model([call("native")], "fin"), [engine_tool("native", lambda a: "x")]))
    assert tool_messages(result)[0]["content"] == "x"


def test_a_contextual_tool_gets_the_context_and_makes_its_own_decision(engine_tool):
    token = zk.CancelToken()
    infos = []

    def gate(c, g):
        token.cancel()
        return zk.ToolDecision.allow()

    def work(args, info):
        infos.append(info)
        return "ran anyway"

    model = Model([call("ctx", id="call-7")], "fin")
    with pytest.raises(RuntimeError, match="run cancelled"):
        # The tool runs (no check of the engine's around it); the run stops
        # at its next own cancellation point.
        ask(agent(model, [engine_tool("ctx", work, contextual=True)], gate=gate), cancel_token=token,
            thread_id="th")
    assert infos == [{"has_token": True, "cancelled": True, "thread_id": "th", "node_name": "tools",
                      "tool_call_id": "call-7", "step": 1}]
