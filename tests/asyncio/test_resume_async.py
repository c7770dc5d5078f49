"""resume_async, and the checkpoint that a cancelled run leaves behind."""

import asyncio
import threading
import time

import pytest

import zelmarik_engine as zk
from async_helpers import graph, node_type, write
from resume_helpers import STORE_KINDS, ask_graph, compile_with, make_store, new_thread, resume_once_let_go

pytestmark = pytest.mark.asan
Phase = zk.CheckpointPhase


@pytest.fixture(params=STORE_KINDS)
def store(request):
    return make_store(request.param)


def test_resume_async_finishes_an_interrupted_run(arun, store):
    definition, calls = ask_graph()
    engine = compile_with(definition, store)
    thread = new_thread()

    async def go():
        paused = await engine.run_async(zk.RunConfig(thread))
        done = await engine.resume_async(thread, "yes")
        return paused, done

    paused, done = arun(go)
    assert paused.interrupted and paused.interrupt_node == "ask"
    assert not done.interrupted and done.output == {"answer": "yes", "prepared": 1, "finished": 1}
    assert calls == {"prep": ["prep"], "ask": [None, "yes"], "done": ["done"]}
    assert engine.get_state_history(thread)[0].interrupt_phase == Phase.Completed


def test_resume_async_errors(arun):
    definition, _ = ask_graph()
    engine = compile_with(definition, zk.InMemoryCheckpointStore())

    async def go():
        with pytest.raises(RuntimeError, match="has no checkpoint to resume"):
            await engine.resume_async(new_thread(), "x")
        with pytest.raises(TypeError):
            engine.resume_async(5)
        deep = []
        for _ in range(10_000):
            deep = [deep]
        with pytest.raises(ValueError, match="conversion depth limit"):
            engine.resume_async("t", deep)  # not convertible: nothing is spawned

    arun(go)
    with pytest.raises(RuntimeError, match="no running event loop"):
        engine.resume_async("t")


def test_resume_async_doc():
    doc = zk.GraphEngine.resume_async.__doc__
    assert doc.startswith("resume_async(self: object, thread_id: str, resume_value: object = None) -> object\n\n"
                          "Awaitable peer of resume(). Restart an interrupted run from the most recent checkpoint")


def _waiting_for_cancel(calls, started):
    """A node that interrupts on the first run and, resumed with "wait",
    waits (up to 10 s) for its run to be cancelled."""
    def wait(node, input):
        calls.append(input.ctx.resume_value)
        if input.ctx.resume_value is None:
            raise zk.NodeInterrupt("approve?")
        if input.ctx.resume_value != "wait":
            return write("answer", input.ctx.resume_value)
        started.set()
        token = input.ctx.cancel_token
        for _ in range(2000):
            if token.is_cancelled():
                return None
            threading.Event().wait(0.005)
        return write("answer", "finished anyway")
    return node_type(wait)


def test_cancelling_resume_async_cancels_the_resumed_run(arun, store):
    calls, after, started = [], [], threading.Event()
    after_type = node_type(lambda n, i: after.append(1))
    engine = compile_with(graph({"ask": _waiting_for_cancel(calls, started), "after": after_type},
                                [("__start__", "ask"), ("ask", "after")], {"answer": {}}), store)
    thread = new_thread()
    paused = engine.run(zk.RunConfig(thread))

    async def go():
        async def call():
            return await engine.resume_async(thread, "wait")

        task = asyncio.create_task(call())
        await asyncio.get_running_loop().run_in_executor(None, started.wait, 20)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The runtime runs one handler at a time: once this run is through,
        # the cancelled one has stopped.
        await compile_with(graph({"n": node_type(lambda n, i: None)}, [("__start__", "n")])).run_async(
            zk.RunConfig())

    arun(go)
    assert after == [] and calls == [None, "wait"]
    # The run stopped inside its step: it hands the pause it claimed back
    # (the pause again, after the claim) once its step has ended, and
    # answering again finishes it.
    deadline = time.monotonic() + 30
    while engine.get_state_history(thread)[0].metadata["source"] != "interrupt" and time.monotonic() < deadline:
        time.sleep(0.01)
    latest, claim = engine.get_state_history(thread)[:2]
    assert (claim.parent_id, claim.metadata["source"]) == (paused.checkpoint_id, "resume")
    assert (latest.parent_id, latest.interrupt_phase, latest.next_nodes) == (claim.id, Phase.NodeInterrupt, ["ask"])
    assert latest.metadata["source"] == "interrupt"
    # The cancelled resume lets the thread go just after that save.
    answered = resume_once_let_go(engine, thread, "no")
    assert not answered.interrupted
    assert after == [1]


@pytest.mark.parametrize("at_cancel", ["raises", "returns"])
@pytest.mark.parametrize("workers", [1, 3])
def test_a_cancelled_step_leaves_the_last_committed_checkpoint(arun, store, workers, at_cancel):
    """A cancel in the middle of a step commits nothing of it: the latest
    checkpoint is the previous step's, tasks that finished keep their results
    as pending writes, and resuming from the checkpoint completes the run
    without running those tasks again. A task that returns after the cancel
    has finished too (its result is kept, it does not run again); one that
    stops short for the cancel raises, and runs again."""
    calls = {"first": 0, "quick": 0, "slow": 0, "last": 0}
    started = threading.Event()
    release = {"cancel": True}

    def make(name):
        def run(node, input):
            calls[name] += 1
            if name == "slow" and release["cancel"]:
                started.set()
                while not input.ctx.cancel_token.is_cancelled():
                    threading.Event().wait(0.005)
                if at_cancel == "raises":
                    raise RuntimeError("slow stopped short")
                return write("done", ["slow at the cancel"])
            return write("done", [name])
        return node_type(run)

    types = {n: make(n) for n in calls}
    definition = graph(types, [("__start__", "first"), ("first", "quick"), ("first", "slow"),
                               {"type": "barrier", "from": ["quick", "slow"], "to": "last"}],
                       {"done": {"reducer": "append", "default": []}})
    engine = compile_with(definition, store)
    engine.set_worker_count(workers)
    thread = new_thread()
    cfg = zk.RunConfig(thread)
    cfg.cancel_token = token = zk.CancelToken()

    async def go():
        future = engine.run_async(cfg)
        await asyncio.get_running_loop().run_in_executor(None, started.wait, 20)
        while calls["quick"] == 0:  # with workers, the sibling runs alongside
            await asyncio.sleep(0.005)
        token.cancel()
        with pytest.raises(RuntimeError, match="^zelmarik: run cancelled$"):
            await future

    arun(go)
    latest = engine.get_state_history(thread)[0]
    assert latest.interrupt_phase == Phase.After and sorted(latest.next_nodes) == ["quick", "slow"]
    assert engine.get_state(thread)["channels"]["done"]["value"] == ["first"]
    release["cancel"] = False
    done = engine.resume_from(zk.RunConfig(thread), latest.id)
    if at_cancel == "raises":
        assert sorted(done.output["done"]) == ["first", "last", "quick", "slow"]
        assert calls == {"first": 1, "quick": 1, "slow": 2, "last": 1}
    else:
        assert sorted(done.output["done"]) == ["first", "last", "quick", "slow at the cancel"]
        assert calls == {"first": 1, "quick": 1, "slow": 1, "last": 1}
