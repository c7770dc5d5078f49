"""What a paused run keeps is bounded by the run's memory limit: the journal
keeps a digest of each operation's arguments (replay only compares them), so
a run passing the same large text again and again holds no copy of it, and a
run whose journaled results outgrow the limit fails as they do, while it runs,
instead of holding them until it pauses or is resumed."""

import re
import textwrap
from pathlib import Path

import pytest

from programs_helpers import child_json
from slowness import SLOW

pytestmark = pytest.mark.asan

CHILD = f"import sys; sys.path.insert(0, {str(Path(__file__).parent)!r})\n" + textwrap.dedent("""
    import json, sys
    import zelmarik_engine as zk
    from host_program import budget

    class Big(zk.GraphNode):
        def run(self, input):  # noqa: A002
            return zk.NodeResult([zk.ChannelWrite("out", "o" * int(input.state.get("size") or 0))])

    zk.NodeFactory.register_type("paused_big", lambda n, c, ctx: Big(n))
    SOURCE = '''
    graph("big").channel("out").channel("size").node("b", "paused_big").edge(START, "b");
    entry((input, cmd) => {
      if (input.child) return input.text.length;
      const text = "t".repeat(input.arg_bytes);
      for (let i = 0; i < input.ops; i++) {
        if (input.arg_bytes) cmd.child({ child: true, text }); else cmd.run("big", { size: input.result_bytes });
      }
      return cmd.ask("go?");
    });
    '''
    rb = zk.ProgramRegistryBuilder()
    rb.add_registered_node("paused_big", "1.0.0", "sha256:0")
    host = zk.LocalProgramHost(rb.build(), "tenant", budget())
    version = host.compile_admit(zk.ProgramSource.from_javascript("paused", SOURCE), zk.ProgramRunBudget())

    def rss_mib():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) / 1024

    host.run(version, {"ops": 1, "arg_bytes": 4 << 20, "result_bytes": 0}, budget(wall_time_ms=WALL_MS))
    before = rss_mib()
    results = [host.run(version, CASE, budget(wall_time_ms=WALL_MS)) for _ in range(RUNS)]
    r = results[-1]
    print(json.dumps({"status": str(r.status).split(".")[-1], "message": (r.failure or {}).get("message"),
                      "growth_mib": rss_mib() - before}))
""")

# name -> (the run's operations and their sizes, runs kept paused at once,
#          the status, what the runs may add to the host's resident set in MiB)
CASES = {
    "same-4mib-argument-20-times": ({"ops": 20, "arg_bytes": 4 << 20, "result_bytes": 0}, 3, "Interrupted", 40),
    "small-results": ({"ops": 5, "arg_bytes": 0, "result_bytes": 1 << 20}, 1, "Interrupted", None),
    "results-past-the-memory-limit": ({"ops": 40, "arg_bytes": 0, "result_bytes": 1 << 20}, 1, "Failed", None),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_a_paused_run_keeps_a_bounded_journal(name):
    case, runs, status, growth = CASES[name]
    if SLOW > 1:
        # One paused run shows the journal's bound; the runs kept side by
        # side count only for the resident set, which a sanitizer inflates,
        # and so do the repeats of one argument past the first few.
        runs = 1
        if case["arg_bytes"]:
            case = dict(case, ops=4)
    # The wall-time budget only keeps a stuck child from running for ever:
    # what is checked is the journal's bound, whatever the host's speed.
    out = child_json(f"CASE = {case!r}\nRUNS = {runs}\nWALL_MS = {60000 * SLOW}\n" + CHILD, timeout=240 * SLOW)
    assert out["status"] == status, out
    if status == "Failed":
        # 1 MiB results: the limit is reached at the 32nd.
        assert re.match(r"the run cannot keep (the result of|the checkpoints of core graph 'big' at) op3[123]: "
                        r"its journal would keep \d+ bytes", out["message"]), out
        assert "more than its memory limit of 33554432 bytes" in out["message"], out
    # The sanitizer's shadow memory and quarantine make its resident set no
    # measure of what the runs keep.
    if growth is not None and SLOW == 1:
        assert out["growth_mib"] < growth, out
