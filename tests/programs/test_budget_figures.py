"""Budget figures over a run's whole life: limits up to 2**64 - 1 are legal
and never fail a run after its effects (records keep a figure of 2**63 or
more as 2**63 - 1, a limit no run reaches), and the dynamic compiles of a run
are counted across its resumes."""

import time

import pytest
import zelmarik_engine as zk

from host_program import budget, snapshot

S = zk.ProgramTerminalStatus
FIELDS = ["wall_time_ms", "model_tokens", "monetary_microunits", "max_concurrency", "max_program_operations",
          "max_core_steps", "max_dynamic_compiles", "max_child_depth", "max_total_children"]
WIDE = {"max_concurrency": 2**32 - 1, "max_child_depth": 2**32 - 1}
RECORDED_MAX = 2**63 - 1

SOURCE = """
graph("two").channel("trail", { reducer: "append", default: [] })
  .node("a", "host_trail").node("b", "host_trail").edge(START, "a").edge("a", "b").edge("b", END);
entry((input, cmd) => {
  if (input.mode === "compile-ask") {
    const out = [];
    for (let i = 0; i < 6; i++) {
      out.push(cmd.compile('graph("d' + i + '").node("a", "host_trail").edge(START, "a");').ok);
      cmd.ask(i);
    }
    return out;
  }
  const trails = [];
  for (let i = 0; i < 3; i++) trails.push(cmd.run("two", {}).trail);
  return { trails, child: input.child ? cmd.child({}) : null };
});
"""


def wide_budget(figure):
    return budget(**{f: min(figure, WIDE.get(f, figure)) for f in FIELDS})


def host_with(ceiling):
    # The local host narrows max_dynamic_compiles to 32 bits.
    ceiling.max_dynamic_compiles = min(ceiling.max_dynamic_compiles, 2**32 - 1)
    host = zk.LocalProgramHost(snapshot(), "tenant", ceiling)
    version = host.compile_admit(zk.ProgramSource.from_javascript("figures", SOURCE), zk.ProgramRunBudget())
    return host, version


# name -> (the host's ceiling, the run's budget)
FIGURES = {
    "ceiling-2**64-1": (wide_budget(2**64 - 1), zk.ProgramRunBudget()),
    "ceiling-2**63": (wide_budget(2**63), zk.ProgramRunBudget()),
    "run-2**64-1": (zk.ProgramRunBudget(), wide_budget(2**64 - 1)),
    "run-2**63": (zk.ProgramRunBudget(), wide_budget(2**63)),
    "both-2**64-1": (wide_budget(2**64 - 1), wide_budget(2**64 - 1)),
}


@pytest.mark.parametrize("name", sorted(FIGURES))
def test_huge_budgets_complete_with_their_output(name):
    ceiling, asked = FIGURES[name]
    host, version = host_with(ceiling)
    start = time.monotonic()
    r = host.run(version, {"child": True}, asked)
    took_ms = int((time.monotonic() - start) * 1000) + 1
    assert r.status == S.Completed, r.failure
    assert r.output["trails"] == [["a", "b"]] * 3, r.output
    # The wall time spent is at most what the run took, however busy the machine.
    assert RECORDED_MAX - took_ms <= r.remaining_budget.wall_time_ms <= RECORDED_MAX
    for field in ("model_tokens", "max_program_operations", "max_core_steps"):
        assert RECORDED_MAX - 100 < getattr(r.remaining_budget, field) <= RECORDED_MAX, field
    assert zk.ProgramResult.parse(r.serialize_canonical()).id == r.id


@pytest.mark.parametrize("figure", [2**63, 2**64 - 1])
def test_compile_records_a_huge_budget(figure):
    compiler = zk.ProgramCompiler(snapshot())
    bundle = compiler.compile(zk.ProgramSource.from_javascript("figures", SOURCE), wide_budget(figure))
    assert zk.ProgramBundle.parse(bundle.serialize_canonical()).id == bundle.id


# max_dynamic_compiles -> the attempt whose compile finds it used up
@pytest.mark.parametrize("limit, exhausted_at", [(1, 2), (2, 3), (3, 4)])
def test_dynamic_compiles_are_counted_across_resumes(limit, exhausted_at):
    host, version = host_with(zk.ProgramRunBudget())
    r = host.run(version, {"mode": "compile-ask"}, budget(max_dynamic_compiles=limit))
    attempt = 1
    while r.status == S.Interrupted:
        assert r.remaining_budget.max_dynamic_compiles == limit - attempt, r.remaining_budget.max_dynamic_compiles
        attempt += 1
        r = host.resume(r.run_id, attempt).wait()
    assert r.status == S.BudgetExhausted, (r.status, r.output)
    assert r.failure["witness"] == {"field": "max_dynamic_compiles", "limit": limit}
    assert attempt == exhausted_at
