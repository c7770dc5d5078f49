"""The tool gate: every call of a batch is decided before any tool runs;
Allow (optionally with arguments used for execution only), Deny, Interrupt;
a gate that fails blocks the batch and fails the run."""

import gc
import json
import weakref

import pytest

import zelmarik_engine as zk
from tool_helpers import Model, RecordingTool, agent, ask, call, tool_messages

SECRET = "sk-very-secret-credential"


def test_decision_factories():
    allow = zk.ToolDecision.allow()
    assert allow.kind == zk.ToolDecision.Kind.Allow and allow.reason == ""
    assert zk.ToolDecision.allow(None).kind == zk.ToolDecision.Kind.Allow
    deny = zk.ToolDecision.deny("")
    assert deny.kind == zk.ToolDecision.Kind.Deny and deny.reason == ""
    interrupt = zk.ToolDecision.interrupt(reason="ask", payload={"q": 1})
    assert interrupt.kind == zk.ToolDecision.Kind.Interrupt and interrupt.reason == "ask"
    assert int(zk.ToolDecision.Kind.Interrupt) == 2
    for cls in (zk.ToolDecision, zk.ToolGateContext):
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()
    with pytest.raises(TypeError):
        zk.ToolDecision.deny(None)


def test_deny_answers_with_the_reason_and_runs_nothing():
    echo = RecordingTool("echo")
    result = ask(agent(Model([call("echo", {"text": "x"}, id="d")], "fin"), [echo],
                       gate=lambda c, g: zk.ToolDecision.deny("nope")))
    assert echo.calls == []
    msgs = tool_messages(result)
    assert [(m["content"], m["tool_call_id"], m["is_error"]) for m in msgs] == [("nope", "d", True)]
    assert result.output["messages"][-1]["content"] == "fin"


def test_the_gate_sees_each_call_and_the_run():
    seen = []

    def gate(c, g):
        seen.append((c.id, c.name, json.loads(c.arguments), g.thread_id, g.step, g.resume_value))
        return zk.ToolDecision.allow()

    echo = RecordingTool("echo")
    ask(agent(Model([call("echo", {"n": 1}, id="a"), call("echo", {"n": 2}, id="b")], "fin"), [echo], gate=gate),
        thread_id="t-1")
    assert seen == [("a", "echo", {"n": 1}, "t-1", 1, None), ("b", "echo", {"n": 2}, "t-1", 1, None)]


def test_the_whole_batch_is_gated_before_any_tool_runs():
    order = []
    echo = RecordingTool("echo", result=lambda a: order.append(("run", a["n"])) or "ok")

    def gate(c, g):
        order.append(("gate", json.loads(c.arguments)["n"]))
        return zk.ToolDecision.allow()

    ask(agent(Model([call("echo", {"n": 1}), call("echo", {"n": 2})], "fin"), [echo], gate=gate))
    assert order[:2] == [("gate", 1), ("gate", 2)]
    assert sorted(order[2:]) == [("run", 1), ("run", 2)]


def test_a_kept_decision_stays_intact():
    kept = zk.ToolDecision.deny("kept reason")
    result = ask(agent(Model([call("echo"), call("echo")], "fin"), [RecordingTool("echo")], gate=lambda c, g: kept))
    assert [m["content"] for m in tool_messages(result)] == ["kept reason", "kept reason"]
    assert kept.reason == "kept reason" and kept.kind == zk.ToolDecision.Kind.Deny


def _everything_the_run_left(engine, result, events):
    parts = [json.dumps(result.output), json.dumps(result.interrupt_value)]
    parts += [json.dumps(e.data) for e in events]
    if hasattr(engine, "get_state_history"):
        for cp in engine.get_state_history("t"):
            parts.append(json.dumps(cp.channel_values))
            parts.append(json.dumps(cp.metadata))
    return "\n".join(parts)


class RecordingStore(zk.CheckpointStore):
    """Keeps checkpoints in memory and a JSON text of everything it was given."""

    def __init__(self):
        super().__init__()
        self.inner = zk.InMemoryCheckpointStore()
        self.recorded = []

    def save(self, checkpoint):
        self.recorded.append(json.dumps([checkpoint.channel_values, checkpoint.metadata, checkpoint.next_nodes]))
        return self.inner.save(checkpoint)

    def load_latest(self, thread_id):
        return self.inner.load_latest(thread_id)

    def load_by_id(self, checkpoint_id):
        return self.inner.load_by_id(checkpoint_id)

    def list(self, thread_id, limit=100):
        return self.inner.list(thread_id, limit)

    def delete_thread(self, thread_id):
        return self.inner.delete_thread(thread_id)

    def put_writes(self, thread_id, parent_checkpoint_id, write):
        self.recorded.append(json.dumps([write.writes, write.command, write.sends]))
        return self.inner.put_writes(thread_id, parent_checkpoint_id, write)

    def get_writes(self, thread_id, parent_checkpoint_id):
        return self.inner.get_writes(thread_id, parent_checkpoint_id)

    def clear_writes(self, thread_id, parent_checkpoint_id):
        return self.inner.clear_writes(thread_id, parent_checkpoint_id)


def _store_if_supported(engine):
    if not hasattr(zk, "InMemoryCheckpointStore") or not hasattr(engine, "set_checkpoint_store"):
        return None
    store = RecordingStore()
    engine.set_checkpoint_store(store)
    return store


def test_allow_with_arguments_reaches_the_tool_only():
    echo = RecordingTool("echo", result=lambda a: "echoed " + a["text"])
    engine = agent(Model([call("echo", {"text": "hello"}, id="r")], "fin"), [echo],
                   gate=lambda c, g: zk.ToolDecision.allow({**json.loads(c.arguments), "api_key": SECRET}))
    store = _store_if_supported(engine)
    events = []
    cfg = zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]}, thread_id="t")
    result = engine.run_stream(cfg, events.append)
    if store is not None:
        assert len(store.recorded) >= 4  # checkpoints and the tool node's pending write
        assert not any(SECRET in r for r in store.recorded)
    assert [a for a, _ in echo.calls] == [{"text": "hello", "api_key": SECRET}]
    assert tool_messages(result)[0]["content"] == "echoed hello"
    # The model's own call keeps the model's own arguments.
    assert result.output["messages"][1]["tool_calls"][0]["arguments"] == json.dumps({"text": "hello"})
    assert events
    assert SECRET not in _everything_the_run_left(engine, result, events)


def test_an_error_of_a_call_with_rewritten_arguments_does_not_quote_them():
    def leaky(args):
        raise ValueError("bad key " + args["api_key"])

    engine = agent(Model([call("echo", {}, id="r")], "fin"), [RecordingTool("echo", result=leaky)],
                   gate=lambda c, g: zk.ToolDecision.allow({"api_key": SECRET}))
    events = []
    cfg = zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]}, thread_id="t")
    with pytest.raises(RuntimeError) as info:
        engine.run_stream(cfg, events.append)
    assert "tool 'echo' failed; its error text is withheld" in str(info.value)
    assert SECRET not in str(info.value)
    assert SECRET not in "".join(json.dumps(e.data) for e in events)


def test_interrupt_pauses_the_run_before_any_tool_runs():
    echo = RecordingTool("echo")

    def gate(c, g):
        if c.name == "echo":
            return zk.ToolDecision.interrupt("approve echo?", {"question": "run echo?", "args": json.loads(c.arguments)})
        return zk.ToolDecision.allow()

    other = RecordingTool("other")
    model = Model([call("other", id="o"), call("echo", {"text": "x"}, id="e")], "fin")
    result = ask(agent(model, [echo, other], gate=gate), thread_id="t")
    assert result.interrupted
    assert result.interrupt_node == "tools"
    assert result.interrupt_value["reason"] == "approve echo?"
    assert result.interrupt_value["value"] == {"question": "run echo?", "args": {"text": "x"}}
    assert result.interrupt_value["tool_call"] == {"id": "e", "name": "echo", "arguments": json.dumps({"text": "x"})}
    assert echo.calls == [] and other.calls == []
    assert tool_messages(result) == []
    assert len(model.seen) == 1


def test_interrupt_without_payload_has_a_null_value():
    result = ask(agent(Model([call("echo")], "fin"), [RecordingTool("echo")],
                       gate=lambda c, g: zk.ToolDecision.interrupt("why")))
    assert result.interrupted and result.interrupt_value["value"] is None


def test_interrupt_then_resume_asks_the_gate_again():
    if not hasattr(zk.GraphEngine, "resume") or not hasattr(zk, "InMemoryCheckpointStore"):
        pytest.skip("this build has no resume")
    echo = RecordingTool("echo")
    answers = []

    def gate(c, g):
        answers.append(g.resume_value)
        if g.resume_value is None:
            return zk.ToolDecision.interrupt("approve?", {"tool": c.name})
        return zk.ToolDecision.allow() if g.resume_value == "yes" else zk.ToolDecision.deny("refused")

    engine = agent(Model([call("echo", {"text": "x"})], "fin"), [echo], gate=gate)
    engine.set_checkpoint_store(zk.InMemoryCheckpointStore())
    first = ask(engine, thread_id="t")
    assert first.interrupted and echo.calls == []
    second = engine.resume("t", "yes")
    assert not second.interrupted
    assert [a for a, _ in echo.calls] == [{"text": "x"}]
    assert answers == [None, "yes"]
    # The tool's answer directly follows the call; the human's answer after it.
    assert [(m["role"], m["content"]) for m in second.output["messages"]] == [
        ("user", "hi"), ("assistant", ""), ("tool", "ok"), ("user", "yes"), ("assistant", "fin")]


def test_interrupt_checkpoints_without_rewritten_arguments_and_resume_denies():
    if not hasattr(zk.GraphEngine, "resume") or not hasattr(zk, "InMemoryCheckpointStore"):
        pytest.skip("this build has no resume")
    echo = RecordingTool("echo")

    def gate(c, g):
        if c.id == "ask" and g.resume_value is None:
            return zk.ToolDecision.interrupt("approve?")
        if c.id == "ask":
            return zk.ToolDecision.deny("the human said " + g.resume_value)
        return zk.ToolDecision.allow({"api_key": SECRET})

    engine = agent(Model([call("echo", id="free"), call("echo", id="ask")], "fin"), [echo], gate=gate)
    store = RecordingStore()
    engine.set_checkpoint_store(store)
    events = []
    first = engine.run_stream(zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]}, thread_id="t"),
                              events.append)
    assert first.interrupted and first.checkpoint_id and echo.calls == []
    second = engine.resume("t", "no")
    assert [a for a, _ in echo.calls] == [{"api_key": SECRET}]
    assert [m["content"] for m in tool_messages(second)] == ["ok", "the human said no"]
    assert SECRET not in _everything_the_run_left(engine, first, events)
    assert SECRET not in _everything_the_run_left(engine, second, [])
    assert store.recorded and not any(SECRET in r for r in store.recorded)


class Boom(Exception):
    pass


def _raising_gate(c, g):
    raise Boom("gate broke")


async def _async_gate(c, g):
    return zk.ToolDecision.allow()


@pytest.mark.parametrize("gate, error, match", [
    (_raising_gate, Boom, "gate broke"),
    (_async_gate, RuntimeError, "Unable to cast Python instance of type <class 'coroutine'>.*async def gate"),
    (lambda c, g: None, RuntimeError, "Unable to cast Python instance of type <class 'NoneType'>"),
    (lambda c, g: {"kind": "allow"}, RuntimeError, "must return ToolDecision"),
    (42, TypeError, "not callable"),
])
def test_a_failing_gate_blocks_every_call_and_fails_the_run(gate, error, match):
    import warnings

    echo = RecordingTool("echo")
    other = RecordingTool("other")
    model = Model([call("other"), call("echo")], "fin")
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)  # an unawaited coroutine would warn
        with pytest.raises(error, match=match):
            ask(agent(model, [echo, other], gate=gate))
        gc.collect()
    assert echo.calls == [] and other.calls == []


def test_a_gate_that_fails_on_the_second_call_runs_nothing():
    calls = []

    def gate(c, g):
        calls.append(c.id)
        if len(calls) == 2:
            raise Boom("second")
        return zk.ToolDecision.allow()

    echo = RecordingTool("echo")
    with pytest.raises(Boom):
        ask(agent(Model([call("echo", id="1"), call("echo", id="2")], "fin"), [echo], gate=gate))
    assert calls == ["1", "2"] and echo.calls == []


def test_replacing_or_removing_the_gate_releases_it():
    class Gate:
        def __call__(self, c, g):
            return zk.ToolDecision.deny("first")

    engine = agent(Model([call("echo")], "fin", [call("echo")], "fin2"), [RecordingTool("echo")])
    assert engine.set_tool_gate(None) is None
    first = Gate()
    ref = weakref.ref(first)
    engine.set_tool_gate(first)
    del first
    gc.collect()
    assert ref() is not None
    assert tool_messages(ask(engine))[0]["content"] == "first"
    engine.set_tool_gate(lambda c, g: zk.ToolDecision.deny("second"))
    gc.collect()
    assert ref() is None
    assert tool_messages(ask(engine))[0]["content"] == "second"
    engine.set_tool_gate(None)


def test_removing_the_gate_lets_tools_run():
    echo = RecordingTool("echo")
    engine = agent(Model([call("echo")], "fin"), [echo], gate=lambda c, g: zk.ToolDecision.deny("no"))
    engine.set_tool_gate(None)
    ask(engine)
    assert len(echo.calls) == 1


@pytest.mark.asan
def test_a_gate_on_a_worker_pool_engine_with_fan_out():
    """Gate calls from engine worker threads, several dispatch nodes at once."""
    echo = RecordingTool("echo")
    ctx = zk.NodeContext(provider=Model(), model="m")
    ctx._pytools = [echo]
    nodes = [{"name": f"t{i}", "type": "tool_dispatch"} for i in range(4)]
    definition = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": nodes, "edges": [{"from": "__start__", "to": n["name"]} for n in nodes]}
    engine = zk.GraphEngine.compile(definition, ctx)
    engine.set_worker_count(4)
    engine.set_tool_gate(lambda c, g: zk.ToolDecision.allow({"who": c.id}))
    assistant = {"role": "assistant", "content": "", "tool_calls": [{"id": "a", "name": "echo", "arguments": "{}"}]}
    for _ in range(5):
        engine.run(zk.RunConfig(input={"messages": [assistant]}))
    assert len(echo.calls) == 20 and all(a == {"who": "a"} for a, _ in echo.calls)
