"""Tool execution policies: the record, the shared registry, controllers on
engines, and the limits they put on concurrent calls of one tool."""

import threading
import time

import pytest

import zelmarik_engine as zk
from tool_helpers import AsyncRecordingTool, Model, Overlap, agent, ask, call, in_threads, tool_messages

C = zk.ToolConcurrency


def policy(concurrency=None, capacity=None, max_pending=None, template=None):
    p = zk.ToolExecutionPolicy()
    if concurrency is not None:
        p.concurrency = concurrency
    if capacity is not None:
        p.capacity = capacity
    if max_pending is not None:
        p.max_pending = max_pending
    if template is not None:
        p.resource_key_template = template
    return p


def controller_with(**policies):
    registry = zk.ToolExecutionPolicyRegistry()
    for name, p in policies.items():
        registry.upsert(name, p)
    return zk.ToolExecutionController(registry)


# ---- the record and the registry ----------------------------------------------


def test_policy_defaults_and_fields():
    p = zk.ToolExecutionPolicy()
    assert (p.concurrency, p.capacity, p.max_pending, p.resource_key_template) == (
        C.KeyedExclusive, 1, 128, "tool:{tool}")
    p.capacity = 4294967295
    assert p.capacity == 4294967295
    p.concurrency = C.Capacity
    assert p.concurrency == C.Capacity and p.concurrency.value == 3
    assert C(255).value == 255
    p.validate()


@pytest.mark.parametrize("field, value", [
    ("capacity", -1), ("capacity", 4294967296), ("capacity", 2.0), ("max_pending", -1), ("concurrency", 0),
])
def test_policy_fields_refuse_wrong_values(field, value):
    p = zk.ToolExecutionPolicy()
    before = getattr(p, field)
    with pytest.raises(TypeError):
        setattr(p, field, value)
    assert getattr(p, field) == before


def test_policy_constructor_and_enum_refuse_arguments():
    with pytest.raises(TypeError):
        zk.ToolExecutionPolicy(1)
    with pytest.raises(TypeError):
        zk.ToolExecutionPolicy(capacity=1)
    with pytest.raises(TypeError):
        C(256)


@pytest.mark.parametrize("kwargs, message", [
    ({"capacity": 0}, "capacity must be at least 1"),
    ({"max_pending": 0}, "max_pending must be at least 1"),
    ({"template": "shared-resource"}, "must contain \"{tool}\""),
])
def test_validate_refuses_policies_that_cannot_work(kwargs, message):
    bad = policy(**kwargs)
    with pytest.raises(ValueError, match=message):
        bad.validate()
    registry = zk.ToolExecutionPolicyRegistry()
    # The registry refuses them too, rather than letting calls wait forever.
    with pytest.raises(ValueError, match=message):
        registry.upsert("t", bad)
    with pytest.raises(ValueError, match=message):
        registry.set_default(bad)
    assert registry.resolve("t").capacity == 1 and registry.resolve("t").max_pending == 128


def test_registry_copies_policies_in_and_out():
    registry = zk.ToolExecutionPolicyRegistry()
    p = policy(C.Capacity, capacity=3)
    registry.upsert("t", p)
    p.capacity = 9
    a, b = registry.resolve("t"), registry.resolve("t")
    assert a is not b and a.capacity == b.capacity == 3
    a.capacity = 7
    assert registry.resolve("t").capacity == 3
    assert registry.resolve("other").concurrency == C.KeyedExclusive
    registry.set_default(policy(C.Reentrant))
    assert registry.resolve("other").concurrency == C.Reentrant
    registry.erase("t")
    registry.erase("never there")
    assert registry.resolve("t").concurrency == C.Reentrant
    with pytest.raises(TypeError):
        registry.upsert("t", None)
    with pytest.raises(TypeError):
        registry.set_default(None)


def test_controller_policies_and_installation():
    registry = zk.ToolExecutionPolicyRegistry()
    controller = zk.ToolExecutionController(registry)
    assert controller.policies is registry
    assert zk.ToolExecutionController().policies is None
    assert zk.ToolExecutionController(None).policies is None
    engine = agent(Model([call("t")], "fin"), [AsyncRecordingTool("t")])
    assert engine.set_tool_execution_controller(controller) is None
    del controller
    ask(engine)  # the engine keeps its controller
    assert engine.set_tool_execution_controller(None) is None


# ---- limits ------------------------------------------------------------------------


def tracked_tool(name, overlap, barrier=None):
    """An AsyncTool that records overlap; with a barrier it waits until that
    many calls are inside together (proving they can overlap)."""

    def work(args):
        with overlap:
            if barrier is not None:
                barrier.wait(timeout=30)
            else:
                time.sleep(0.02)  # gives a second call the chance to enter, were it allowed
        return "done"

    return AsyncRecordingTool(name, result=work)


def batch(name, n):
    return [call(name, {"i": i}) for i in range(n)]


@pytest.mark.parametrize("controller", [None, "default-registry", "explicit"])
def test_calls_of_one_tool_take_turns_by_default(controller):
    overlap = Overlap()
    ctl = {None: None, "default-registry": zk.ToolExecutionController(),
           "explicit": controller_with(t=policy(C.KeyedExclusive))}[controller]
    result = ask(agent(Model(batch("t", 4), "fin"), [tracked_tool("t", overlap)], controller=ctl))
    assert overlap.max == 1
    assert len(tool_messages(result)) == 4


def test_different_tools_run_side_by_side():
    overlap = Overlap()
    barrier = threading.Barrier(2)
    tools = [tracked_tool("a", overlap, barrier), tracked_tool("b", overlap, barrier)]
    ask(agent(Model([call("a"), call("b")], "fin"), tools))
    assert overlap.max == 2


@pytest.mark.parametrize("concurrency", [C.Capacity, C.ExternalLimited])
def test_capacity_lets_n_calls_run_at_once_and_no_more(concurrency):
    enter = Overlap()
    barrier = threading.Barrier(3)
    ctl = controller_with(t=policy(concurrency, capacity=3))
    # Nine calls: each group of three can only pass the barrier together.
    ask(agent(Model(batch("t", 9), "fin"), [tracked_tool("t", enter, barrier)], controller=ctl))
    assert enter.max == 3


def test_reentrant_calls_overlap():
    overlap = Overlap()
    ctl = controller_with(t=policy(C.Reentrant))
    ask(agent(Model(batch("t", 5), "fin"), [tracked_tool("t", overlap, threading.Barrier(5))], controller=ctl))
    assert overlap.max == 5


def test_the_resource_key_decides_who_waits_for_whom():
    # "a" under "x-{tool}" and "x-a" under "{tool}" both have the key "x-a".
    overlap = Overlap()
    ctl = controller_with(a=policy(template="x-{tool}"), **{"x-a": policy(template="{tool}")})
    ask(agent(Model([call("a"), call("x-a")], "fin"), [tracked_tool("a", overlap), tracked_tool("x-a", overlap)],
              controller=ctl))
    assert overlap.max == 1


def test_exclusive_serialises_the_tool_whatever_its_key():
    overlap = Overlap()
    ctl = controller_with(t=policy(C.Exclusive))
    ask(agent(Model(batch("t", 3), "fin"), [tracked_tool("t", overlap)], controller=ctl))
    assert overlap.max == 1


def test_single_flight_shares_one_execution_among_identical_calls():
    tool = AsyncRecordingTool("t", result=lambda a: f"result {a['q']}")
    ctl = controller_with(t=policy(C.SingleFlight))
    model = Model([call("t", {"q": 1}), call("t", {"q": 1}), call("t", {"q": 2})], "fin")
    result = ask(agent(model, [tool], controller=ctl))
    assert [m["content"] for m in tool_messages(result)] == ["result 1", "result 1", "result 2"]
    assert sorted(a["q"] for a, _ in tool.calls) == [1, 2]


def test_more_waiting_calls_than_max_pending_fail_the_run():
    overlap = Overlap()
    ctl = controller_with(t=policy(max_pending=1))
    with pytest.raises(RuntimeError, match="1 calls already wait for resource 'tool:t'.*max_pending"):
        ask(agent(Model(batch("t", 3), "fin"), [tracked_tool("t", overlap)], controller=ctl))
    # Two fit: one runs, one waits.
    result = ask(agent(Model(batch("t", 2), "fin"), [tracked_tool("t", overlap)], controller=ctl))
    assert len(tool_messages(result)) == 2


def test_policy_changes_apply_to_later_calls():
    registry = zk.ToolExecutionPolicyRegistry()
    controller = zk.ToolExecutionController(registry)
    overlap = Overlap()
    tool = tracked_tool("t", overlap, threading.Barrier(2))
    registry.upsert("t", policy(C.Reentrant))
    ask(agent(Model(batch("t", 2), "fin"), [tool], controller=controller))
    assert overlap.max == 2


def _run_two_engines_at_once(controllers, tool_for):
    """Runs two engines on two Python threads, each asking for two calls."""
    engines = [agent(Model(batch("t", 2), "fin"), [tool_for(i)], controller=c) for i, c in enumerate(controllers)]
    assert in_threads(*[lambda e=e: ask(e) for e in engines]) == []


def test_one_registry_limits_calls_across_engines():
    registry = zk.ToolExecutionPolicyRegistry()
    overlap = Overlap()
    _run_two_engines_at_once([zk.ToolExecutionController(registry), zk.ToolExecutionController(registry)],
                             lambda i: tracked_tool("t", overlap))
    assert overlap.max == 1


def test_separate_registries_do_not_share_limits():
    overlap = Overlap()
    barrier = threading.Barrier(2)
    _run_two_engines_at_once([zk.ToolExecutionController(zk.ToolExecutionPolicyRegistry()),
                              zk.ToolExecutionController(zk.ToolExecutionPolicyRegistry())],
                             lambda i: tracked_tool("t", overlap, barrier))
    assert overlap.max == 2
