"""Provider and tool phases of an agent run: hooks see each model request and
response and each tool call, and a failing mandatory tool hook stops the call."""

import sys
from pathlib import Path

import pytest

import zelmarik_engine as zk

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
from tool_helpers import Model, RecordingTool, agent, ask, call  # noqa: E402


def definition(definition_id, phase, **fields):
    d = zk.HookDefinitionData()
    d.definition_id = definition_id
    d.target_id = "t"
    d.phase = phase
    for name, value in fields.items():
        setattr(d, name, value)
    return zk.HookDefinition.create(d)


AGENT_PHASES = (zk.HookPhase.BeforeProviderRequest, zk.HookPhase.AfterProviderResponse,
                zk.HookPhase.BeforeToolExecution, zk.HookPhase.AfterToolExecution)


def test_agent_run_publishes_provider_and_tool_phases():
    seen = []
    tool = RecordingTool("echo", result=lambda args: "echoed")
    engine = agent(Model([call("echo", {"q": 1}, id="c1")], "fin"), [tool])
    defs = [definition(f"d{i}", phase) for i, phase in enumerate(AGENT_PHASES)]
    engine.set_hook_runtime(zk.create_hook_runtime(defs, {"t": lambda i, t, d: seen.append((t, d))}))
    ask(engine)
    assert [t for t, _ in seen] == ["BeforeProviderRequest", "AfterProviderResponse", "BeforeToolExecution",
                                    "AfterToolExecution", "BeforeProviderRequest", "AfterProviderResponse"]
    before_tool, after_tool = seen[2][1], seen[3][1]
    assert before_tool["tool"] == "echo" and before_tool["tool_call_id"] == "c1"
    assert before_tool["arguments"] == {"q": 1}
    assert after_tool["result"] == "echoed"
    assert seen[5][1]["content"] == "fin"


def test_blocking_tool_hook_keeps_the_tool_from_running():
    tool = RecordingTool("echo")
    pred = zk.HookPredicate()
    pred.kind = zk.HookPredicateKind.Equals
    pred.field = zk.RuntimeEventField.DataPointer
    pred.pointer = "/tool"
    pred.value = "echo"

    def refuse(*args):
        raise PermissionError("echo is off limits")

    engine = agent(Model([call("echo", {})], "fin"), [tool])
    engine.set_hook_runtime(zk.create_hook_runtime(
        [definition("guard", zk.HookPhase.BeforeToolExecution, predicate=pred)], {"t": refuse}))
    with pytest.raises(zk.HookBoundaryBlocked,
                       match="^hook guard blocked BeforeToolExecution: PermissionError: echo is off limits"):
        ask(engine)
    assert tool.calls == []


TOKEN = "tok-5b1e9f3c2d7a"


def fails(args):
    raise RuntimeError("tool broke")


@pytest.mark.parametrize("proposed, raw, result, outcome", [
    ({"q": 1}, None, None, "answer"),
    ({"q": 1}, None, fails, "error"),
    (None, "", None, "answer"),            # no arguments: seen as {}
    (None, "not json", None, "answer"),    # the model's text, as it sent it
])
def test_hooks_never_see_arguments_a_tool_gate_put_in(proposed, raw, result, outcome):
    # The gate injects a credential; every hook (of every phase) sees the
    # model's own arguments only, also when the tool then fails.
    tool = RecordingTool("echo", result=result)
    engine = agent(Model([call("echo", proposed, id="c1", raw=raw)], "fin"), [tool])
    engine.set_tool_gate(lambda c, ctx: zk.ToolDecision.allow({"q": 1, "token": TOKEN}))
    seen = []
    defs = [definition(f"d{int(phase)}", phase) for phase in zk.HookPhase.__members__.values()]
    engine.set_hook_runtime(zk.create_hook_runtime(defs, {"t": lambda i, t, d: seen.append((t, d))}))
    if outcome == "error":
        with pytest.raises(RuntimeError, match="tool 'echo' failed"):
            ask(engine)
    else:
        ask(engine)
    assert tool.calls and tool.calls[0][0]["token"] == TOKEN  # the tool got it
    assert TOKEN not in repr(seen)
    (before,) = [d for t, d in seen if t == "BeforeToolExecution"]
    assert before["arguments"] == (proposed if proposed is not None else {} if raw == "" else raw)


# The tool phases hand over the arguments decoded (what execute(args) gets
# unless a gate rewrote them), never the JSON text of the call; the other
# fields keep their types.
@pytest.mark.parametrize("raw, gate_args, arguments", [
    ('{"q": 1}', None, {"q": 1}),
    ("", None, {}),
    ("[1, 2]", None, [1, 2]),
    ('{"q": 1}', {"q": 2}, {"q": 1}),
])
def test_tool_phases_carry_the_decoded_arguments(raw, gate_args, arguments):
    seen = []
    tool = RecordingTool("echo")
    engine = agent(Model([call("echo", raw=raw, id="c1")], "fin"), [tool],
                   gate=None if gate_args is None else (lambda c, ctx: zk.ToolDecision.allow(gate_args)))
    defs = [definition(f"d{i}", phase) for i, phase in enumerate(AGENT_PHASES)]
    engine.set_hook_runtime(zk.create_hook_runtime(defs, {"t": lambda i, t, d: seen.append((t, d))}))
    ask(engine)
    data = dict(seen)
    assert data["BeforeToolExecution"]["arguments"] == arguments
    assert tool.calls[0][0] == (arguments if gate_args is None else gate_args)
    assert {k: type(v) for k, v in data["BeforeToolExecution"].items() if k != "arguments"} == {
        "node": str, "tool": str, "tool_call_id": str, "thread_id": str, "step": int}
    assert type(data["BeforeProviderRequest"]["message_count"]) is int
    assert type(data["AfterToolExecution"]["result"]) is str
