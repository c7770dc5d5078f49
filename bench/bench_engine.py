"""Engine overhead, side by side in one run.

1. A chain of 1,000 trivial Python nodes against a plain Python loop that
   applies the same writes to a dict: the difference per step is the engine's
   overhead. Goal: under 20 us per step.
2. A fan-out of 8 Python nodes that each sleep 50 ms (time.sleep releases the
   interpreter lock) with 8 workers against 1 worker. Goal: at least 6x faster.
"""

import time

import zelmarik as zk

STEPS = 1000
REPEAT = 5


class Step(zk.GraphNode):
    def run(self, input):
        return zk.ChannelWrite("count", input.state.get("count") + 1)


class Fan(zk.GraphNode):
    def run(self, input):
        return [zk.Send("sleep", {"i": i}) for i in range(8)]


class Sleep(zk.GraphNode):
    def run(self, input):
        time.sleep(0.05)
        return zk.ChannelWrite("done", [input.state.get("i")])


zk.NodeFactory.register_type("bench_step", lambda name, config, ctx: Step(name))
zk.NodeFactory.register_type("bench_fan", lambda name, config, ctx: Fan(name))
zk.NodeFactory.register_type("bench_sleep", lambda name, config, ctx: Sleep(name))


def chain_definition(n):
    names = [f"s{i}" for i in range(n)]
    edges = [{"from": "__start__", "to": names[0]}]
    edges += [{"from": a, "to": b} for a, b in zip(names, names[1:])]
    edges.append({"from": names[-1], "to": "__end__"})
    return {"schema_version": 1, "name": "chain", "channels": {"count": {"default": 0}},
            "nodes": [{"name": n, "type": "bench_step"} for n in names], "edges": edges}


def plain_loop(n):
    """What the chain does, without the engine: the same node objects, the
    same writes, applied to a dict."""
    state = {"count": 0}

    class State:
        def get(self, key):
            return state.get(key)

    class Input:
        pass

    nodes = [Step(f"s{i}") for i in range(n)]
    inp = Input()
    inp.state = State()
    for node in nodes:
        w = node.run(inp)
        state[w.channel] = w.value
    return state


def best(fn):
    times = []
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    engine = zk.GraphEngine.compile(chain_definition(STEPS), zk.NodeContext())
    cfg = zk.RunConfig(max_steps=STEPS + 1)
    assert engine.run(cfg).output["count"] == STEPS
    assert plain_loop(STEPS)["count"] == STEPS
    t_engine = best(lambda: engine.run(cfg))
    t_plain = best(lambda: plain_loop(STEPS))
    per_step = (t_engine - t_plain) / STEPS * 1e6
    print(f"chain of {STEPS} Python nodes")
    print(f"  engine        {t_engine * 1e3:8.2f} ms  ({t_engine / STEPS * 1e6:6.2f} us/step)")
    print(f"  plain loop    {t_plain * 1e3:8.2f} ms  ({t_plain / STEPS * 1e6:6.2f} us/step)")
    print(f"  ratio {t_engine / t_plain:5.1f}x, engine overhead {per_step:.2f} us/step (goal < 20)")

    fan = {"schema_version": 1, "name": "fan", "channels": {"done": {"reducer": "append", "default": []}},
           "nodes": [{"name": "fan", "type": "bench_fan", "targets": ["sleep"]},
                     {"name": "sleep", "type": "bench_sleep"}],
           "edges": [{"from": "__start__", "to": "fan"}]}
    timings = {}
    for workers in (1, 8):
        e = zk.GraphEngine.compile(fan, zk.NodeContext())
        e.set_worker_count(workers)
        assert len(e.run(zk.RunConfig()).output["done"]) == 8
        timings[workers] = best(lambda: e.run(zk.RunConfig()))
    speedup = timings[1] / timings[8]
    print("fan-out of 8 nodes sleeping 50 ms")
    print(f"  1 worker      {timings[1] * 1e3:8.1f} ms")
    print(f"  8 workers     {timings[8] * 1e3:8.1f} ms")
    print(f"  speed-up {speedup:.1f}x (goal >= 6)")


if __name__ == "__main__":
    main()
