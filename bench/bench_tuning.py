"""Engine settings made after compile, side by side in one run.

1. Worker count: four Sends to a node that sleeps 0.2 s in time.sleep (which
   releases the interpreter lock), with 1 worker, 4 workers and the automatic
   count. Expected: about four sleeps with 1 worker, about one with 4.
2. Retry back-off: a node failing four times under initial 20 ms, multiplier
   2, cap 100 ms; the waits should add up to about 20+40+80+100 = 240 ms.
3. Node cache: a run whose only node does some Python work, with the node
   uncached against a Reusable cache hit.
"""

import os
import time

import zelmarik as zk

REPEAT = 3


class Fan(zk.GraphNode):
    def run(self, input):
        return [zk.Send("sleep", {"i": i}) for i in range(4)]


class Sleep(zk.GraphNode):
    def run(self, input):
        time.sleep(0.2)
        return zk.ChannelWrite("done", [input.state.get("i")])


class Flaky(zk.GraphNode):
    calls = 0

    def run(self, input):
        Flaky.calls += 1
        if Flaky.calls % 5:
            raise KeyError("again")
        return zk.ChannelWrite("ok", True)


class Work(zk.GraphNode):
    def run(self, input):
        n = input.state.get("n")
        return zk.ChannelWrite("total", sum(i * i for i in range(n)))


zk.NodeFactory.register_type("tuning_fan", lambda name, config, ctx: Fan(name))
zk.NodeFactory.register_type("tuning_sleep", lambda name, config, ctx: Sleep(name))
zk.NodeFactory.register_type("tuning_flaky", lambda name, config, ctx: Flaky(name))
zk.NodeFactory.register_type("tuning_work", lambda name, config, ctx: Work(name))


def best(fn, repeat=REPEAT):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def single(node_type, **channels):
    return {"schema_version": 1, "name": node_type, "channels": channels,
            "nodes": [{"name": "n", "type": node_type}],
            "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}]}


def bench_workers():
    fan = {"schema_version": 1, "name": "fan", "channels": {"done": {"reducer": "append", "default": []}},
           "nodes": [{"name": "fan", "type": "tuning_fan", "targets": ["sleep"]},
                     {"name": "sleep", "type": "tuning_sleep"}],
           "edges": [{"from": "__start__", "to": "fan"}]}
    timings = {}
    for label, setup in (("1 worker", lambda e: e.set_worker_count(1)),
                         ("4 workers", lambda e: e.set_worker_count(4)),
                         (f"auto ({os.cpu_count()})", lambda e: e.set_worker_count_auto())):
        engine = zk.GraphEngine.compile(fan, zk.NodeContext())
        setup(engine)
        assert sorted(engine.run(zk.RunConfig()).output["done"]) == [0, 1, 2, 3]
        timings[label] = best(lambda: engine.run(zk.RunConfig()))
    print("four Sends to a node sleeping 0.2 s")
    for label, t in timings.items():
        print(f"  {label:12s} {t * 1e3:8.1f} ms  ({t / 0.2:4.1f} sleeps)")
    assert timings["4 workers"] < timings["1 worker"], "4 workers should beat 1"


def bench_back_off():
    engine = zk.GraphEngine.compile(single("tuning_flaky"), zk.NodeContext())
    policy = zk.RetryPolicy()
    policy.max_retries, policy.initial_delay_ms, policy.backoff_multiplier, policy.max_delay_ms = 4, 20, 2.0, 100
    engine.set_retry_policy(policy)
    t = best(lambda: engine.run(zk.RunConfig()))
    print("retry back-off, 4 retries: 20, 40, 80, capped 100 ms")
    print(f"  measured     {t * 1e3:8.1f} ms  (expected about 240)")


def bench_cache():
    definition = single("tuning_work", total={"default": 0})
    cfg = zk.RunConfig(input={"n": 20000})
    plain = zk.GraphEngine.compile(definition, zk.NodeContext())
    cached = zk.GraphEngine.compile(definition, zk.NodeContext())
    cached.set_node_cache_enabled("n", True, zk.CacheScope.Reusable)
    assert plain.run(cfg).output == cached.run(cfg).output
    runs = 200
    t_plain = best(lambda: [plain.run(cfg) for _ in range(runs)]) / runs
    t_cached = best(lambda: [cached.run(cfg) for _ in range(runs)]) / runs
    print("node cache, one node summing 20,000 squares")
    print(f"  uncached     {t_plain * 1e6:8.1f} us/run")
    print(f"  cache hit    {t_cached * 1e6:8.1f} us/run  ({t_plain / t_cached:.1f}x)")
    print(f"  stats        {cached.node_cache_stats()}")


def main():
    bench_workers()
    bench_back_off()
    bench_cache()


if __name__ == "__main__":
    main()
