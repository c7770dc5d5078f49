"""GraphEngine.run_async and run_stream_async: results, errors, events on the
loop's thread, futures and tokens, the cancel-safe completions."""

import asyncio
import threading
import time

import pytest

import zelmarik_engine as zk
from async_helpers import chain, compile_graph, counting, graph, node_type, write

pytestmark = [pytest.mark.asan, pytest.mark.tsan]


def _inc(node, input):
    return write("x", (input.state.get("x") or 0) + 1)


INC = node_type(_inc)


def _fail(node, input):
    raise ValueError("boom")


def test_awaited_run_equals_the_synchronous_run(arun):
    engine = compile_graph(chain(INC, INC, INC))
    cfg = zk.RunConfig(input={"x": 10})
    sync = engine.run(cfg)
    result = arun(lambda: engine.run_async(cfg))
    assert isinstance(result, zk.RunResult)
    assert (result.output, result.execution_trace, result.interrupted) == (
        sync.output, sync.execution_trace, sync.interrupted) == ({"x": 13}, ["n0", "n1", "n2"], False)


@pytest.mark.parametrize("workers", [1, 4])
def test_fifty_gathered_runs_on_one_engine(arun, workers):
    def fan(node, input):
        return [zk.Send("part", {"piece": p}) for p in range(3)]

    def part(node, input):
        return write("parts", [input.state.get("piece") + input.state.get("base")])

    defn = graph({"fan": node_type(fan), "part": node_type(part), "inc": INC},
                 [("__start__", "inc"), ("inc", "fan")], {"parts": {"reducer": "append", "default": []}})
    defn["nodes"][0]["targets"] = ["part"]
    engine = compile_graph(defn)
    engine.set_worker_count(workers)

    async def go():
        cfgs = [zk.RunConfig(thread_id=f"t{i}", input={"x": i, "base": 100 * i}) for i in range(50)]
        return await asyncio.gather(*(engine.run_async(c) for c in cfgs))

    results = arun(go)
    for i, r in enumerate(results):
        assert r.output["x"] == i + 1
        assert sorted(r.output["parts"]) == [100 * i, 100 * i + 1, 100 * i + 2]


def _crowd_node(node, input):
    time.sleep(0.001)  # lets the runs of a crowd end together
    x = input.state.get("x")
    if x % 7 == 3:
        raise ValueError(f"boom {x}")
    return write("x", x * 10)


def test_crowds_on_several_loops_get_their_own_outcomes():
    """Runs that end together are handed to their loop in batches: every
    future still gets its own outcome (a result, its node's error, or stays
    cancelled), on its own loop, and nothing reaches the loops' exception
    handlers."""
    engine = compile_graph(chain(node_type(_crowd_node)))
    engine.set_worker_count(1)
    failures = []

    def crowd(base):
        async def go():
            loop = asyncio.get_running_loop()
            loop.set_exception_handler(lambda _loop, context: failures.append(context))
            futures = [engine.run_async(zk.RunConfig(input={"x": base + i})) for i in range(120)]
            for f in futures[5::11]:
                f.cancel()
            outcomes = await asyncio.gather(*futures, return_exceptions=True)
            for i, (f, out) in enumerate(zip(futures, outcomes)):
                x = base + i
                if i >= 5 and (i - 5) % 11 == 0:
                    assert f.cancelled(), i
                elif x % 7 == 3:
                    assert isinstance(out, ValueError) and str(out) == f"boom {x}", (i, out)
                else:
                    assert out.output["x"] == x * 10, (i, out)
            return len(outcomes)
        return asyncio.run(go())

    counts = []
    threads = [threading.Thread(target=lambda b=b: counts.append(crowd(b))) for b in (0, 1000, 2000)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert counts == [120, 120, 120] and failures == []


def test_a_failing_node_raises_its_own_exception(arun):
    engine = compile_graph(chain(INC, node_type(_fail)))
    with pytest.raises(ValueError, match="boom") as info:
        arun(lambda: engine.run_async(zk.RunConfig()))
    assert info.value.node_name == "n1" and info.value.attempts == 1


def test_engine_errors_reach_the_awaiting_task(arun):
    engine = compile_graph(chain(INC))
    with pytest.raises(ValueError, match="max_steps must be at least 1"):
        arun(lambda: engine.run_async(zk.RunConfig(max_steps=0)))


def test_calls_outside_a_running_loop_raise_and_start_nothing():
    engine = compile_graph(chain(INC))
    with pytest.raises(RuntimeError, match="no running event loop"):
        engine.run_async(zk.RunConfig())
    with pytest.raises(RuntimeError, match="no running event loop"):
        engine.run_stream_async(zk.RunConfig(), print)


def test_argument_errors(arun):
    engine = compile_graph(chain(INC))

    async def go():
        with pytest.raises(TypeError):
            engine.run_async(None)
        with pytest.raises(TypeError):
            engine.run_async({"input": {}})
        with pytest.raises(TypeError):
            engine.run_stream_async(zk.RunConfig(), None)
        with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'object'>"):
            zk.GraphEngine.run_async(object(), zk.RunConfig())

    arun(go)


def test_the_caller_config_is_not_changed(arun):
    engine = compile_graph(chain(INC))
    seen = []
    engine_seen = compile_graph(chain(node_type(lambda n, i: seen.append(i.ctx.cancel_token))))
    cfg = zk.RunConfig()

    async def go():
        await engine.run_async(cfg)
        await engine_seen.run_async(cfg)

    arun(go)
    assert cfg.cancel_token is None
    # The run got a token of its own all the same.
    assert isinstance(seen[0], zk.CancelToken) and not seen[0].is_cancelled()


def test_stream_events_arrive_on_the_loop_thread_before_the_result(arun):
    engine = compile_graph(chain(INC, INC))
    expected = []
    engine.run_stream(zk.RunConfig(), lambda e: expected.append((e.type, e.node_name)))

    async def go():
        loop_thread = threading.get_ident()
        seen, done = [], []

        def callback(event):
            seen.append((event.type, event.node_name, threading.get_ident(), bool(done)))

        future = engine.run_stream_async(zk.RunConfig(), callback)
        future.add_done_callback(lambda f: done.append(True))
        result = await future
        return loop_thread, seen, result

    loop_thread, seen, result = arun(go)
    assert result.output == {"x": 2}
    assert [(t, n) for t, n, _, _ in seen] == expected and len(expected) > 4
    assert {thread for _, _, thread, _ in seen} == {loop_thread}
    assert not any(after for _, _, _, after in seen)


def test_stream_with_a_worker_pool_delivers_every_event(arun):
    def fan(node, input):
        return [zk.Send("part", {"piece": p}) for p in range(8)]

    defn = graph({"fan": node_type(fan), "part": INC}, [("__start__", "fan")])
    defn["nodes"][0]["targets"] = ["part"]
    engine = compile_graph(defn)
    engine.set_worker_count(4)
    cfg = zk.RunConfig(stream_mode=zk.StreamMode.EVENTS)

    async def go():
        seen = []
        await engine.run_stream_async(cfg, lambda e: seen.append((e.type, e.node_name, threading.get_ident())))
        return seen, threading.get_ident()

    seen, loop_thread = arun(go)
    starts = [n for t, n, _ in seen if t == zk.GraphEvent.Type.NODE_START]
    ends = [n for t, n, _ in seen if t == zk.GraphEvent.Type.NODE_END]
    assert starts.count("part") == ends.count("part") == 8
    assert {t for _, _, t in seen} == {loop_thread}


def test_a_raising_stream_callback_does_not_stop_the_run(arun):
    engine = compile_graph(chain(INC, INC))

    async def go():
        reported = []
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: reported.append(context))
        calls = []

        def callback(event):
            calls.append(event)
            raise KeyError("callback")

        result = await engine.run_stream_async(zk.RunConfig(), callback)
        await asyncio.sleep(0)
        return result, calls, reported

    result, calls, reported = arun(go)
    assert result.output == {"x": 2}
    assert len(reported) == len(calls) > 0
    assert all(isinstance(c["exception"], KeyError) for c in reported)


def test_cancelling_the_future_cancels_the_callers_token(arun):
    started, stopped = threading.Event(), threading.Event()
    from async_helpers import polling
    calls = []
    engine = compile_graph(chain(polling(started, stopped), counting("after", calls)))
    token = zk.CancelToken()
    cfg = zk.RunConfig()
    cfg.cancel_token = token

    async def go():
        reported = []
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: reported.append(context))
        future = engine.run_async(cfg)
        await asyncio.get_running_loop().run_in_executor(None, started.wait, 10)
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future
        await asyncio.get_running_loop().run_in_executor(None, stopped.wait, 10)
        # The runtime runs one handler at a time: this run starts only after
        # the cancelled one has stopped.
        await compile_graph(chain(INC)).run_async(zk.RunConfig())
        return reported

    reported = arun(go)
    assert token.is_cancelled() and stopped.is_set()
    assert cfg.cancel_token is token
    assert calls == []  # the run stopped within its step
    assert reported == []
    # The configuration now carries a cancelled token: a new run stops at once.
    with pytest.raises(RuntimeError, match="zelmarik: run cancelled"):
        arun(lambda: engine.run_async(cfg))


def test_safe_completions_ignore_done_futures(zk):
    async def go():
        loop = asyncio.get_running_loop()
        pending, done, cancelled = loop.create_future(), loop.create_future(), loop.create_future()
        done.set_result(1)
        cancelled.cancel()
        for f in (done, cancelled):
            assert zk._safe_set_future_result(f, 2) is None
            assert zk._safe_set_future_exception(f, ValueError("x")) is None
        assert done.result() == 1 and cancelled.cancelled()
        zk._safe_set_future_result(pending, 3)
        assert pending.result() == 3
        failed = loop.create_future()
        zk._safe_set_future_exception(failed, ValueError("x"))
        with pytest.raises(ValueError):
            failed.result()
        with pytest.raises(AttributeError):
            zk._safe_set_future_result(object(), 1)

    asyncio.run(go())


def test_method_docs_and_signatures():
    doc = zk.GraphEngine.run_async.__doc__.rstrip("\n")
    assert doc.startswith("run_async(self: object, config: zelmarik_engine._zelmarik.RunConfig) -> object\n\n"
                          "Awaitable peer of run(). Use under an asyncio loop:\n\n    import asyncio\n")
    assert "\n\nCancelling the returned Future (`fut.cancel()`, asyncio task cancel, " in doc
    assert doc.endswith("so a cancelled run no longer burns LLM tokens until the upstream call finishes.")
    doc = zk.GraphEngine.run_stream_async.__doc__.rstrip("\n")
    assert doc.startswith("run_stream_async(self: object, config: zelmarik_engine._zelmarik.RunConfig, "
                          "callback: collections.abc.Callable) -> object\n\nAwaitable peer of run_stream().")
    assert doc.endswith("so a cancelled stream stops billable token generation.")
    assert zk._zelmarik._safe_set_future_result.__doc__.startswith(
        "_safe_set_future_result(future: object, value: object) -> None\n\n")
