"""Program compilation, side by side in one run.

Compiling a 50-node JavaScript program (one graph, a node per step declared
in a loop, a chain of edges) against compiling the same graph definition,
written as a dict, with GraphEngine.compile: the program compiler's own cost
is the sandbox start, the evaluation, the checks against the snapshot and
sealing the bundle.

Then compile time per node for chains of 100 to 20,000 nodes, beside the
same per-node figure of GraphEngine.compile of the sealed definition
measured in the same run: a compile is linear in what it declares, so both
columns stay flat.
"""

import time

import zelmarik as zk

NODES = 50
REPEAT = 50


class Noop(zk.GraphNode):
    def run(self, input):
        return None


zk.NodeFactory.register_type("bench_prog_node", lambda name, config, ctx: Noop(name))

SOURCE = f"""
const g = graph("chain").channel("count", {{ default: 0 }});
const names = Array.from({{ length: {NODES} }}, (_, i) => `n${{i}}`);
names.forEach((name, i) => g.node(name, "bench_prog_node", {{ index: i, label: `step ${{i}}` }}));
g.edge(START, names[0]);
for (let i = 1; i < names.length; i++) g.edge(names[i - 1], names[i]);
g.edge(names[names.length - 1], END);
entry((input, cmd) => cmd.run("chain", input));
"""


def best(fn):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times), sorted(times)[len(times) // 2]


def main():
    snapshot = zk.ProgramRegistryBuilder().add_registered_node("bench_prog_node", "1.0.0", "sha256:0").build()
    compiler = zk.ProgramCompiler(snapshot)
    source = zk.ProgramSource.from_javascript("bench", SOURCE)
    bundle = compiler.compile(source)
    definition = bundle.sealed_core_definitions[0]["definition"]
    assert len(definition["nodes"]) == NODES

    prog_best, prog_median = best(lambda: compiler.compile(source))
    graph_best, graph_median = best(lambda: zk.GraphEngine.compile(definition, zk.NodeContext()))
    text = bundle.serialize_canonical()
    parse_best, parse_median = best(lambda: zk.ProgramBundle.parse(text))
    print(f"program compile, {NODES} nodes:  best {prog_best * 1e3:7.2f} ms  median {prog_median * 1e3:7.2f} ms")
    print(f"GraphEngine.compile, same graph: best {graph_best * 1e3:7.2f} ms  median {graph_median * 1e3:7.2f} ms")
    print(f"ProgramBundle.parse ({len(text)} bytes): best {parse_best * 1e3:7.2f} ms  median {parse_median * 1e3:7.2f} ms")
    per_node(compiler)


CHAIN = """
const g = graph("chain").channel("x");
for (let i = 0; i < {n}; i++) g.node("n" + i, "bench_prog_node").edge(i ? "n" + (i - 1) : START, "n" + i);
"""


def per_node(compiler):
    print("nodes   program compile   per node   GraphEngine.compile   per node")
    for n in (100, 1000, 2000, 5000, 10000, 20000):
        source = zk.ProgramSource.from_javascript("bench-chain", CHAIN.format(n=n))
        definition = compiler.compile(source).sealed_core_definitions[0]["definition"]
        repeat = max(2, 2000 // n)
        prog = min(timed(lambda: compiler.compile(source)) for _ in range(repeat))
        graph = min(timed(lambda: zk.GraphEngine.compile(definition, zk.NodeContext())) for _ in range(repeat))
        print(f"{n:6d}   {prog * 1e3:10.1f} ms   {prog / n * 1e6:6.1f} us   {graph * 1e3:14.1f} ms   "
              f"{graph / n * 1e6:6.1f} us")


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


if __name__ == "__main__":
    main()
