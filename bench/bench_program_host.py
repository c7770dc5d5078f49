"""The program layer's cost, side by side in one run.

A program whose entry issues 10 operations (each runs a two-node core graph
of trivial Python nodes) on a LocalProgramHost, against running the same
graph 10 times directly on GraphEngine. The difference divided by 10 is what
the program layer adds per operation: the sandbox start and evaluation, the
journal, budgets and the scheduler hand-off.
"""

import time

import zelmarik as zk

OPS = 10
REPEAT = 30


class Step(zk.GraphNode):
    def run(self, input):
        return zk.ChannelWrite("count", (input.state.get("count") or 0) + 1)


zk.NodeFactory.register_type("bench_host_step", lambda name, config, ctx: Step(name))

SOURCE = f"""
graph("pair").node("a", "bench_host_step").node("b", "bench_host_step")
  .edge(START, "a").edge("a", "b").edge("b", END);
entry((input, cmd) => {{
  let total = 0;
  for (let i = 0; i < {OPS}; i++) total += cmd.run("pair", {{ count: 0 }}).count;
  return total;
}});
"""


def best(fn):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times), sorted(times)[len(times) // 2]


def main():
    snapshot = zk.ProgramRegistryBuilder().add_registered_node("bench_host_step", "1.0.0", "sha256:0").build()
    host = zk.LocalProgramHost(snapshot, "bench", zk.ProgramRunBudget())
    version = host.compile_admit(zk.ProgramSource.from_javascript("bench", SOURCE), zk.ProgramRunBudget())
    result = host.run(version, {}, zk.ProgramRunBudget())
    assert result.status == zk.ProgramTerminalStatus.Completed and result.output == 2 * OPS, result.failure

    bundle = host.compile(zk.ProgramSource.from_javascript("bench", SOURCE), zk.ProgramRunBudget())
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


if __name__ == "__main__":
    main()
