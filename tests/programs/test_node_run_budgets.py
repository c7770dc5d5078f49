"""Every node a program's graph starts, and every retry attempt of a node,
counts against `max_core_steps`, in `cmd.run` as in `cmd.parallel`, whatever
its outcome: a graph that runs W nodes per super-step stops within the
budget plus its width, a retrying node within the budget plus one, and
`core_steps` reports the attempts made. A shared token limit that the items
of a `cmd.parallel` pass ends the run BudgetExhausted. Each pause of a run
has its own pending id, so an answer meant for an earlier pause is refused."""

import threading

import pytest

import zelmarik_engine as zk
from host_program import Tokens, budget

pytestmark = [pytest.mark.asan, pytest.mark.tsan]

S = zk.ProgramTerminalStatus

# Calls of each node type, counted by the test (the node itself).
CALLS = {"wide": 0, "flaky": 0}
FAIL_FIRST = {"n": 0}  # the flaky node fails this many calls of a run, then succeeds
_lock = threading.Lock()


class Wide(zk.GraphNode):
    def run(self, input):  # noqa: A002
        with _lock:
            CALLS["wide"] += 1
        return zk.NodeResult()


class Flaky(zk.GraphNode):
    def run(self, input):  # noqa: A002
        with _lock:
            CALLS["flaky"] += 1
            n = CALLS["flaky"]
        if n <= FAIL_FIRST["n"]:
            raise ValueError(f"flaky call {n}")
        return zk.NodeResult([zk.ChannelWrite("done", n)])


class Ask(zk.GraphNode):
    def run(self, input):  # noqa: A002
        if input.ctx.resume_value is None:
            raise zk.NodeInterrupt("approve " + self.get_name() + "?", {"node": self.get_name()})
        return zk.NodeResult([zk.ChannelWrite(self.get_name(), input.ctx.resume_value)])


zk.NodeFactory.register_type("nrb_wide", lambda n, c, ctx: Wide(n))
zk.NodeFactory.register_type("nrb_flaky", lambda n, c, ctx: Flaky(n))
zk.NodeFactory.register_type("nrb_ask", lambda n, c, ctx: Ask(n))

RETRY = "{ retry_policy: { max_retries: 50, initial_delay_ms: 0, max_delay_ms: 0, jitter_pct: 0 } }"
SOURCE = f"""
const wide = graph("wide").channel("x");
for (let i = 0; i < 8; i++) wide.node("w" + i, "nrb_wide").edge(START, "w" + i).edge("w" + i, "w" + i);
graph("flaky").channel("done").node("f", "nrb_flaky", {{}}, {RETRY}).edge(START, "f").edge("f", END);
graph("talk").channel("messages", {{ reducer: "append", default: [] }})
  .node("m", "llm_call").edge(START, "m").edge("m", END);
graph("gates").channel("g1").channel("g2")
  .node("g1", "nrb_ask").node("g2", "nrb_ask").edge(START, "g1").edge("g1", "g2").edge("g2", END);
entry((input, cmd) => {{
  const item = [input.graph, input.graph === "talk" ? {{ messages: [{{ role: "user", content: "hi" }}] }} : {{}}];
  if (input.items) return cmd.parallel(Array.from({{ length: input.items }}, () => item)).length;
  return cmd.run(input.graph, item[1]);
}});
"""


@pytest.fixture(scope="module")
def host():
    rb = zk.ProgramRegistryBuilder().add_registered_node("llm_call", "1", "d").add_registered_reducer("append", "1", "d")
    for t in ("nrb_wide", "nrb_flaky", "nrb_ask"):
        rb.add_registered_node(t, "1", "d")
    ctx = zk.NodeContext()
    ctx.provider = Tokens()
    h = zk.LocalProgramHost(rb.build(), "o", zk.ProgramRunBudget(), node_context=ctx)
    return h, h.compile_admit(zk.ProgramSource.from_javascript("node-runs", SOURCE), zk.ProgramRunBudget())


# How the graph runs: alone (cmd.run), or as each of two items of a
# cmd.parallel, side by side.
SHAPES = {"cmd.run": {}, "cmd.parallel": {"items": 2}}

# name -> (graph, the flaky node's failures before it succeeds, max_core_steps,
#          status, the most node runs allowed beyond the budget per item)
CASES = {
    # 8 self-looping nodes run 8 at a time for ever: the budget stops them.
    "wide-40": ("wide", 0, 40, S.BudgetExhausted, 8),
    "wide-1000": ("wide", 0, 1000, S.BudgetExhausted, 8),
    # A node that always fails, with 50 retries: every attempt counts.
    "always-failing-retries-5": ("flaky", 10**6, 5, S.BudgetExhausted, 1),
    # It fails 20 times, then would succeed: the budget is spent first.
    "failing-20-then-succeeding-5": ("flaky", 20, 5, S.BudgetExhausted, 1),
    # Within the budget, the attempts are what core_steps reports.
    "failing-3-then-succeeding-10": ("flaky", 3, 10, S.Completed, 0),
}


@pytest.mark.parametrize("shape", sorted(SHAPES))
@pytest.mark.parametrize("name", sorted(CASES))
def test_every_node_run_and_retry_counts_against_the_budget(host, shape, name):
    h, version = host
    graph, fail_first, limit, status, width = CASES[name]
    items = SHAPES[shape].get("items", 1)
    CALLS.update(wide=0, flaky=0)
    # Side by side, each item's node fails its first calls (the count is shared).
    FAIL_FIRST["n"] = fail_first * items if fail_first < 10**6 else fail_first
    r = h.run(version, dict(graph=graph, **SHAPES[shape]), budget(max_core_steps=limit))
    calls = CALLS[graph]
    assert r.status == status, (r.failure, calls)
    if status == S.BudgetExhausted:
        assert r.failure["witness"] == {"field": "max_core_steps", "limit": limit}
        assert limit <= calls <= limit + width * items, calls
    else:
        assert calls == (fail_first + 1) * items
    # core_steps counts the attempts made, each once.
    assert r.usage.core_steps == calls


# name -> (items, max_concurrency, model_tokens): 7 tokens a call.
TOKENS = {
    "8-items-1-token": (8, 0, 1),
    "15-items-2-at-once-100-tokens": (15, 2, 100),
    "15-items-one-at-a-time-100-tokens": (15, 1, 100),
}


@pytest.mark.parametrize("name", sorted(TOKENS))
def test_parallel_items_past_the_token_limit_end_budget_exhausted(host, name):
    h, version = host
    items, width, tokens = TOKENS[name]
    r = h.run(version, {"graph": "talk", "items": items}, budget(model_tokens=tokens, max_concurrency=width))
    assert r.status == S.BudgetExhausted, (r.failure, r.usage.model_tokens)
    assert r.failure["witness"] == {"field": "model_tokens", "limit": tokens}
    # Past the limit by at most one call per item in flight.
    assert tokens < r.usage.model_tokens <= tokens + 7 * (width or 8), r.usage.model_tokens


def test_parallel_items_within_the_token_limit_complete(host):
    h, version = host
    r = h.run(version, {"graph": "talk", "items": 8}, budget(model_tokens=56, max_concurrency=4))
    assert r.status == S.Completed, r.failure
    assert r.usage.model_tokens == 56


def test_each_pause_of_a_graph_has_its_own_pending_id(host):
    h, version = host
    first = h.run(version, {"graph": "gates"}, budget())
    assert first.status == S.Interrupted, first.failure
    p1 = first.failure["witness"]["pending_id"]
    # The first pause of an operation keeps the form pauses always had.
    assert p1 == "pending_" + first.run_id[4:] + "_1"
    second = h.resume(first.run_id, "yes-to-g1", pending_id=p1).wait()
    assert second.status == S.Interrupted, second.failure
    p2 = second.failure["witness"]["pending_id"]
    assert second.failure["witness"]["payload"]["value"] == {"node": "g2"}
    assert p2 != p1
    # A repeated answer to the first question (a retry, a double click) is
    # not taken as the answer to the second.
    for stale in (p1, p1, "pending_" + first.run_id[4:] + "_2"):
        with pytest.raises(ValueError, match="is not waiting on '" + stale + "'"):
            h.resume(first.run_id, "yes-to-g1", pending_id=stale)
    done = h.resume(first.run_id, "yes-to-g2", pending_id=p2).wait()
    assert done.status == S.Completed, done.failure
    assert done.output["g1"] == "yes-to-g1" and done.output["g2"] == "yes-to-g2"
    # Answered, the run waits on nothing.
    with pytest.raises(ValueError, match="is not waiting for input"):
        h.resume(first.run_id, "again", pending_id=p2)

