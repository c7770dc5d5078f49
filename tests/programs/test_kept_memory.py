"""A paused run keeps no more of the host's memory than it is counted at:
the values it keeps (here, a core graph's checkpoint holding many small
objects, or many short strings) are counted at their real size in the host's
JSON tree, so the resident memory each more paused run adds stays within
the run's memory limit (32 MiB), with a stated margin of 50% for what the
allocator keeps around the counted blocks (measured: 1.0 to 1.14 times the
limit with one scheduler thread, 0.5 to 1.0 with eight, for small objects and
for short strings; counted at 16 bytes a value, a run held about 3 times its
limit; with eight threads, before the host gave back the arenas' free memory
at each pause, 2.35 times). Measured in a fresh child process, against
the largest value a run can keep paused."""

import json
import textwrap
from pathlib import Path

import pytest

from programs_helpers import child_json
from slowness import SANITIZED

# The sanitizer's shadow memory and quarantine make the resident set no
# measure of what the runs keep.
pytestmark = pytest.mark.skipif(SANITIZED, reason="resident memory is no measure under a sanitizer")

LIMIT_MIB = 32
MARGIN = 1.5

CHILD = f"import sys; sys.path.insert(0, {str(Path(__file__).parent)!r})\n" + textwrap.dedent("""
    import gc, json
    import zelmarik_engine as zk
    from host_program import budget

    def value(n):
        if KIND == "objects":
            return [{"k": i} for i in range(n)]
        return ["s" + str(i % 1000) for i in range(n)]

    class Fill(zk.GraphNode):
        def run(self, input):  # noqa: A002
            return zk.NodeResult([zk.ChannelWrite("data", value(int(input.state.get("n"))))])

    class Hold(zk.GraphNode):
        def run(self, input):  # noqa: A002
            if input.ctx.resume_value is None:
                raise zk.NodeInterrupt("hold", None)
            return None

    zk.NodeFactory.register_type("kept_fill", lambda n, c, ctx: Fill(n))
    zk.NodeFactory.register_type("kept_hold", lambda n, c, ctx: Hold(n))
    SOURCE = '''
    graph("hold").channel("data").channel("n").node("fill", "kept_fill").node("hold", "kept_hold")
      .edge(START, "fill").edge("fill", "hold");
    entry((input, cmd) => cmd.run("hold", { n: input.n }).n);
    '''
    rb = zk.ProgramRegistryBuilder()
    rb.add_registered_node("kept_fill", "1.0.0", "sha256:0").add_registered_node("kept_hold", "1.0.0", "sha256:0")
    host = zk.LocalProgramHost(rb.build(), "tenant", budget(), scheduler_threads=THREADS)
    version = host.compile_admit(zk.ProgramSource.from_javascript("kept", SOURCE), zk.ProgramRunBudget())

    def pause(n):
        r = host.run(version, {"n": n}, budget(wall_time_ms=120000))
        return str(r.status).split(".")[-1], (r.failure or {}).get("message", "")

    def rss_mib():
        gc.collect()
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) / 1024

    if MODE == "search":
        # The largest value a run keeps paused (within 2%): more fails the
        # run. A run that fails names what it would have kept: the size of
        # one value, from which the largest that fits follows.
        import re
        high = 1_000_000
        status, message = pause(high)
        assert status == "Failed" and "cannot keep the checkpoints" in message, (status, message)
        m = re.search(r"journal would keep (\\d+) bytes .* checkpoints (\\d+) bytes, .* limit of (\\d+) bytes", message)
        journal, graphs, limit = map(int, m.groups())
        low = int((limit - journal) * high / graphs * 0.995)
        while pause(low)[0] != "Interrupted":
            low = low * 49 // 50
        assert pause(int(low * 1.03))[0] == "Failed"
        print(json.dumps({"values": low}))
    else:
        # A fresh process: what the runs before the measure left free is
        # what the next ones reuse.
        for _ in range(2):
            assert pause(N)[0] == "Interrupted"
        before = rss_mib()
        for _ in range(RUNS):
            assert pause(N)[0] == "Interrupted"
        print(json.dumps({"values": N, "per_run_mib": (rss_mib() - before) / RUNS}))
""")


# With many scheduler threads, each run's values are made and freed in the
# malloc arena of the thread that ran it; the host trims them at each pause.
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("kind", ["objects", "strings"])
def test_a_paused_run_holds_what_it_is_counted_at(kind, threads):
    head = f"KIND = {kind!r}\nTHREADS = {threads}\n"
    n = child_json(head + "MODE = 'search'\n" + CHILD, timeout=600)["values"]
    out = child_json(head + f"MODE = 'measure'\nN = {n}\nRUNS = 4\n" + CHILD, timeout=600)
    assert out["per_run_mib"] <= LIMIT_MIB * MARGIN, out
