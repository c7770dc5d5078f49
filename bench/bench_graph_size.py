"""Cost of graph size, side by side in one run.

1. Compile: chains of 1,000 and 10,000 trivial nodes. Each is printed beside
   a baseline measured in the same run, a deep copy of the same definition
   (one linear pass over the same data), and the per-node cost at 10,000 is
   given as a ratio of the per-node cost at 1,000 (linear: about 1).
2. Per-step cost: the same 10-step chain run inside a graph of 10 nodes and
   inside one of 800 (the other 790 never run). Goal: within noise.
3. Barrier: N source nodes started at once from __start__, joined by a
   barrier into one node, against the same fan-out joined by plain edges.
   Goal: the barrier costs what its sources cost, not their square.

Sizes can be lowered for an old build (whose compile is cubic) with
BENCH_GRAPH_SIZES="1000,2000" (compile chain sizes) and BENCH_BARRIER=2000.
"""

import copy
import os
import time

import zelmarik as zk

REPEAT = 3


class Step(zk.GraphNode):
    def run(self, input):
        return zk.ChannelWrite("count", input.state.get("count") + 1)


class Noop(zk.GraphNode):
    def run(self, input):
        return []


zk.NodeFactory.register_type("size_step", lambda name, config, ctx: Step(name))
zk.NodeFactory.register_type("size_noop", lambda name, config, ctx: Noop(name))


def chain(n, extra=0, kind="size_step"):
    names = [f"s{i}" for i in range(n)]
    edges = [{"from": "__start__", "to": names[0]}]
    edges += [{"from": a, "to": b} for a, b in zip(names, names[1:])]
    edges.append({"from": names[-1], "to": "__end__"})
    nodes = [{"name": x, "type": kind} for x in names]
    # Nodes that never run: an island of their own, ending at __end__.
    island = [f"x{i}" for i in range(extra)]
    nodes += [{"name": x, "type": kind} for x in island]
    edges += [{"from": a, "to": b} for a, b in zip(island, island[1:])]
    if island:
        edges.append({"from": island[-1], "to": "__end__"})
    return {"schema_version": 1, "name": "chain", "channels": {"count": {"default": 0}},
            "nodes": nodes, "edges": edges}


def fan(n, barrier):
    names = [f"s{i}" for i in range(n)]
    nodes = [{"name": x, "type": "size_noop"} for x in names] + [{"name": "join", "type": "size_noop"}]
    edges = [{"from": "__start__", "to": x} for x in names]
    if barrier:
        edges.append({"type": "barrier", "from": names, "to": "join", "name": "all"})
    else:
        edges += [{"from": x, "to": "join"} for x in names]
    edges.append({"from": "join", "to": "__end__"})
    return {"schema_version": 1, "name": "fan", "nodes": nodes, "edges": edges}


def best(fn, repeat=REPEAT):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def compile_rows():
    sizes = [int(s) for s in os.environ.get("BENCH_GRAPH_SIZES", "1000,10000").split(",")]
    print("compile of a chain")
    per_node = {}
    for n in sizes:
        d = chain(n)
        t = best(lambda: zk.GraphEngine.compile(d, zk.NodeContext()), repeat=1 if n > 20000 else REPEAT)
        base = best(lambda: copy.deepcopy(d))
        per_node[n] = t / n
        print(f"  {n:6d} nodes  compile {t * 1e3:9.1f} ms ({t / n * 1e6:7.2f} us/node)   "
              f"deepcopy baseline {base * 1e3:8.1f} ms   ratio {t / base:6.1f}x")
    if len(sizes) >= 2:
        lo, hi = sizes[0], sizes[-1]
        print(f"  per-node cost at {hi} / at {lo}: {per_node[hi] / per_node[lo]:.2f} (linear: about 1)")


def step_rows():
    steps = 10
    small = zk.GraphEngine.compile(chain(steps), zk.NodeContext())
    big = zk.GraphEngine.compile(chain(steps, extra=790), zk.NodeContext())
    cfg = zk.RunConfig(max_steps=steps + 1)
    assert small.run(cfg).output["count"] == steps and big.run(cfg).output["count"] == steps
    runs = 200

    def many(engine):
        for _ in range(runs):
            engine.run(cfg)

    t_small = best(lambda: many(small))
    t_big = best(lambda: many(big))
    print(f"per-step cost, {steps} steps x {runs} runs")
    print(f"  graph of  10 nodes {t_small / (runs * steps) * 1e6:7.2f} us/step")
    print(f"  graph of 800 nodes {t_big / (runs * steps) * 1e6:7.2f} us/step   ratio {t_big / t_small:.2f} (goal: ~1)")


def barrier_rows():
    n = int(os.environ.get("BENCH_BARRIER", "10000"))
    plain = zk.GraphEngine.compile(fan(n, barrier=False), zk.NodeContext())
    joined = zk.GraphEngine.compile(fan(n, barrier=True), zk.NodeContext())
    cfg = zk.RunConfig(max_steps=5)
    assert plain.run(cfg).execution_trace[-1] == "join"
    assert joined.run(cfg).execution_trace[-1] == "join"
    t_plain = best(lambda: plain.run(cfg), repeat=1)
    t_barrier = best(lambda: joined.run(cfg), repeat=1)
    print(f"fan-out of {n} sources into one node")
    print(f"  plain edges {t_plain * 1e3:9.1f} ms")
    print(f"  barrier     {t_barrier * 1e3:9.1f} ms   ratio {t_barrier / t_plain:.2f} (goal: ~1)")


def main():
    compile_rows()
    step_rows()
    barrier_rows()


if __name__ == "__main__":
    main()
