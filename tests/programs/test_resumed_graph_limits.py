"""A core graph resumed after its node asked for input runs under what its
first run gets: what is left of the run's steps and tokens, the run's
deadline, its cancel, and the 10,000-step limit of one graph. A graph that
ends on the run's memory limit reports the nodes it ran."""

import threading
import time

import pytest

import zelmarik_engine as zk
from host_program import Gate, Step, Tokens, budget

# The sanitizer stages run what a resumed graph shares with other threads
# (its scheduler thread, the run's deadline and cancel) and the lifetimes
# of what it leaves: not the 10,000 steps of one graph's limit, whose
# resumed path the rows with a step budget take as well.
SANITIZED = [pytest.mark.asan, pytest.mark.tsan]

S = zk.ProgramTerminalStatus

RUNS = {"slow": 0, "big": 0}
RUNS_LOCK = threading.Lock()


class Slow(zk.GraphNode):
    def run(self, input):  # noqa: A002
        with RUNS_LOCK:
            RUNS["slow"] += 1
        time.sleep(0.05)
        return None


class Big(zk.GraphNode):
    """Appends 256 KiB to the graph's state at every run."""

    def run(self, input):  # noqa: A002
        with RUNS_LOCK:
            RUNS["big"] += 1
        return zk.NodeResult([zk.ChannelWrite("big", ["x" * 4096] * 64)])


for _name, _cls in [("resumed_step", Step), ("resumed_gate", Gate), ("resumed_slow", Slow), ("resumed_big", Big)]:
    zk.NodeFactory.register_type(_name, lambda n, c, ctx, cls=_cls: cls(n))

SOURCE = """
graph("loop").channel("n").node("g", "resumed_gate").node("a", "resumed_step").node("b", "resumed_step")
  .edge(START, "g").edge("g", "a").edge("a", "b").edge("b", "a");
graph("slow").node("g", "resumed_gate").node("s", "resumed_slow").edge(START, "g").edge("g", "s").edge("s", "s");
const talk = graph("talk").channel("messages", { reducer: "append", default: [] })
  .node("g", "resumed_gate").edge(START, "g");
for (let i = 0; i < 6; i++) talk.node("m" + i, "llm_call").edge(i ? "m" + (i - 1) : "g", "m" + i);
graph("grow").channel("big", { reducer: "append", default: [] })
  .node("a", "resumed_big").node("b", "resumed_big").edge(START, "a").edge("a", "b").edge("b", "a");
graph("two").channel("n").node("a", "resumed_step").node("b", "resumed_step").edge(START, "a").edge("a", "b");
entry((input, cmd) => {
  if (input.graph === "grow") { cmd.run("two", {}); return cmd.run("grow", {}); }
  return cmd.run(input.graph, input.graph === "talk" ? { messages: [{ role: "user", content: "hi" }] } : {});
});
"""


@pytest.fixture(scope="module")
def host():
    snap = (zk.ProgramRegistryBuilder().add_registered_node("llm_call", "1", "d")
            .add_registered_node("resumed_step", "1", "d").add_registered_node("resumed_gate", "1", "d")
            .add_registered_node("resumed_slow", "1", "d").add_registered_node("resumed_big", "1", "d")
            .add_registered_reducer("append", "1", "d").build())
    ctx = zk.NodeContext()
    ctx.provider = Tokens()
    # One scheduler thread: a resumed graph still running after its run's
    # result would hold up the next run.
    h = zk.LocalProgramHost(snap, "o", zk.ProgramRunBudget(), scheduler_threads=1, node_context=ctx)
    return h, h.compile_admit(zk.ProgramSource.from_javascript("resumed", SOURCE), zk.ProgramRunBudget())


def paused(h, version, graph, fields):
    p = h.run(version, {"graph": graph}, budget(**fields))
    assert p.status == S.Interrupted, p.failure
    assert p.usage.core_steps == 1
    return p


# name -> (graph, budget, status, failure message or witness, the usage
#          field and its bounds after the resume)
LIMITS = {
    # The first run used 1 step (the gate); the resume has the 299 left.
    "steps-left": ("loop", {"max_core_steps": 300}, S.BudgetExhausted,
                   {"field": "max_core_steps", "limit": 300}, "core_steps", 300, 300),
    # No step budget: the one graph's limit of 10,000 steps, not 50.
    "graph-step-limit": ("loop", {}, S.Failed, "core graph 'loop' did not finish in 10000 steps",
                         "core_steps", 10001, 10001),
    # 20 tokens: the third call passes them, and no call is made after it.
    "tokens-left": ("talk", {"model_tokens": 20}, S.BudgetExhausted,
                    {"field": "model_tokens", "limit": 20}, "model_tokens", 21, 21),
    "within-budget": ("talk", {"model_tokens": 42, "max_core_steps": 8}, S.Completed, None,
                      "model_tokens", 42, 42),
}


@pytest.mark.parametrize("name", [pytest.param(n, marks=[] if n == "graph-step-limit" else SANITIZED)
                                  for n in sorted(LIMITS)])
def test_a_resumed_graph_runs_within_what_is_left_of_the_run(host, name):
    h, version = host
    graph, fields, status, failure, field, low, high = LIMITS[name]
    p = paused(h, version, graph, fields)
    r = h.resume(p.run_id, "yes").wait()
    assert r.status == status, r.failure
    if isinstance(failure, dict):
        assert r.failure["witness"] == failure
    elif failure:
        assert r.failure["message"] == failure
    assert low <= getattr(r.usage, field) <= high, r.usage


def runs_of_slow():
    with RUNS_LOCK:
        return RUNS["slow"]


@pytest.mark.asan
@pytest.mark.tsan
@pytest.mark.parametrize("how", ["deadline", "cancel"])
def test_a_resumed_graph_stops_with_its_run(host, how):
    h, version = host
    p = paused(h, version, "slow", {"wall_time_ms": 1000} if how == "deadline" else {})
    handle = h.resume(p.run_id, "yes")
    if how == "cancel":
        before = runs_of_slow()
        while runs_of_slow() < before + 3:
            time.sleep(0.01)
        assert handle.cancel()
    r = handle.wait()
    assert r.status == (S.TimedOut if how == "deadline" else S.Cancelled), r.failure
    # The resumed graph stopped with the run: the one scheduler thread takes
    # the next run (had it not stopped, the thread would never be free, and
    # the next run would end TimedOut waiting for it), and the slow node runs
    # no more.
    nxt = h.run(version, {"graph": "loop"}, budget(wall_time_ms=60000))
    assert nxt.status == S.Interrupted, nxt.failure
    ran = runs_of_slow()
    time.sleep(0.2)
    assert runs_of_slow() == ran


# What the refused checkpoint leaves is freed: the AddressSanitizer's (the
# graph runs on one thread, and its 32 MiB of appended state is costly
# under ThreadSanitizer for nothing more to check).
@pytest.mark.asan
def test_a_graph_ending_on_the_memory_limit_reports_its_steps(host):
    h, version = host
    with RUNS_LOCK:
        RUNS["big"] = 0
    r = h.run(version, {"graph": "grow"}, budget())
    assert r.status == S.Failed, r.failure
    assert r.failure["message"].startswith("the run cannot keep the checkpoints of core graph 'grow' at op2")
    # Two steps of the graph before it, and every node the growing graph ran.
    with RUNS_LOCK:
        ran = RUNS["big"]
    assert ran > 100
    assert r.usage.core_steps == 2 + ran
