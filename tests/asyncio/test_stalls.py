"""One awaitable run's wait holds up that run only: a Python checkpoint store,
reducer or condition that blocks, or a SQLite file another connection has
locked, stalls its own runs while an unrelated awaitable run goes through
all its steps."""

import asyncio
import sqlite3
import threading
import uuid

import pytest

import zelmarik_engine as zk
from async_helpers import chain, compile_graph, counting, graph, node_type, write

pytestmark = pytest.mark.asan

STALLED_RUNS = 4  # fewer than the runtime's run threads


class HeldStore(zk.CheckpointStore):
    """Saves wait until `release` is set."""

    def __init__(self, release):
        super().__init__()
        self.release = release
        self.saved = []

    def save(self, checkpoint):
        assert self.release.wait(30)
        self.saved.append(checkpoint)

    def load_latest(self, thread_id):
        found = [c for c in self.saved if c.thread_id == thread_id]
        return found[-1] if found else None

    def load_by_id(self, checkpoint_id):
        return next((c for c in self.saved if c.id == checkpoint_id), None)

    def list(self, thread_id, limit):
        return [c for c in reversed(self.saved) if c.thread_id == thread_id][:limit]

    def delete_thread(self, thread_id):
        self.saved = [c for c in self.saved if c.thread_id != thread_id]


def python_store(release, tmp_path):
    engine = compile_graph(chain(counting("a", [])))
    engine.set_checkpoint_store(HeldStore(release))
    return engine, lambda i: zk.RunConfig(thread_id=f"held-{i}")


def python_reducer(release, tmp_path):
    name = f"held_{uuid.uuid4().hex}"

    def held(current, incoming):
        assert release.wait(30)
        return incoming

    zk.ReducerRegistry.register_reducer(name, held)
    engine = compile_graph(chain(node_type(lambda n, i: write("v", 1)), channels={"v": {"reducer": name}}))
    return engine, lambda i: zk.RunConfig()


def python_condition(release, tmp_path):
    name = f"held_{uuid.uuid4().hex}"

    def held(state):
        assert release.wait(30)
        return "__end__"

    zk.ConditionRegistry.register_condition(name, held)
    defn = graph({"a": node_type(lambda n, i: write("v", 1))},
                 [("__start__", "a"), {"from": "a", "condition": name}])
    return compile_graph(defn), lambda i: zk.RunConfig()


def locked_sqlite(release, tmp_path):
    path = str(tmp_path / "locked.db")
    engine = compile_graph(chain(counting("a", [])))
    engine.set_checkpoint_store(zk.SqliteCheckpointStore(path))
    engine.run(zk.RunConfig(thread_id="setup"))  # the file and its tables exist
    holder = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN EXCLUSIVE")

    def unlock():
        assert release.wait(30)
        holder.execute("COMMIT")
        holder.close()

    threading.Thread(target=unlock, daemon=True).start()
    return engine, lambda i: zk.RunConfig(thread_id=f"locked-{i}")


@pytest.mark.parametrize("stall", [python_store, python_reducer, python_condition, locked_sqlite],
                         ids=["python store", "python reducer", "python condition", "locked sqlite file"])
def test_an_unrelated_awaitable_run_goes_on_beside_stalled_runs(arun, tmp_path, stall):
    release = threading.Event()
    stalled, config = stall(release, tmp_path)
    steps = [counting(f"n{i}", []) for i in range(20)]
    unrelated = compile_graph(chain(*steps))

    async def runs():
        held = [asyncio.ensure_future(stalled.run_async(config(i))) for i in range(STALLED_RUNS)]
        try:
            # Finishes while every stalled run still waits (they wait until
            # `release`, which only this run's end sets).
            result = await asyncio.wait_for(unrelated.run_async(zk.RunConfig()), 20)
            assert not any(f.done() for f in held)
        finally:
            release.set()
        await asyncio.gather(*held)
        return result

    assert arun(runs).output["x"] == 20
