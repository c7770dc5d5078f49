"""The node cache: scopes, replay, bound and eviction, counters, streaming
bypass."""

import threading

import pytest

import zelmarik_engine as zk
from engine_helpers import chain, compile_graph, graph, in_threads, node_type, write

KEYS = ["size", "hits", "misses", "evictions", "max_entries"]


def stats(engine):
    s = engine.node_cache_stats()
    return tuple(s[k] for k in KEYS)


class Counted:
    """A pure node body: doubles channel 'x' into 'y', counting its calls."""

    def __init__(self):
        self.calls = 0
        self.lock = threading.Lock()

    def __call__(self, node, input):
        with self.lock:
            self.calls += 1
        return write("y", (input.state.get("x") or 0) * 2)


def cached_chain(scope=None, body=None):
    body = body or Counted()
    engine = compile_graph(chain(node_type(body)))
    if scope is None:
        engine.set_node_cache_enabled("n0", True)
    else:
        engine.set_node_cache_enabled("n0", True, scope)
    return engine, body


def run_x(engine, x):
    return engine.run(zk.RunConfig(input={"x": x})).output["y"]


def test_fresh_engine_statistics():
    engine = compile_graph(chain(node_type(Counted())))
    s = engine.node_cache_stats()
    assert list(s) == KEYS and all(type(v) is int and v == 0 for v in s.values())
    assert s is not engine.node_cache_stats()


def test_caching_is_off_until_enabled():
    body = Counted()
    engine = compile_graph(chain(node_type(body)))
    for _ in range(2):
        assert run_x(engine, 3) == 6
    assert body.calls == 2 and stats(engine) == (0, 0, 0, 0, 0)


def test_reusable_node_runs_once_for_two_identical_runs():
    engine, body = cached_chain(zk.CacheScope.Reusable)
    assert run_x(engine, 3) == 6
    assert run_x(engine, 3) == 6
    assert body.calls == 1
    assert stats(engine) == (1, 1, 1, 0, 0)
    # Another input is another entry.
    assert run_x(engine, 4) == 8
    assert body.calls == 2 and stats(engine) == (2, 1, 2, 0, 0)


def test_execution_scope_is_the_default_and_never_crosses_runs():
    engine, body = cached_chain()
    assert run_x(engine, 3) == 6 and run_x(engine, 3) == 6
    assert body.calls == 2
    # Each run missed; its entries went with it.
    assert stats(engine) == (0, 0, 2, 0, 0)


@pytest.mark.parametrize("workers", [1, 4])
def test_execution_scope_hits_within_one_run(workers):
    """Identical Sends: on one thread the first result serves the others; on
    a pool they may run at once, and each still gets the same result."""
    body = Counted()

    def fan(node, input):
        return [zk.Send("work", {"x": 5}) for _ in range(4)]

    def work(node, input):
        body(node, input)
        return write("ys", [input.state.get("x") * 2])

    engine = compile_graph(graph({"fan": node_type(fan), "work": node_type(work)}, [("__start__", "fan")],
                                 {"ys": {"reducer": "append", "default": []}}))
    engine.set_worker_count(workers)
    engine.set_node_cache_enabled("work", True, zk.CacheScope.Execution)
    assert engine.run(zk.RunConfig()).output["ys"] == [10, 10, 10, 10]
    size, hits, misses, evictions, bound = stats(engine)
    assert hits + misses == 4 and body.calls == misses and size == 0
    if workers == 1:
        assert (hits, misses) == (3, 1)


def test_a_hit_replays_writes_sends_and_command():
    calls = []

    def router(node, input):
        calls.append(1)
        return [zk.Command("b", [zk.ChannelWrite("log", ["routed"])]), zk.Send("c", {"n": 1}),
                zk.ChannelWrite("log", ["router"])]

    log = node_type(lambda n, i: write("log", [n.get_name()]))
    engine = compile_graph(graph({"a": node_type(router), "b": log, "c": log}, [("__start__", "a")],
                                 {"log": {"reducer": "append", "default": []}}))
    engine.set_node_cache_enabled("a", True, zk.CacheScope.Reusable)
    first = engine.run(zk.RunConfig())
    second = engine.run(zk.RunConfig())
    assert calls == [1]
    assert first.output == second.output
    assert first.execution_trace == second.execution_trace == ["a", "b", "c"]
    assert sorted(second.output["log"]) == sorted(["router", "routed", "b", "c"])


def test_failures_and_interrupts_are_not_cached():
    outcomes = iter([KeyError("once"), zk.NodeInterrupt("ask"), None, None])

    def body(node, input):
        o = next(outcomes)
        if o is not None:
            raise o
        return write("y", 1)

    engine = compile_graph(chain(node_type(body)))
    engine.set_node_cache_enabled("n0", True, zk.CacheScope.Reusable)
    with pytest.raises(KeyError):
        engine.run(zk.RunConfig())
    assert engine.run(zk.RunConfig()).interrupted
    assert engine.node_cache_stats()["size"] == 0
    engine.run(zk.RunConfig())
    engine.run(zk.RunConfig())
    assert stats(engine)[:3] == (1, 1, 3)


def test_clear_drops_entries_and_keeps_settings_and_counters():
    engine, body = cached_chain(zk.CacheScope.Reusable)
    run_x(engine, 1)
    run_x(engine, 1)
    assert engine.clear_node_cache() is None
    assert stats(engine) == (0, 1, 1, 0, 0)
    run_x(engine, 1)
    run_x(engine, 1)
    assert body.calls == 2 and stats(engine) == (1, 2, 2, 0, 0)


def test_bound_of_one_evicts_the_older_entry():
    engine, body = cached_chain(zk.CacheScope.Reusable)
    engine.set_node_cache_max_entries(1)
    run_x(engine, 1)
    run_x(engine, 2)
    assert stats(engine) == (1, 0, 2, 1, 1)
    run_x(engine, 2)  # still there
    run_x(engine, 1)  # evicted: runs again, evicting 2
    assert body.calls == 3 and stats(engine) == (1, 1, 3, 2, 1)


def test_lowering_the_bound_evicts_least_recently_used_at_once():
    engine, body = cached_chain(zk.CacheScope.Reusable)
    for x in (1, 2, 3):
        run_x(engine, x)
    run_x(engine, 1)  # 1 becomes the most recently used
    assert stats(engine) == (3, 1, 3, 0, 0)
    engine.set_node_cache_max_entries(1)
    assert stats(engine) == (1, 1, 3, 2, 1)
    run_x(engine, 1)
    assert body.calls == 3
    engine.set_node_cache_max_entries(0)  # unbounded again
    for x in (2, 3, 4):
        run_x(engine, x)
    assert stats(engine) == (4, 2, 6, 2, 0)


def test_streaming_runs_bypass_the_cache():
    engine, body = cached_chain(zk.CacheScope.Reusable)
    run_x(engine, 1)
    before = stats(engine)
    events = []
    for _ in range(2):
        result = engine.run_stream(zk.RunConfig(input={"x": 1}), events.append)
        assert result.output["y"] == 2
    assert body.calls == 3 and stats(engine) == before
    assert any(e.type == zk.GraphEvent.Type.NODE_START for e in events)


def test_switching_off_drops_the_node_entries():
    engine, body = cached_chain(zk.CacheScope.Reusable)
    run_x(engine, 1)
    engine.set_node_cache_enabled("n0", False)
    assert engine.node_cache_stats()["size"] == 0
    run_x(engine, 1)
    assert body.calls == 2
    engine.set_node_cache_enabled("n0", True, zk.CacheScope.Reusable)
    run_x(engine, 1)
    run_x(engine, 1)
    assert body.calls == 3


def test_the_key_covers_every_channel_value_exactly():
    engine, body = cached_chain(zk.CacheScope.Reusable)
    inputs = [{"x": 1}, {"x": 1, "other": "a"}, {"x": 1, "other": "b"}, {"x": 1.0}, {"x": True},
              {"x": 1, "other": {"k": [1]}}, {"x": 1, "other": {"k": [1.0]}}]
    for inp in inputs:
        engine.run(zk.RunConfig(input=inp))
    assert body.calls == len(inputs)
    for inp in inputs:
        engine.run(zk.RunConfig(input=inp))
    assert body.calls == len(inputs) and engine.node_cache_stats()["hits"] == len(inputs)


def test_engine_key_functions(tk):
    body = Counted()
    engine = compile_graph(chain(node_type(body)))
    tk.enable_cache_keyed_by(engine, "n0", "x", True)
    assert run_x(engine, 2) == 4
    # Only 'x' is in the key: other channels do not matter.
    assert engine.run(zk.RunConfig(input={"x": 2, "noise": 1})).output["y"] == 4
    assert body.calls == 1 and engine.node_cache_stats()["hits"] == 1


def test_argument_errors():
    engine = compile_graph(chain(node_type(Counted())))
    with pytest.raises(ValueError, match="set_node_cache_enabled: graph 'g' has no node named 'ghost'"):
        engine.set_node_cache_enabled("ghost", True)
    for bad in (-1, 1.5, 2**64, None):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            engine.set_node_cache_max_entries(bad)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        engine.set_node_cache_enabled("n0", True, 1)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        engine.set_node_cache_enabled("n0", "yes")
    # None and numbers convert to bool.
    engine.set_node_cache_enabled("n0", None)
    engine.set_node_cache_enabled("n0", 1, scope=zk.CacheScope.Reusable)
    run_x(engine, 1)
    assert engine.node_cache_stats()["size"] == 1
    engine.set_node_cache_max_entries(2**64 - 1)
    assert engine.node_cache_stats()["max_entries"] == 2**64 - 1


@pytest.mark.asan
def test_shared_cache_under_concurrent_runs():
    body = Counted()

    def fan(node, input):
        return [zk.Send("work", {"x": i % 3}) for i in range(8)]

    def work(node, input):
        body(node, input)
        return write("ys", [input.state.get("x")])

    engine = compile_graph(graph({"fan": node_type(fan), "work": node_type(work)}, [("__start__", "fan")],
                                 {"ys": {"reducer": "append", "default": []}}))
    engine.set_worker_count(4)
    engine.set_node_cache_enabled("work", True, zk.CacheScope.Reusable)
    engine.set_node_cache_max_entries(2)

    def runs():
        for _ in range(20):
            assert sorted(engine.run(zk.RunConfig()).output["ys"]) == [0, 0, 0, 1, 1, 1, 2, 2]

    assert in_threads(runs, 4) == []
    size, hits, misses, evictions, bound = stats(engine)
    assert size <= 2 and hits + misses == 4 * 20 * 8 and bound == 2


def hit_and_sibling_engine(sibling):
    """A step of two identical cached Sends and a third task: the second Send
    is a hit."""
    body = Counted()

    def fan(node, input):
        return [zk.Send("work", {"x": 1}), zk.Send("work", {"x": 1}), zk.Send("other", {})]

    def work(node, input):
        body(node, input)
        return write("items", [input.state.get("x")])

    engine = compile_graph(graph({"fan": node_type(fan), "work": node_type(work), "other": node_type(sibling)},
                                 [("__start__", "fan")], {"items": {"reducer": "append", "default": []}}))
    engine.set_checkpoint_store(zk.InMemoryCheckpointStore())
    engine.set_node_cache_enabled("work", True)
    return engine, body


def test_a_hit_is_a_finished_task_when_a_sibling_interrupts():
    def ask(node, input):
        if input.ctx.resume_value is None:
            raise zk.NodeInterrupt("ask")
        return write("answer", input.ctx.resume_value)

    engine, body = hit_and_sibling_engine(ask)
    assert engine.run(zk.RunConfig("cache-interrupt")).interrupted
    assert body.calls == 1 and engine.node_cache_stats()["hits"] == 1
    result = engine.resume("cache-interrupt", "yes")
    assert result.output["items"] == [1, 1] and result.output["answer"] == "yes"
    assert body.calls == 1


def test_a_hit_is_recorded_when_a_sibling_fails():
    failures = []

    def fail_once(node, input):
        if not failures:
            failures.append(1)
            raise KeyError("once")
        return write("answer", "ok")

    engine, body = hit_and_sibling_engine(fail_once)
    with pytest.raises(KeyError):
        engine.run(zk.RunConfig("cache-failure"))
    assert body.calls == 1 and engine.node_cache_stats()["hits"] == 1
    step = engine.get_state_history("cache-failure")[0]
    result = engine.resume_from(zk.RunConfig("cache-failure"), step.id)
    assert result.output["items"] == [1, 1] and result.output["answer"] == "ok"
    assert body.calls == 1  # both finished Sends replayed from the step's records
