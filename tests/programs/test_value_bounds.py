"""What a program hands to the host, and what the host hands to a program,
is bounded on the host's side: a value that would become too large once
converted ends the run with a text that says so (the program cannot catch
it), an input or resume value the sandbox cannot hold fails the run before
the entry runs, and running out of memory ends the run as what it is, never
as a catchable error (so a replay cannot see it land elsewhere). Each case
runs in a child interpreter: a value that escaped the bound would show in
its peak memory."""

import json
import os
import textwrap
from pathlib import Path

import pytest

from programs_helpers import run_child
from slowness import SLOW

pytestmark = pytest.mark.asan

CHILD = f"import sys; sys.path.insert(0, {str(Path(__file__).parent)!r})\n" + textwrap.dedent("""
    import json, time
    import zelmarik_engine as zk
    from host_program import budget, peak_rss_mib

    SOURCE = '''
    graph("g").node("a", "host_trail").edge(START, "a");
    // About 50 KB in the sandbox, about 170 MB as a JSON tree on the host.
    const shared = (n) => { let v = [1, 2, 3, 4, 5, 6, 7, 8]; for (let i = 0; i < n; i++) v = [v, v, v, v]; return v; };
    entry((input, cmd) => {
      switch (input.mode) {
        case "ask": try { return cmd.ask(shared(9)); } catch (e) { return "caught"; }
        case "result": return shared(9);
        case "run-input": try { return cmd.run("g", { x: shared(9) }); } catch (e) { return "caught"; }
        case "parallel": try { return cmd.parallel([["g", { x: shared(9) }]]); } catch (e) { return "caught"; }
        case "child": try { return cmd.child({ mode: "result", x: shared(9) }); } catch (e) { return "caught"; }
        case "typeof": return typeof input.big;
        case "run-input-small": return cmd.run("g", {});
        case "wait": return cmd.ask(null);
        case "objects": { const keep = []; try { for (;;) keep.push({ a: { b: {} } }); } catch (e) { return "caught"; } }
        case "closures": { const keep = []; try { for (let i = 0; ; i++) keep.push(() => i); } catch (e) { return "caught"; } }
        case "promises": { const keep = []; for (;;) keep.push(new Promise(() => {})); }
        case "map": { const m = new Map(); for (let i = 0; ; i++) m.set(i, [i]); }
        case "jobs": { let n = 0; const keep = []; const spin = () => { keep.push([n++]); return Promise.resolve().then(spin); }; return spin(); }
        case "regexp-match": try { return /(a*)\\\\1b/.exec("a".repeat(1 << 20)); } catch (e) { return "caught"; }
        case "regexp-compile": try { return new RegExp("\\\\\\\\p{L}".repeat(3000), "ui").source.length; } catch (e) { return "caught"; }
        case "normalize": try { return ("a" + "\\\\u0301".repeat(3 << 20)).normalize("NFD").length; } catch (e) { return "caught"; }
        case "catch-and-ask": {
          const keep = [];
          try { for (;;) keep.push(new Array(1024).fill(1)); } catch (e) { keep.length = 0; }
          return cmd.ask("after");
        }
      }
    });
    '''
    rb = zk.ProgramRegistryBuilder()
    rb.add_registered_node("host_trail", "1.0.0", "sha256:0")
    host = zk.LocalProgramHost(rb.build(), "tenant", budget())
    version = host.compile_admit(zk.ProgramSource.from_javascript("values", SOURCE), zk.ProgramRunBudget())
    out = {}
    for name, given in CASES.items():
        start = time.monotonic()
        if given.get("resume"):
            paused = host.run(version, {"mode": "wait"}, budget())
            r = host.resume(paused.run_id, "y" * (40 << 20), paused.failure["witness"]["pending_id"]).wait()
        else:
            given = dict(given)
            if given.pop("huge", False):
                given["big"] = "x" * (40 << 20)
            r = host.run(version, given, budget(wall_time_ms=WALL_MS))
        out[name] = {"status": str(r.status).split(".")[-1], "message": (r.failure or {}).get("message", ""),
                     "output": r.output, "seconds": time.monotonic() - start}
    # The same, once more: the host is usable afterwards.
    out["after"] = str(host.run(version, {"mode": "run-input-small"}, budget()).status).split(".")[-1]
    out["peak_mb"] = peak_rss_mib()
    print(json.dumps(out))
""")

LARGE = "is larger than a program may hand to the host"
# name -> (input, status, text in the failure)
CASES = {
    "ask-payload": ({"mode": "ask"}, "Failed", "cmd.ask(payload): payload " + LARGE),
    "entry-result": ({"mode": "result"}, "Failed", "the entry's result " + LARGE),
    "run-input": ({"mode": "run-input"}, "Failed", "cmd.run(graph, input): input " + LARGE),
    "parallel-items": ({"mode": "parallel"}, "Failed", "cmd.parallel(items): items " + LARGE),
    "child-input": ({"mode": "child"}, "Failed", LARGE),
    "input-too-large-for-the-sandbox": ({"mode": "typeof", "huge": True}, "Failed",
                                        "the run's input does not fit in the program's memory"),
    "resume-too-large-for-the-sandbox": ({"resume": True}, "Failed",
                                         "the resume value does not fit in the program's memory"),
    # Running out of memory with many small things says so, and no catch
    # turns it into something the program goes on after.
    "many-objects": ({"mode": "objects"}, "Failed", "out of memory"),
    "many-closures": ({"mode": "closures"}, "Failed", "out of memory"),
    "many-promises": ({"mode": "promises"}, "Failed", "out of memory"),
    "many-map-entries": ({"mode": "map"}, "Failed", "out of memory"),
    "many-jobs": ({"mode": "jobs"}, "Failed", "out of memory"),
    "caught-then-ask": ({"mode": "catch-and-ask"}, "Failed", "out of memory"),
    # Built-ins whose own allocations fail: a pattern's match and compile,
    # a normalization.
    "regexp-match": ({"mode": "regexp-match"}, "Failed", "out of memory"),
    "regexp-compile": ({"mode": "regexp-compile"}, "Failed", "out of memory"),
    "normalize": ({"mode": "normalize"}, "Failed", "out of memory"),
}


@pytest.fixture(scope="module")
def outcomes():
    cases = {name: given for name, (given, _, _) in CASES.items()}
    # The runs' wall time is a backstop, well past what a starved sanitizer
    # build takes to convert the 40 MiB input (over 30 s under
    # AddressSanitizer on two busy cores).
    proc = run_child(f"CASES = {cases!r}\nWALL_MS = {30000 * SLOW}\n" + CHILD, timeout=300 * SLOW)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("name", sorted(CASES))
def test_a_value_past_the_hosts_bound_ends_the_run(outcomes, name):
    _, status, text = CASES[name]
    result = outcomes[name]
    assert result["status"] == status and text in result["message"], result
    assert result["output"] != "caught", result
    # It ended on the bound, not on its wall time (which ends it TimedOut):
    # the status above says which.


def test_the_host_stays_within_its_memory_and_usable(outcomes):
    assert outcomes["after"] == "Completed", outcomes["after"]
    # Every value's tree on the host would be about 170 MB; the 40 MiB
    # strings are the test's own (the sanitizer keeps freed memory a while).
    limit = 1800 if "libasan" in os.environ.get("LD_PRELOAD", "") else 600
    assert outcomes["peak_mb"] < limit, outcomes["peak_mb"]


def test_replay_under_memory_pressure_never_diverges():
    # Before its ask the entry fills most of its memory and catches running
    # out; after a resume the replay starts from another allocator history.
    # Running out of memory cannot be caught, so the original and every
    # replay end the same way: never CheckpointIncompatible.
    code = CHILD.split("SOURCE = '''")[0] + textwrap.dedent("""
        SOURCE = '''
        graph("g").node("a", "host_trail").edge(START, "a");
        entry((input, cmd) => {
          const keep = [];
          let n = 0;
          try { for (; n < input.n; n++) keep.push(new Array(256).fill(n)); } catch (e) { n = -1; }
          const answer = cmd.ask("go?");
          return [n, answer];
        });
        '''
        rb = zk.ProgramRegistryBuilder()
        rb.add_registered_node("host_trail", "1.0.0", "sha256:0")
        host = zk.LocalProgramHost(rb.build(), "tenant", budget())
        version = host.compile_admit(zk.ProgramSource.from_javascript("replay", SOURCE), zk.ProgramRunBudget())
        out = []
        for n in (1000, 9000, 12000, 14000, 100000):
            r = host.run(version, {"n": n}, budget())
            statuses = [str(r.status).split(".")[-1]]
            for _ in range(3):
                if r.status != zk.ProgramTerminalStatus.Interrupted:
                    break
                r = host.resume(r.run_id, "yes", r.failure["witness"]["pending_id"]).wait()
                statuses.append(str(r.status).split(".")[-1])
            out.append({"n": n, "statuses": statuses, "output": r.output,
                        "message": (r.failure or {}).get("message", "")})
        print(json.dumps(out))
    """)
    proc = run_child(code, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    cases = json.loads(proc.stdout.strip().splitlines()[-1])
    # Both ends are reached: runs that fit, and runs that ran out.
    assert {c["statuses"][-1] for c in cases} == {"Completed", "Failed"}, cases
    for case in cases:
        assert "CheckpointIncompatible" not in case["statuses"], case
        assert case["statuses"][-1] in ("Completed", "Failed"), case
        if case["statuses"][-1] == "Failed":
            assert "out of memory" in case["message"], case
        else:
            assert case["output"] == [case["n"], "yes"], case
