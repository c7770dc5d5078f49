"""Awaitable runs against asyncio.to_thread(run), in the same process and run.

1. Per run, a 5-node chain of trivial Python nodes, awaited one after another:
   `await engine.run_async(cfg)` against `await asyncio.to_thread(engine.run,
   cfg)`. Goal: at most 1.0x.
2. Per run, 200 concurrent run_async() of the same chain (asyncio.gather)
   against 200 concurrent to_thread(run). Goal: at most 1.0x.

Each figure is µs per run, best and median of ROUNDS rounds.
"""

import asyncio
import statistics
import time

import zelmarik as zk

ROUNDS = 7
SEQUENTIAL = 300
CONCURRENT = 200


class Step(zk.GraphNode):
    def run(self, input):
        return zk.ChannelWrite("count", input.state.get("count") + 1)


zk.NodeFactory.register_type("bench_async_step", lambda name, config, ctx: Step(name))


def chain(n):
    names = [f"n{i}" for i in range(n)]
    edges = [{"from": "__start__", "to": names[0]}]
    edges += [{"from": a, "to": b} for a, b in zip(names, names[1:])]
    edges.append({"from": names[-1], "to": "__end__"})
    return {"schema_version": 1, "name": "bench", "channels": {"count": {"default": 0}},
            "nodes": [{"name": n, "type": "bench_async_step"} for n in names], "edges": edges}


def rounds(fn, runs):
    """µs per run of each round: (best, median)."""
    times = []
    for _ in range(ROUNDS):
        times.append(fn() / runs * 1e6)
    return min(times), statistics.median(times)


def row(label, engine_fn, base_fn, runs, goal):
    # Alternate so that both see the same machine state.
    e, b = [], []
    for _ in range(ROUNDS):
        e.append(engine_fn() / runs * 1e6)
        b.append(base_fn() / runs * 1e6)
    eb, em = min(e), statistics.median(e)
    bb, bm = min(b), statistics.median(b)
    print(label)
    print(f"  engine   best {eb:8.1f} µs  median {em:8.1f} µs")
    print(f"  baseline best {bb:8.1f} µs  median {bm:8.1f} µs")
    print(f"  ratio best {eb / bb:.2f}x  median {em / bm:.2f}x (goal <= {goal})")


def main():
    engine = zk.GraphEngine.compile(chain(5), zk.NodeContext())
    cfg = zk.RunConfig()
    assert engine.run(cfg).output["count"] == 5

    def timed(coro_fn):
        def go():
            async def body():
                await coro_fn()  # warm the loop's executor and the runtime
                t0 = time.perf_counter()
                await coro_fn()
                return time.perf_counter() - t0
            return asyncio.run(body())
        return go

    async def seq_async():
        for _ in range(SEQUENTIAL):
            r = await engine.run_async(cfg)
        assert r.output["count"] == 5

    async def seq_thread():
        for _ in range(SEQUENTIAL):
            r = await asyncio.to_thread(engine.run, cfg)
        assert r.output["count"] == 5

    async def many_async():
        rs = await asyncio.gather(*(engine.run_async(cfg) for _ in range(CONCURRENT)))
        assert all(r.output["count"] == 5 for r in rs)

    async def many_thread():
        rs = await asyncio.gather(*(asyncio.to_thread(engine.run, cfg) for _ in range(CONCURRENT)))
        assert all(r.output["count"] == 5 for r in rs)

    row("per run, 5-node chain, sequential await run_async (baseline: await asyncio.to_thread(run))",
        timed(seq_async), timed(seq_thread), SEQUENTIAL, "1.0")
    row(f"per run, {CONCURRENT} concurrent run_async of a 5-node chain (baseline: {CONCURRENT} concurrent to_thread(run))",
        timed(many_async), timed(many_thread), CONCURRENT, "1.0")


if __name__ == "__main__":
    main()
