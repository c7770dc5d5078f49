"""Runs at once: awaitable runs under asyncio and synchronous runs on several
threads, each beside a baseline measured in the same run.

1. 50 concurrent run_async() calls of a graph whose one Python node blocks
   20 ms (time.sleep lets the interpreter lock go) against the same 50 runs
   handed to asyncio.to_thread(engine.run, cfg). Goal: within 2x.
2. 8 threads x 200 runs of a chain of 3 trivial Python nodes on one engine
   against the same 1,600 runs on one thread. Goal: at most 1.5x.
"""

import asyncio
import threading
import time

import zelmarik as zk

REPEAT = 5
CONCURRENT = 50
THREADS, RUNS = 8, 200


class Block(zk.GraphNode):
    def run(self, input):
        time.sleep(0.02)
        return zk.ChannelWrite("done", True)


class Step(zk.GraphNode):
    def run(self, input):
        return zk.ChannelWrite("count", input.state.get("count") + 1)


zk.NodeFactory.register_type("bench_block", lambda name, config, ctx: Block(name))
zk.NodeFactory.register_type("bench_trivial", lambda name, config, ctx: Step(name))


def chain(node_type, n, channels):
    names = [f"n{i}" for i in range(n)]
    edges = [{"from": "__start__", "to": names[0]}]
    edges += [{"from": a, "to": b} for a, b in zip(names, names[1:])]
    edges.append({"from": names[-1], "to": "__end__"})
    return {"schema_version": 1, "name": "bench", "channels": channels,
            "nodes": [{"name": n, "type": node_type} for n in names], "edges": edges}


def best(fn):
    times = []
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def awaitable_runs():
    engine = zk.GraphEngine.compile(chain("bench_block", 1, {"done": {"default": False}}), zk.NodeContext())

    async def with_run_async():
        results = await asyncio.gather(*(engine.run_async(zk.RunConfig()) for _ in range(CONCURRENT)))
        assert all(r.output["done"] for r in results)

    async def with_to_thread():
        results = await asyncio.gather(*(asyncio.to_thread(engine.run, zk.RunConfig()) for _ in range(CONCURRENT)))
        assert all(r.output["done"] for r in results)

    t_async = best(lambda: asyncio.run(with_run_async()))
    t_thread = best(lambda: asyncio.run(with_to_thread()))
    print(f"{CONCURRENT} concurrent runs of a node blocking 20 ms")
    print(f"  run_async              {t_async * 1e3:8.1f} ms")
    print(f"  asyncio.to_thread(run) {t_thread * 1e3:8.1f} ms")
    print(f"  ratio {t_async / t_thread:.2f}x (goal <= 2)")


def threaded_runs():
    engine = zk.GraphEngine.compile(chain("bench_trivial", 3, {"count": {"default": 0}}), zk.NodeContext())
    cfg = zk.RunConfig()
    assert engine.run(cfg).output["count"] == 3

    def runs(n):
        for _ in range(n):
            engine.run(cfg)

    def on_threads():
        threads = [threading.Thread(target=runs, args=(RUNS,)) for _ in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    # What the same work costs in plain Python, one thread against eight: the
    # machine's own price for sharing the lock between threads.
    nodes = [Step(f"n{i}") for i in range(3)]

    class Input:
        pass

    def plain(n):
        for _ in range(n):
            state = {"count": 0}
            inp = Input()
            inp.state = state
            for node in nodes:
                w = node.run(inp)
                state[w.channel] = w.value

    def plain_on_threads():
        threads = [threading.Thread(target=plain, args=(RUNS,)) for _ in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    t_one = best(lambda: runs(THREADS * RUNS))
    t_many = best(on_threads)
    p_one = best(lambda: plain(THREADS * RUNS))
    p_many = best(plain_on_threads)
    print(f"{THREADS * RUNS} runs of 3 trivial Python nodes on one engine")
    print(f"  one thread             {t_one * 1e3:8.1f} ms   (plain Python loop {p_one * 1e3:6.1f} ms)")
    print(f"  {THREADS} threads x {RUNS}        {t_many * 1e3:8.1f} ms   (plain Python loop {p_many * 1e3:6.1f} ms)")
    print(f"  ratio {t_many / t_one:.2f}x (goal <= 1.5; plain Python loop {p_many / p_one:.2f}x)")


def main():
    awaitable_runs()
    threaded_runs()


if __name__ == "__main__":
    main()
