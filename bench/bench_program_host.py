"""The program layer's cost, side by side in one run.

1. Fixed cost of a run: a program whose entry returns at once, on a
   LocalProgramHost, against the same host's compile of that program (so the
   figure has a baseline measured in the same run). Goal: an empty run costs
   at most 0.2 ms.
2. Per-operation overhead: a program whose entry issues 10 operations (each
   runs a two-node core graph of trivial Python nodes), against running the
   same graph 10 times directly on GraphEngine. The difference divided by 10
   is what the program layer adds per operation.
3. Memory per finished run: the host's resident set after 10,000 finished
   runs (a `cmd.run` each), per run. Goal: flat (close to 0 bytes).
4. Per-operation cost against the run's length: one run issuing 1,000 and
   one issuing 100,000 operations, per operation: an empty `cmd.parallel`
   (goal <= 5 us) and a `cmd.run` of the two-node graph (goal <= 1.5x the
   same graph run directly on GraphEngine, measured beside it). Nothing a
   program does per operation may grow with the trace or the journal.
   (A run's journal counts against its memory limit, 32 MiB: 100,000
   operations keep about 16 MB, a million would pass it.)
"""

import gc
import time

import zelmarik as zk

OPS = 10
REPEAT = 30
RUNS = 10_000


class Step(zk.GraphNode):
    def run(self, input):
        return zk.ChannelWrite("count", (input.state.get("count") or 0) + 1)


zk.NodeFactory.register_type("bench_host_step", lambda name, config, ctx: Step(name))

SOURCE = f"""
graph("pair").node("a", "bench_host_step").node("b", "bench_host_step")
  .edge(START, "a").edge("a", "b").edge("b", END);
entry((input, cmd) => {{
  if (input.empty) return 0;
  if (input.parallel) {{ for (let i = 0; i < input.parallel; i++) cmd.parallel([]); return input.parallel; }}
  if (input.runs) {{ for (let i = 0; i < input.runs; i++) cmd.run("pair", {{ count: 0 }}); return input.runs; }}
  let total = 0;
  for (let i = 0; i < (input.ops ?? {OPS}); i++) total += cmd.run("pair", {{ count: 0 }}).count;
  return total;
}});
"""


def best(fn, repeat=REPEAT):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times), sorted(times)[len(times) // 2]


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def main():
    snapshot = zk.ProgramRegistryBuilder().add_registered_node("bench_host_step", "1.0.0", "sha256:0").build()
    host = zk.LocalProgramHost(snapshot, "bench", zk.ProgramRunBudget())
    source = zk.ProgramSource.from_javascript("bench", SOURCE)
    version = host.compile_admit(source, zk.ProgramRunBudget())
    result = host.run(version, {}, zk.ProgramRunBudget())
    assert result.status == zk.ProgramTerminalStatus.Completed and result.output == 2 * OPS, result.failure

    empty_best, empty_median = best(lambda: host.run(version, {"empty": True}, zk.ProgramRunBudget()), 200)
    compile_best, compile_median = best(lambda: host.compile(source, zk.ProgramRunBudget()), 50)
    print(f"empty run (fixed cost):        best {empty_best * 1e3:7.3f} ms  median {empty_median * 1e3:7.3f} ms"
          "   (goal <= 0.2 ms)")
    print(f"baseline: compile of the same: best {compile_best * 1e3:7.3f} ms  median {compile_median * 1e3:7.3f} ms")

    bundle = host.compile(source, zk.ProgramRunBudget())
    engine = zk.GraphEngine.compile(bundle.sealed_core_definitions[0]["definition"], zk.NodeContext())

    def direct():
        for _ in range(OPS):
            engine.run(zk.RunConfig(input={"count": 0}))

    prog_best, prog_median = best(lambda: host.run(version, {}, zk.ProgramRunBudget()))
    direct_best, direct_median = best(direct)
    print(f"program, {OPS} operations:       best {prog_best * 1e3:7.2f} ms  median {prog_median * 1e3:7.2f} ms")
    print(f"GraphEngine.run x {OPS} directly: best {direct_best * 1e3:7.2f} ms  median {direct_median * 1e3:7.2f} ms")
    print(f"added per operation:           best {(prog_best - direct_best) / OPS * 1e6:7.1f} us  "
          f"median {(prog_median - direct_median) / OPS * 1e6:7.1f} us")

    fresh = zk.LocalProgramHost(snapshot, "bench-rss", zk.ProgramRunBudget())
    v = fresh.compile_admit(source, zk.ProgramRunBudget())
    for _ in range(200):
        fresh.run(v, {"ops": 1}, zk.ProgramRunBudget())
    gc.collect()
    before = rss_bytes()
    for _ in range(RUNS):
        fresh.run(v, {"ops": 1}, zk.ProgramRunBudget())
    gc.collect()
    after = rss_bytes()
    print(f"RSS per finished run ({RUNS} runs, one cmd.run each): {(after - before) / RUNS:8.1f} bytes"
          f"   (baseline: host RSS before the runs {before / 2**20:.1f} MiB; goal: flat)")


    store = zk.InMemoryCheckpointStore()
    stored = zk.GraphEngine.compile(bundle.sealed_core_definitions[0]["definition"], zk.NodeContext(), store)
    per_operation(snapshot, source, engine, stored, store)


def per_operation(snapshot, source, engine, stored, store):
    host = zk.LocalProgramHost(snapshot, "bench-ops", zk.ProgramRunBudget())
    version = host.compile_admit(source, zk.ProgramRunBudget())
    host.run(version, {"parallel": 1000}, zk.ProgramRunBudget())  # warm-up
    host.run(version, {"runs": 1000}, zk.ProgramRunBudget())

    def per_op(field, n, repeat):
        times = []
        for _ in range(repeat):
            start = time.perf_counter()
            r = host.run(version, {field: n}, zk.ProgramRunBudget())
            times.append(time.perf_counter() - start)
            if r.status != zk.ProgramTerminalStatus.Completed:
                print(f"  ({field} x {n:,}: {r.status}, {r.failure and r.failure['message']})")
                return float("nan")
        return min(times) / n

    def direct(n):
        start = time.perf_counter()
        for _ in range(n):
            engine.run(zk.RunConfig(input={"count": 0}))
        return (time.perf_counter() - start) / n

    def direct_stored(n):
        # The graph checkpointed in the engine's in-memory store on a thread
        # of its own, whose checkpoints go once it has finished (a program's
        # graphs keep only their newest checkpoint, in a store of the
        # runtime's own).
        start = time.perf_counter()
        for i in range(n):
            config = zk.RunConfig(input={"count": 0})
            config.thread_id = f"bench:{i}"
            stored.run(config)
            store.delete_thread(config.thread_id)
        return (time.perf_counter() - start) / n

    for n, repeat in ((1000, 20), (100_000, 3)):
        parallel = per_op("parallel", n, repeat)
        print(f"empty cmd.parallel, {n:>9,} operations: {parallel * 1e6:7.2f} us/op   (goal <= 5 us)")
    for n, repeat in ((1000, 10), (100_000, 3)):
        base = min(direct(min(n, 20_000)) for _ in range(3))
        base_stored = min(direct_stored(min(n, 20_000)) for _ in range(3))
        run = per_op("runs", n, repeat)
        print(f"cmd.run,            {n:>9,} operations: {run * 1e6:7.2f} us/op   "
              f"baseline GraphEngine.run {base * 1e6:6.2f} us: {run / base:4.2f}x (goal <= 1.5x); "
              f"checkpointed as a program runs it {base_stored * 1e6:6.2f} us: {run / base_stored:4.2f}x")
        gc.collect()


if __name__ == "__main__":
    main()
