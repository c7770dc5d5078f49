"""A run lasts as long as its wall-time budget allows, however long that is:
no other clock stops its evaluation (a fixed 60-s limit once ended every run,
whatever its budget). Two runs, one with no limit and one with five minutes,
each spend 65 s in core graphs and then go on in JavaScript. The file is on
its own so that its minute runs beside the rest of the suite."""

import textwrap
from pathlib import Path

from programs_helpers import child_json

CHILD = f"import sys; sys.path.insert(0, {str(Path(__file__).parent)!r})\n" + textwrap.dedent("""
    import json
    import zelmarik_engine as zk
    from host_program import budget, snapshot

    SOURCE = '''
    graph("sleep").node("s", "host_sleep").edge(START, "s");
    entry((input, cmd) => {
      for (let i = 0; i < input.naps; i++) cmd.run("sleep", { seconds: input.seconds });
      let sum = 0;
      for (let i = 0; i < 100000; i++) sum += i;
      return { naps: input.naps, sum };
    });
    '''
    host = zk.LocalProgramHost(snapshot(), "tenant", budget(), scheduler_threads=2)
    version = host.compile_admit(zk.ProgramSource.from_javascript("long", SOURCE), zk.ProgramRunBudget())
    handles = {wall: host.start(version, {"naps": 13, "seconds": 5}, budget(wall_time_ms=wall))
               for wall in (0, 300000)}
    out = {}
    for wall, h in handles.items():
        r = h.wait()
        out[wall] = {"status": str(r.status).split(".")[-1], "output": r.output,
                     "message": (r.failure or {}).get("message"), "wall_time_ms": r.usage.wall_time_ms,
                     "remaining": r.remaining_budget.wall_time_ms}
    print(json.dumps(out))
""")


def test_runs_longer_than_a_minute_complete_within_their_budget():
    out = child_json(CHILD, timeout=240)
    for wall in ("0", "300000"):
        r = out[wall]
        assert r["status"] == "Completed", r
        assert r["output"] == {"naps": 13, "sum": 4999950000}, r
        assert r["wall_time_ms"] >= 65000, r
    assert out["0"]["remaining"] == 0, out  # no limit
    assert out["300000"]["remaining"] == 300000 - out["300000"]["wall_time_ms"], out
