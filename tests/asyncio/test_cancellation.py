"""Cooperative cancellation: cancelled futures and tokens stop runs at their
next cancellation point, in-flight model calls and retry sleeps included;
deadlines; the budget token; nested runs."""

import asyncio
import threading

import pytest

import zelmarik_engine as zk
from async_helpers import USER_TURN, chain, compile_graph, counting, graph, model_engine, node_type, polling, write

pytestmark = pytest.mark.asan


def in_thread(fn):
    """Starts fn() in a thread; returns a function that joins it (bounded) and
    returns fn's result or raises its exception."""
    box = {}

    def body():
        try:
            box["result"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the joiner
            box["error"] = e

    t = threading.Thread(target=body)
    t.start()

    def join():
        t.join(30)
        assert not t.is_alive(), "the run did not stop"
        if "error" in box:
            raise box["error"]
        return box["result"]

    return join


# --- asyncio ----------------------------------------------------------------

def test_cancelled_task_stops_the_run_within_its_step(arun):
    started, stopped = threading.Event(), threading.Event()
    calls = []
    engine = compile_graph(chain(polling(started, stopped), counting("after", calls)))
    cfg = zk.RunConfig()
    cfg.cancel_token = token = zk.CancelToken()

    async def call():
        return await engine.run_async(cfg)

    async def go():
        task = asyncio.create_task(call())
        # cancelled inside its step: once the node has begun
        assert await asyncio.get_running_loop().run_in_executor(None, started.wait, 60)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await asyncio.get_running_loop().run_in_executor(None, stopped.wait, 20)
        await compile_graph(chain(counting("other", []))).run_async(zk.RunConfig())

    arun(go)
    assert token.is_cancelled() and stopped.is_set() and calls == []


@pytest.mark.parametrize("stream", [False, True])
def test_cancelled_task_interrupts_an_in_flight_model_call(arun, hanging, stream):
    calls = []
    engine = model_engine(hanging, counting("after", calls))
    cfg = zk.RunConfig(input=USER_TURN)
    cfg.cancel_token = token = zk.CancelToken()
    events = []

    async def call():
        return await (engine.run_stream_async(cfg, events.append) if stream else engine.run_async(cfg))

    async def go():
        task = asyncio.create_task(call())
        await asyncio.get_running_loop().run_in_executor(None, hanging.received.wait, 20)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The provider gives up the connection long before its 30 s limit.
        await asyncio.get_running_loop().run_in_executor(None, hanging.closed.wait, 20)

    arun(go)
    assert token.is_cancelled() and hanging.closed.is_set() and calls == []
    if stream:
        assert [e.node_name for e in events if e.type == zk.GraphEvent.Type.NODE_START] == ["ask"]


def test_cancelling_the_callers_token_fails_the_await(arun, hanging):
    engine = model_engine(hanging, counting("after", []))
    cfg = zk.RunConfig(input=USER_TURN)
    cfg.cancel_token = token = zk.CancelToken()

    async def go():
        future = engine.run_async(cfg)
        await asyncio.get_running_loop().run_in_executor(None, hanging.received.wait, 20)
        token.cancel()
        with pytest.raises(RuntimeError, match="^zelmarik: run cancelled$"):
            await future

    arun(go)


def test_events_keep_coming_after_the_stream_future_is_cancelled(arun):
    started, stopped = threading.Event(), threading.Event()
    engine = compile_graph(chain(polling(started, stopped)))

    async def go():
        events = []
        future = engine.run_stream_async(zk.RunConfig(), events.append)
        await asyncio.get_running_loop().run_in_executor(None, started.wait, 20)
        future.cancel()
        await asyncio.get_running_loop().run_in_executor(None, stopped.wait, 20)
        await compile_graph(chain(counting("other", []))).run_async(zk.RunConfig())
        await asyncio.sleep(0)
        return events

    events = arun(go)
    kinds = [e.type for e in events]
    # NODE_START came before the cancel; the node's end is not reported, the
    # run having stopped at the check after the attempt.
    assert kinds[0] == zk.GraphEvent.Type.NODE_START and zk.GraphEvent.Type.NODE_END not in kinds


# --- synchronous runs ---------------------------------------------------------

@pytest.mark.parametrize("via", ["cancel_token", "budget_cancel_token"])
def test_synchronous_run_cancelled_from_another_thread(via):
    started, stopped = threading.Event(), threading.Event()
    calls = []
    seen = []

    def watch(node, input):
        # The node polls whichever token the caller set.
        token = input.ctx.cancel_token or input.ctx.budget_cancel_token
        seen.append(token)
        started.set()
        while not token.is_cancelled():
            if stopped.wait(0.005):
                break
        stopped.set()

    engine = compile_graph(chain(node_type(watch), counting("after", calls)))
    token = zk.CancelToken()
    cfg, md = zk.RunConfig(), zk.RunMetadata()
    if via == "cancel_token":
        cfg.cancel_token = token
    else:
        md.budget_cancel_token = token
    join = in_thread(lambda: engine.run(cfg, md))
    assert started.wait(20)
    token.cancel()
    with pytest.raises(RuntimeError, match="^zelmarik: run cancelled$"):
        join()
    assert calls == [] and len(seen) == 1 and seen[0].is_cancelled()
    # The caller's own token, or without one the run's, which the budget token's cancel reaches.
    assert (seen[0] is token) == (via == "cancel_token")


@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("stop", ["cancel", "deadline"])
def test_retry_sleeps_end_on_cancel_and_deadline(workers, stop):
    attempts = []
    failing = threading.Event()

    def fan(node, input):
        return [zk.Send("flaky", {"i": i}) for i in range(2)]

    def flaky(node, input):
        attempts.append(input.state.get("i"))
        failing.set()
        raise ValueError("try again")

    defn = graph({"fan": node_type(fan), "flaky": node_type(flaky)}, [("__start__", "fan")])
    defn["nodes"][0]["targets"] = ["flaky"]
    engine = compile_graph(defn)
    engine.set_worker_count(workers)
    policy = zk.RetryPolicy()
    policy.max_retries, policy.initial_delay_ms, policy.max_delay_ms = 3, 60_000, 60_000
    engine.set_node_retry_policy("flaky", policy)
    cfg, md = zk.RunConfig(), zk.RunMetadata()
    if stop == "deadline":
        md.set_timeout_ms(300)
    else:
        cfg.cancel_token = zk.CancelToken()
    join = in_thread(lambda: engine.run(cfg, md))
    if stop == "cancel":
        assert failing.wait(20)
        cfg.cancel_token.cancel()
    text = "zelmarik: run cancelled" if stop == "cancel" else "zelmarik: run deadline exceeded"
    with pytest.raises(RuntimeError, match=f"^{text}$"):
        join()
    # At most one attempt per task: the 60 s sleeps were cut short, and no
    # task starts once the run is cancelled.
    assert attempts and len(attempts) == len(set(attempts))


@pytest.mark.parametrize("stop", ["cancel", "budget", "deadline"])
def test_synchronous_in_flight_model_call_is_interrupted(hanging, stop):
    calls = []
    engine = model_engine(hanging, counting("after", calls))
    cfg, md = zk.RunConfig(input=USER_TURN), zk.RunMetadata()
    token = zk.CancelToken()
    if stop == "deadline":
        md.set_timeout_ms(300)
    elif stop == "budget":
        md.budget_cancel_token = token
    else:
        cfg.cancel_token = token
    join = in_thread(lambda: engine.run(cfg, md))
    assert hanging.received.wait(20)
    token.cancel()
    text = "zelmarik: run deadline exceeded" if stop == "deadline" else "zelmarik: run cancelled"
    with pytest.raises(RuntimeError, match=f"^{text}$"):
        join()
    assert hanging.closed.wait(20) and calls == []


def test_cancel_wins_over_what_the_step_did():
    """A node that fails (or interrupts) because its run was cancelled: the
    run reports the cancel, never retries, and emits no node error."""
    attempts = []

    def cancel_then_fail(node, input):
        attempts.append(1)
        input.ctx.cancel_token.cancel()
        raise ValueError("noticed the cancel")

    def cancel_then_interrupt(node, input):
        input.ctx.cancel_token.cancel()
        raise zk.NodeInterrupt("pause")

    for fn in (cancel_then_fail, cancel_then_interrupt):
        engine = compile_graph(chain(node_type(fn)))
        policy = zk.RetryPolicy()
        policy.max_retries = 3
        engine.set_retry_policy(policy)
        cfg = zk.RunConfig(stream_mode=zk.StreamMode.EVENTS)
        cfg.cancel_token = zk.CancelToken()
        events = []
        with pytest.raises(RuntimeError, match="^zelmarik: run cancelled$"):
            engine.run_stream(cfg, events.append)
        assert zk.GraphEvent.Type.ERROR not in [e.type for e in events]
        assert zk.GraphEvent.Type.INTERRUPT not in [e.type for e in events]
    assert attempts == [1]


def test_cancel_reaches_a_nested_run():
    started, stopped = threading.Event(), threading.Event()
    inner = {"schema_version": 1, "nodes": [{"name": "inner", "type": polling(started, stopped)}],
             "edges": [{"from": "__start__", "to": "inner"}]}
    calls = []
    defn = graph({"sub": "subgraph", "after": counting("after", calls)}, [("__start__", "sub"), ("sub", "after")])
    defn["nodes"][0]["config"] = {"graph": inner}
    engine = compile_graph(defn)
    cfg = zk.RunConfig()
    cfg.cancel_token = zk.CancelToken()
    join = in_thread(lambda: engine.run(cfg))
    assert started.wait(20)
    cfg.cancel_token.cancel()
    with pytest.raises(RuntimeError, match="^zelmarik: run cancelled$"):
        join()
    assert stopped.is_set() and calls == []

