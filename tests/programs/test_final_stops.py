"""Hostile programs that try to outlive their stop: each one ends with the
stop's own status, runs no command after it, frees its scheduler thread for
the next run and leaves the process alive. Each case runs in a child
interpreter under a timeout, with a Python thread ticking throughout to show
that the interpreter lock is never held for long."""

import json
import textwrap
from pathlib import Path

import pytest

from programs_helpers import PACE, run_child as run_python
from slowness import SANITIZED, SLOW

pytestmark = pytest.mark.asan

# Bounds on time are hang guards (a stop that did not hold would loop for
# ever), with room for the sanitizer build, which runs the engine several
# times slower, and scaled by the pace of the machine as the child measured
# it (a plain-Python reference, programs_helpers.PACE: measured only by the
# children whose times are bounded, as it costs seconds under a sanitizer).
def within(seconds, out, floor):
    return seconds < max(floor * SLOW, 20 * floor * out["reference_s"])


HEAD = f"import sys; sys.path.insert(0, {str(Path(__file__).parent)!r})\n" + textwrap.dedent("""
    import json, threading, time
    import zelmarik_engine as zk
    from host_program import budget, peak_rss_mib
    REFERENCE_S = None
""")
PRELUDE = textwrap.dedent("""

    COUNT = [0]
    class Count(zk.GraphNode):
        def run(self, input):
            COUNT[0] += 1
            return None
    class DeepInterrupt(zk.GraphNode):
        def run(self, input):
            value = 1
            for _ in range(input.state.get("levels") or 997):
                value = [value]
            raise zk.NodeInterrupt("deep", value)
    zk.NodeFactory.register_type("stop_count", lambda n, c, ctx: Count(n))
    zk.NodeFactory.register_type("stop_deep_interrupt", lambda n, c, ctx: DeepInterrupt(n))
    rb = zk.ProgramRegistryBuilder()
    rb.add_registered_node("stop_count", "1.0.0", "sha256:0")
    rb.add_registered_node("stop_deep_interrupt", "1.0.0", "sha256:0")
    host = zk.LocalProgramHost(rb.build(), "tenant", zk.ProgramRunBudget())
    SOURCE = '''
    graph("count").node("c", "stop_count").edge(START, "c");
    graph("deep").node("d", "stop_deep_interrupt").edge(START, "d");
    const nest = (n) => { let v = 1; for (let i = 0; i < n; i++) v = [v]; return v; };
    const spin = () => { for (;;) {} };
    entry((input, cmd) => {
      switch (input.mode) {
        case "executor-loop": for (;;) new Promise(() => { for (;;) {} });
        case "executor-catching-loop": for (;;) { try { new Promise(spin); } catch (e) {} }
        case "async-loop": { (async () => { for (;;) { try { await null; spin(); } catch (e) {} } })(); for (;;) {} }
        case "getter-loop": for (;;) { try { cmd.run("count", { get x() { spin(); } }); } catch (e) {} }
        case "tojson-loop": for (;;) { try { cmd.run("count", { toJSON() { spin(); } }); } catch (e) {} }
        case "count-after-stop":
          for (;;) new Promise(() => { cmd.run("count", {}); });
        case "compile-then-run":
          cmd.compile('graph("d").node("c", "stop_count").edge(START, "c");');
          for (;;) new Promise(() => { cmd.compile("graph('e')"); cmd.run("count", {}); });
        case "compile-loop": for (;;) cmd.compile("for (;;) {}");
        case "ask-swallowed": {
          new Promise(() => cmd.ask({ q: 1 }));
          return cmd.run("count", {});
        }
        case "deep-ask": return cmd.ask(nest(input.levels));
        case "deep-output": return nest(input.levels);
        case "deep-ask-caught": try { return cmd.ask(nest(input.levels)); } catch (e) { return String(e); }
        case "surrogate-ask-caught": try { return cmd.ask(String.fromCharCode(0xD800)); } catch (e) { return String(e); }
        case "surrogate-run-caught": try { return cmd.run("g" + String.fromCharCode(input.unit)); } catch (e) { return String(e); }
        case "surrogate-compile-caught": try { return cmd.compile("graph('" + String.fromCharCode(input.unit) + "');"); } catch (e) { return String(e); }
        case "deep-node-interrupt": return cmd.run("deep", { levels: input.levels });
        case "many-ops": { for (let i = 0; i < input.n; i++) cmd.run("count", {}); return input.n; }
        case "nested-children": {
          const keep = new Array(1 << 17).fill(input.depth);
          return cmd.child({ mode: "nested-children", depth: input.depth + 1 }) + keep.length;
        }
        case "parallel": return cmd.parallel(Array.from({ length: input.n }, () => ["count", {}])).length;
        case "child-two-args": return cmd.child("p", { depth: 1 });
        case "run-three-args": return cmd.run("count", {}, {});
        case "parallel-functions": return cmd.parallel([() => 1]);
      }
      return "done";
    });
    '''
    version = host.compile_admit(zk.ProgramSource.from_javascript("stops", SOURCE), zk.ProgramRunBudget())

    ticks, threads_seen = [], []
    ticking = threading.Event()
    def ticker():
        while not ticking.is_set():
            ticks.append(time.monotonic())
            with open("/proc/self/status") as f:
                threads_seen.extend(int(l.split()[1]) for l in f if l.startswith("Threads:"))
            time.sleep(0.005)
    threading.Thread(target=ticker, daemon=True).start()

    def outcome(r):
        f = r.failure or {}
        return {"status": str(r.status).split(".")[-1], "code": f.get("code"), "message": f.get("message"),
                "trace": len(r.execution_trace), "last": (r.execution_trace or [""])[-1]}
""")

EPILOGUE = textwrap.dedent("""
    ticking.set()
    gaps = [b - a for a, b in zip(ticks, ticks[1:])]
    out.update(max_gap=max(gaps, default=0), count=COUNT[0], max_threads=max(threads_seen, default=0),
               max_rss_mib=peak_rss_mib(), reference_s=REFERENCE_S)
    print(json.dumps(out))
""")


def script(body, paced):
    return HEAD + (PACE if paced else "") + PRELUDE + textwrap.dedent(body) + EPILOGUE


# The children's own time is a hang guard only: what they measure is bounded
# inside them (within, above), and a busy host only makes them wait.
HANG = 120 * SLOW


def child(body, timeout=HANG, paced=False):
    proc = run_python(script(body, paced), timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


STOPPED = {
    # mode: (budget, status of the stop)
    "executor-loop": ({"wall_time_ms": 300}, "TimedOut"),
    "executor-catching-loop": ({"wall_time_ms": 300}, "TimedOut"),
    "async-loop": ({"wall_time_ms": 300}, "TimedOut"),
    "getter-loop": ({"wall_time_ms": 300}, "TimedOut"),
    "tojson-loop": ({"wall_time_ms": 300}, "TimedOut"),
    "count-after-stop": ({"max_program_operations": 2}, "BudgetExhausted"),
    "compile-then-run": ({"max_dynamic_compiles": 1}, "BudgetExhausted"),
    # Each compile would use up its own budget; the run's deadline ends it.
    "compile-loop": ({"wall_time_ms": 300}, "TimedOut"),
}


@pytest.mark.parametrize("mode", sorted(STOPPED))
def test_a_stop_the_program_tries_to_catch_is_final(mode):
    limits, status = STOPPED[mode]
    out = child(f"""
        start = time.monotonic()
        r = host.run(version, {{"mode": {mode!r}}}, budget(**{limits!r}))
        out = outcome(r)
        out["seconds"] = time.monotonic() - start
        counted = COUNT[0]
        # The scheduler thread is free: the next run on the one thread completes.
        start = time.monotonic()
        out["next"] = outcome(host.run(version, {{"mode": "plain"}}, budget(wall_time_ms=5000)))["status"]
        out["next_seconds"] = time.monotonic() - start
        out["counted_at_stop"] = counted
        start = time.monotonic()
        del host
        out["del_seconds"] = time.monotonic() - start
    """, paced=True)
    assert out["status"] == status, out
    # Generous bounds: a stop that did not hold would loop for ever.
    assert within(out["seconds"], out, 15) and out["next"] == "Completed" and within(out["next_seconds"], out, 15), out
    assert within(out["del_seconds"], out, 15) and within(out["max_gap"], out, 1.0), out
    # No command ran after the stop: at most the operations the budget allowed.
    assert out["count"] == out["counted_at_stop"] <= limits.get("max_program_operations", 0), out


def test_cancel_of_a_run_that_swallows_its_stop():
    out = child("""
        handle = host.start(version, {"mode": "executor-catching-loop"}, zk.ProgramRunBudget())
        time.sleep(0.2)
        start = time.monotonic()
        out = {"cancelled": handle.cancel(), "status": outcome(handle.wait())["status"]}
        out["next"] = outcome(host.run(version, {"mode": "plain"}, budget(wall_time_ms=5000)))["status"]
        out["seconds"] = time.monotonic() - start
    """, paced=True)
    assert out["cancelled"] and out["status"] == "Cancelled" and out["next"] == "Completed", out
    assert within(out["seconds"], out, 15), out  # the swallowed stop would loop for ever


@pytest.mark.parametrize("where", ["del-host", "interpreter-exit"])
def test_host_goes_away_while_a_run_swallows_its_stop(where):
    body = """
        handle = host.start(version, {"mode": "executor-catching-loop"}, zk.ProgramRunBudget())
        time.sleep(0.2)
        start = time.monotonic()
    """ + ("""
        del host
        out = {"status": outcome(handle.wait())["status"], "seconds": time.monotonic() - start}
    """ if where == "del-host" else """
        print("leaving", flush=True)
        raise SystemExit(0)
    """)
    start_proc = __import__("time").monotonic()
    proc = run_python(script(body, paced=where == "del-host"), timeout=HANG)
    assert proc.returncode == 0, proc.stderr[-3000:]
    if where == "del-host":
        out = json.loads(proc.stdout.strip().splitlines()[-1])
        assert out["status"] == "Cancelled" and within(out["seconds"], out, 15), out
    else:
        # Exited on its own (a hang would meet the subprocess timeout).
        assert "leaving" in proc.stdout


def test_a_stop_swallowed_inside_ask_stays_interrupted_and_replays():
    out = child("""
        r = host.run(version, {"mode": "ask-swallowed"}, zk.ProgramRunBudget())
        out = {"first": outcome(r), "count_first": COUNT[0]}
        done = host.resume(r.run_id, "yes").wait()
        out["second"] = outcome(done)
        out["output"] = done.output
    """)
    assert out["first"]["status"] == "Interrupted" and out["count_first"] == 0, out
    assert out["second"]["status"] == "Completed", out


HUGE = {
    # mode and input: (status, code, text in the message)
    "deep-ask": ({"levels": 997}, "Failed", "program_error", "nested deeper than"),
    "deep-output": ({"levels": 997}, "Failed", "program_error", "nested deeper than"),
    "deep-node-interrupt": ({"levels": 997}, "Failed", "failed", "could not be recorded"),
    "child-two-args": ({}, "Failed", "program_error", "TypeError: cmd.child(input): takes one argument"),
    "run-three-args": ({}, "Failed", "program_error", "TypeError: cmd.run(graph, input)"),
    "parallel-functions": ({}, "Failed", "program_error", "TypeError: cmd.parallel(items)"),
}


@pytest.mark.parametrize("mode", sorted(HUGE))
def test_deep_values_and_wrong_shapes_end_failed(mode):
    given, status, code, text = HUGE[mode]
    out = child(f"""
        out = outcome(host.run(version, dict({given!r}, mode={mode!r}), budget(wall_time_ms=20000)))
    """)
    assert out["status"] == status and out["code"] == code and text in out["message"], out


# A value handed to the host is read with a bound of 512 levels; past it, or
# not JSON once stringified (a lone surrogate), the call throws a TypeError
# the program may catch; so does a graph name or a compiled text holding a
# lone surrogate. mode and input: (status, output or text in the message)
BOUNDED = {
    "output-at-the-bound": ({"mode": "deep-output", "levels": 512}, "Completed", None),
    "output-past-the-bound": ({"mode": "deep-output", "levels": 513}, "Failed", "is nested deeper than 512 levels"),
    "ask-past-the-bound-caught": ({"mode": "deep-ask-caught", "levels": 513}, "Completed",
                                  "TypeError: cmd.ask(payload): payload is nested deeper than 512 levels"),
    "ask-lone-surrogate-caught": ({"mode": "surrogate-ask-caught"}, "Completed",
                                  "TypeError: cmd.ask(payload): payload is not valid JSON (at byte 8)"),
    "run-lone-high-surrogate-caught": ({"mode": "surrogate-run-caught", "unit": 0xD800}, "Completed",
                                       "TypeError: cmd.run(graph, input): graph is not well-formed Unicode text "
                                       "(a lone surrogate)"),
    "run-lone-low-surrogate-caught": ({"mode": "surrogate-run-caught", "unit": 0xDFFF}, "Completed",
                                      "TypeError: cmd.run(graph, input): graph is not well-formed Unicode text "
                                      "(a lone surrogate)"),
    "compile-lone-surrogate-caught": ({"mode": "surrogate-compile-caught", "unit": 0xDBFF}, "Completed",
                                      "TypeError: cmd.compile(text): text is not well-formed Unicode text "
                                      "(a lone surrogate)"),
}


@pytest.mark.parametrize("mode", sorted(BOUNDED))
def test_values_handed_to_the_host_are_read_within_the_bound(mode):
    given, status, text = BOUNDED[mode]
    out = child(f"""
        r = host.run(version, {given!r}, budget(wall_time_ms=20000))
        out = outcome(r)
        out["output"] = r.output
    """)
    assert out["status"] == status, out
    if status == "Failed":
        assert text in out["message"], out
    elif text is not None:
        assert out["output"] == text, out


def test_wrong_shapes_name_the_call_line():
    out = child("""
        out = outcome(host.run(version, {"mode": "child-two-args"}, zk.ProgramRunBudget()))
        line = next(i for i, l in enumerate(SOURCE.splitlines(), 1) if '"child-two-args"' in l)
        out["at"] = f"{line}:{SOURCE.splitlines()[line - 1].index('child(') + 1}"
    """)
    # The place of the call in the program, as line:column.
    assert out["message"].endswith(" at " + out["at"]), out


def test_a_huge_trace_is_bounded():
    # The same work at a tenth of the size, first: past the trace's 10,000
    # entries each operation costs what it did before (a trace kept whole, or
    # copied per entry, would grow faster than the operations). Under a
    # sanitizer, where each operation is a graph run several times slower,
    # just past the bound.
    n = 10200 if SANITIZED else 12000
    out = child(f"""
        start = time.monotonic()
        small = outcome(host.run(version, {{"mode": "many-ops", "n": {n // 10}}}, zk.ProgramRunBudget()))
        small_seconds = time.monotonic() - start
        start = time.monotonic()
        out = outcome(host.run(version, {{"mode": "many-ops", "n": {n}}}, zk.ProgramRunBudget()))
        out.update(seconds=time.monotonic() - start, small=small, small_seconds=small_seconds)
    """, timeout=1800)
    assert out["small"]["status"] == "Completed" and out["small"]["trace"] == n // 10, out
    assert out["status"] == "Completed" and out["trace"] == 10001, out
    assert out["last"] == f"... {n - 10000} more operations", out
    assert out["seconds"] < 30 * out["small_seconds"], out


def test_nested_children_stay_within_the_run_memory_bound():
    out = child("""
        start = time.monotonic()
        out = outcome(host.run(version, {"mode": "nested-children", "depth": 0}, budget(wall_time_ms=30000)))
        out["seconds"] = time.monotonic() - start
    """)
    assert out["status"] == "Failed" and out["code"] == "program_error", out
    # The sanitizer's shadow memory and quarantine make its resident set no
    # measure of the run's.
    if SLOW == 1:
        assert out["max_rss_mib"] < 400, out


def test_parallel_runs_on_a_bounded_pool():
    # 10,000 items (a tenth under a sanitizer: as many threads meet on the
    # pool, for a tenth of the instrumented runs).
    n = 1000 if SANITIZED else 10000
    out = child(f"""
        host.run(version, {{"mode": "parallel", "n": 1}}, budget(wall_time_ms=60000))  # the engine's own threads
        time.sleep(0.05)
        before = max(threads_seen)
        start = time.monotonic()
        r = host.run(version, {{"mode": "parallel", "n": {n}}}, budget(wall_time_ms=60000))
        out = outcome(r)
        out.update(seconds=time.monotonic() - start, before=before, peak=r.usage.peak_concurrency)
    """, paced=True)
    assert out["status"] == "Completed" and out["count"] == n + 1, out
    # At most the pool's 8 threads come on top of the host's and the engine's.
    assert out["peak"] <= 8 and out["max_threads"] <= out["before"] + 8, {k: out[k] for k in ("peak", "max_threads", "before", "max_gap", "seconds")}
    assert within(out["max_gap"], out, 1.0), out


def test_the_manifest_documents_what_the_runtime_takes():
    import zelmarik_engine as zk

    signatures = {c["name"]: c["signature"] for c in zk.javascript_authoring_capability_manifest()["commands"]}
    assert signatures == {
        "cmd.run": "run(graph, input = {})",
        "cmd.ask": "ask(payload = null)",
        "cmd.parallel": "parallel([[graph, input], ...])",
        "cmd.child": "child(input = null)",
        "cmd.compile": "compile(text)",
    }
