"""The items of a `cmd.parallel` share what is left of the run's steps and
model tokens while they run (each may overshoot by the one node or model call
it has in flight), budgets up to 2**64-1 are enforced as given, and a graph
node's interrupt inside parallel work ends the run at once, naming it."""

import pytest

import zelmarik_engine as zk
from host_program import Gate, Step, Tokens, budget

pytestmark = [pytest.mark.asan, pytest.mark.tsan]

S = zk.ProgramTerminalStatus


zk.NodeFactory.register_type("shared_step", lambda n, c, ctx: Step(n))
zk.NodeFactory.register_type("shared_gate", lambda n, c, ctx: Gate(n))

SOURCE = """
graph("loop").channel("n").node("a", "shared_step").node("b", "shared_step")
  .edge(START, "a").edge("a", "b").edge("b", "a");
const talk = graph("talk").channel("messages", { reducer: "append", default: [] });
for (let i = 0; i < 6; i++) talk.node("m" + i, "llm_call").edge(i ? "m" + (i - 1) : START, "m" + i);
graph("gate").node("g", "shared_gate").edge(START, "g");
entry((input, cmd) => {
  const item = [input.graph, input.graph === "talk" ? { messages: [{ role: "user", content: "hi" }] } : {}];
  if (input.items) return cmd.parallel(Array.from({ length: input.items }, () => item)).length;
  return cmd.run(input.graph, item[1]);
});
"""


@pytest.fixture(scope="module")
def host():
    snap = (zk.ProgramRegistryBuilder().add_registered_node("llm_call", "1", "d")
            .add_registered_node("shared_step", "1", "d").add_registered_node("shared_gate", "1", "d")
            .add_registered_reducer("append", "1", "d").build())
    ctx = zk.NodeContext()
    ctx.provider = Tokens()
    h = zk.LocalProgramHost(snap, "o", zk.ProgramRunBudget(), node_context=ctx)
    return h, h.compile_admit(zk.ProgramSource.from_javascript("shared", SOURCE), zk.ProgramRunBudget())


# name -> (input, budget, the field that runs out, its usage, the most it
#          may reach: the limit plus one node or call in flight per item)
SHARED = {
    "8-loops-400-steps": ({"graph": "loop", "items": 8}, {"max_core_steps": 400}, "max_core_steps", 400, 408),
    "3-loops-4000-steps": ({"graph": "loop", "items": 3}, {"max_core_steps": 4000}, "max_core_steps", 4000, 4003),
    "8-talks-40-tokens": ({"graph": "talk", "items": 8}, {"model_tokens": 40}, "model_tokens", 40, 40 + 8 * 7),
    "3-talks-50-tokens-2-at-once": ({"graph": "talk", "items": 3}, {"model_tokens": 50, "max_concurrency": 2},
                                    "model_tokens", 50, 50 + 2 * 7),
}


@pytest.mark.parametrize("name", sorted(SHARED))
def test_parallel_items_share_the_run_budget(host, name):
    h, version = host
    inp, fields, field, limit, most = SHARED[name]
    r = h.run(version, inp, budget(**fields))
    assert r.status == S.BudgetExhausted, r.failure
    assert r.failure["witness"] == {"field": field, "limit": limit}
    used = r.usage.core_steps if field == "max_core_steps" else r.usage.model_tokens
    assert limit <= used <= most, used


def test_parallel_items_within_the_budget_complete(host):
    h, version = host
    # 8 items x 6 calls x 7 tokens = 336.
    r = h.run(version, {"graph": "talk", "items": 8}, budget(model_tokens=336, max_core_steps=48))
    assert r.status == S.Completed, r.failure
    assert r.output == 8 and r.usage.model_tokens == 336 and r.usage.core_steps == 48


# Budgets of 2**63 and more are limits like any other: the run is held to
# them (no model call refused as "used up") and its records keep 2**63-1.
@pytest.mark.parametrize("field", ["model_tokens", "max_core_steps", "max_program_operations"])
@pytest.mark.parametrize("value", [2**63 - 1, 2**63, 2**64 - 1])
def test_budgets_up_to_2_64_are_enforced_as_given(host, field, value):
    h, version = host
    r = h.run(version, {"graph": "talk", "items": 2}, budget(**{field: value}))
    assert r.status == S.Completed, r.failure
    assert r.usage.model_tokens == 2 * 6 * 7
    assert getattr(r.remaining_budget, field) >= 2**63 - 1 - 100
    single = h.run(version, {"graph": "talk"}, budget(**{field: value}))
    assert single.status == S.Completed, single.failure
    assert len(single.output["messages"]) == 7


def test_a_graph_interrupt_inside_parallel_work_fails_the_run_at_once(host):
    h, version = host
    r = h.run(version, {"graph": "gate", "items": 3}, budget(max_concurrency=1))
    assert r.status == S.Failed, r.failure
    assert r.failure["message"] == "core graph 'gate' paused for input inside parallel work"
    assert r.failure["operation_id"] == "op1" and r.failure["core_node"] == "g"
    # Once an item has paused no further item starts.
    assert r.usage.core_steps == 1
