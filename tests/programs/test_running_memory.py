"""What a run keeps in the host's memory is bounded while it runs, not only
where it pauses: its core graphs keep only their newest checkpoint (what a
resume reads), and that and the journal count against the run's memory
limit; a run that would pass it fails naming it. Each case runs in a child
interpreter that reports its peak resident set."""

import re
import textwrap
from pathlib import Path

import pytest

from programs_helpers import child_json
from slowness import SLOW

pytestmark = pytest.mark.asan

CHILD = f"import sys; sys.path.insert(0, {str(Path(__file__).parent)!r})\n" + textwrap.dedent("""
    import json
    import zelmarik_engine as zk
    from host_program import budget

    class Add(zk.GraphNode):
        def run(self, input):  # noqa: A002
            size = int(input.state.get("size") or 0)
            return zk.NodeResult([zk.ChannelWrite("items", ["x" * size if size else 1])])

    class Gate(zk.GraphNode):
        def run(self, input):  # noqa: A002
            if input.ctx.resume_value is None:
                raise zk.NodeInterrupt("go on?", None)
            return None

    class Echo(zk.GraphNode):
        def run(self, input):  # noqa: A002
            return None

    for name, cls in (("mem_add", Add), ("mem_gate", Gate), ("mem_echo", Echo)):
        zk.NodeFactory.register_type(name, lambda n, c, ctx, cls=cls: cls(n))
    SOURCE = '''
    const CHAIN = @CHAIN@;
    graph("loop").channel("items", { reducer: "append", default: [] }).channel("size")
      .node("a", "mem_add").node("b", "mem_add").edge(START, "a").edge("a", "b").edge("b", "a");
    const chain = graph("chain").channel("items", { reducer: "append", default: [] }).channel("size");
    for (let i = 0; i < CHAIN; i++) chain.node("n" + i, "mem_add").edge(i ? "n" + (i - 1) : START, "n" + i);
    chain.node("gate", "mem_gate").edge("n" + (CHAIN - 1), "gate");
    graph("echo").channel("text").node("e", "mem_echo").edge(START, "e");
    entry((input, cmd) => {
      switch (input.mode) {
        case "loop": return cmd.run("loop", { size: input.size || 0 });
        case "parallel": return cmd.parallel([["loop", {}], ["loop", {}], ["loop", {}]]);
        case "chain": return cmd.run("chain", {}).items.length;
        case "journal": {
          const text = "t".repeat(8 << 20);
          for (let i = 0; i < 120; i++) cmd.run("echo", { text });
          return "kept";
        }
      }
    });
    '''.replace("@CHAIN@", str(CHAIN))
    rb = zk.ProgramRegistryBuilder()
    for t in ("mem_add", "mem_gate", "mem_echo"):
        rb.add_registered_node(t, "1.0.0", "sha256:0")
    rb.add_registered_reducer("append", "1.0.0", "sha256:0")
    host = zk.LocalProgramHost(rb.build(), "tenant", budget())
    version = host.compile_admit(zk.ProgramSource.from_javascript("memory", SOURCE), zk.ProgramRunBudget())

    def peak_mib():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:")) / 1024

    host.run(version, {"mode": "loop"}, budget(max_core_steps=100))
    before = peak_mib()
    results = [host.run(version, CASE, budget(**BUDGET)) for _ in range(RUNS)]
    r = results[-1]
    # The runs that paused are still kept: resuming one finishes it.
    resumed = None
    if str(r.status).endswith("Interrupted"):
        resumed = host.resume(r.run_id, "yes").wait().output
    print(json.dumps({"status": str(r.status).split(".")[-1], "message": (r.failure or {}).get("message"),
                      "steps": r.usage.core_steps, "resumed": resumed, "growth_mib": peak_mib() - before}))
""")

# Nodes in the paused chain: the compile's budget counts work, so 2,000
# compile on any machine, busy or sanitized (where a quarter as many keep
# their checkpoints the same way, and cost a quarter as much).
CHAIN = 500 if SLOW > 1 else 2000

# name -> (input, budget, runs kept at once, the status, a pattern of the
#          failure's message, what the runs may add to the peak resident
#          set in MiB)
LIMIT = "more than its memory limit of 33554432 bytes"
CASES = {
    # 10,000 steps of a loop appending to a list: each step's checkpoint
    # held a copy of the whole list (3 GB).
    "appending-loop": ({"mode": "loop"}, {}, 1, "Failed", "did not finish in 10000 steps", 100),
    # Three such loops side by side, sharing 12,000 steps (1.5 GB).
    "parallel-appending-loops": ({"mode": "parallel"}, {"max_core_steps": 12000}, 1, "BudgetExhausted",
                                 "max_core_steps", 100),
    # A list of 64 KiB strings outgrows the run's memory: the checkpoint
    # that would pass the limit is refused.
    "appending-past-the-memory-limit": ({"mode": "loop", "size": 65536}, {}, 1, "Failed",
                                        r"the run cannot keep the checkpoints of core graph 'loop' at op1: .*" + LIMIT,
                                        300),
    # Three runs paused after a chain of 2,000 appending nodes: each held
    # 139 MB of checkpoints until resumed (6,000: 1.1 GB).
    "paused-chain": ({"mode": "chain"}, {}, 3, "Interrupted", "paused for input at node 'gate'", 60),
    # An 8 MiB text handed to a graph that returns it, 120 times: each
    # result was journaled (1.9 GB while the run lasted).
    "running-journal": ({"mode": "journal"}, {}, 1, "Failed",
                        r"the run cannot keep (the result of|the checkpoints of core graph 'echo' at) op\d: .*" + LIMIT,
                        300),
}


# Under a sanitizer, which measures no resident set, the appending loops
# stop at a step budget a twentieth as long: each step copies the whole
# list, so 10,000 steps took a minute and a half there for nothing more to
# check. For the same reason the list that outgrows the memory limit is of
# 1 MiB strings (32 steps to the limit, not 512), and one chain is kept
# paused, not three.
if SLOW > 1:
    CASES["appending-loop"] = ({"mode": "loop"}, {"max_core_steps": 500}, 1, "BudgetExhausted",
                               "max_core_steps", None)
    CASES["parallel-appending-loops"] = ({"mode": "parallel"}, {"max_core_steps": 600}, 1, "BudgetExhausted",
                                         "max_core_steps", None)
    CASES["appending-past-the-memory-limit"] = (dict(CASES["appending-past-the-memory-limit"][0], size=1 << 20),
                                                *CASES["appending-past-the-memory-limit"][1:])
    CASES["paused-chain"] = (CASES["paused-chain"][0], CASES["paused-chain"][1], 1, *CASES["paused-chain"][3:])


@pytest.mark.parametrize("name", sorted(CASES))
def test_a_running_run_keeps_a_bounded_amount(name):
    case, fields, runs, status, message, growth = CASES[name]
    out = child_json(f"CASE = {case!r}\nBUDGET = {fields!r}\nRUNS = {runs}\nCHAIN = {CHAIN}\n" + CHILD,
                     timeout=300)
    assert out["status"] == status, out
    assert re.search(message, out["message"]), out
    if name == "parallel-appending-loops":
        # Items share the budget: each may take one step past it.
        limit = fields["max_core_steps"]
        assert limit <= out["steps"] <= limit + 3, out
    if status == "Interrupted":
        assert out["resumed"] == CHAIN, out
    # The sanitizer's shadow memory and quarantine make its resident set no
    # measure of what the runs keep.
    if SLOW == 1:
        assert out["growth_mib"] < growth, out
