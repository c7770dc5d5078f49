"""What a run's steps write to their store. The checkpoints share the state's
channel values, so a channel no step touches is neither copied nor stored
again, yet every checkpoint reads back whole; a store changed under a running
engine (another writer replacing or deleting its checkpoints) never leaves a
checkpoint short of a channel; a step writes its store once, and a step that
fails after its tasks finished keeps their results for resume_from."""
import itertools
import json
import uuid

import pytest

import zelmarik_engine as z
from zelmarik_engine import _zelmarik_testkit as tk


_types = itertools.count()


def node_type(run):
    name = f"step_saves_{next(_types)}"

    class Node(z.GraphNode):
        def run(self, input):  # noqa: A002
            return run(input)

    z.NodeFactory.register_type(name, lambda n, config, ctx: Node(n))
    return name


def loop_graph(tick, channels=None):
    chans = {"count": {"default": 0}, "route": {}, "big": {}, "note": {}}
    chans.update(channels or {})
    return {"schema_version": 1, "name": "loop", "channels": chans,
            "nodes": [{"name": "tick", "type": node_type(tick)}],
            "edges": [{"from": "__start__", "to": "tick"},
                      {"from": "tick", "condition": "route_channel", "routes": {"again": "tick", "stop": "__end__"}}]}


def ticking(steps, at=None):
    """tick: count + 1 for `steps` steps; at[step](input) runs on that step
    and may return extra writes."""
    def tick(input):  # noqa: A002
        count = input.state.get("count") + 1
        writes = [z.ChannelWrite("count", count), z.ChannelWrite("route", "again" if count < steps else "stop")]
        if at and count in at:
            writes += at[count](input) or []
        return writes
    return tick


BIG = [{"role": "user", "content": f"turn {i} " + "x" * 200} for i in range(300)]


@pytest.fixture(params=["memory", "sqlite-file", "postgres"])
def handles(request, tmp_path):
    """(store the engine uses, another handle on the same data)."""
    if request.param == "memory":
        store = z.InMemoryCheckpointStore()
        return store, store
    if request.param == "sqlite-file":
        path = str(tmp_path / "steps.db")
        return z.SqliteCheckpointStore(path), z.SqliteCheckpointStore(path)
    # A schema of its own: the tests count every value the store keeps, and
    # other test processes write to the same server.
    postgres = request.getfixturevalue("postgres")
    schema = "zk_steps_" + uuid.uuid4().hex[:10]
    postgres.psql(f"CREATE SCHEMA {schema}")
    dsn = f"{postgres.dsn} options='-c search_path={schema}'"
    request.addfinalizer(lambda: postgres.psql(f"DROP SCHEMA {schema} CASCADE"))
    return z.PostgresCheckpointStore(dsn, pool_size=1), z.PostgresCheckpointStore(dsn, pool_size=1)


def thread():
    return "t-" + uuid.uuid4().hex


def distinct_values(history, store):
    """The values the store keeps apart: every distinct one, but the SQLite
    file keeps small ones (64 bytes encoded) in the checkpoint's row."""
    small = isinstance(store, z.SqliteCheckpointStore)
    return {json.dumps(v) for cp in history for v in cp.channel_values.values()
            if not small or len(json.dumps(v)) > 100}


@pytest.mark.asan
def test_untouched_channels_are_stored_once_and_every_checkpoint_reads_back_whole(handles):
    store, other = handles
    note = {"summary": "written once, at step 4", "items": list(range(50))}
    engine = z.GraphEngine.compile(loop_graph(ticking(10, {4: lambda i: [z.ChannelWrite("note", note)]})),
                                   z.NodeContext(), store)
    t = thread()
    blobs = tk.store_blob_count(store)
    out = engine.run(z.RunConfig(t, {"big": BIG}, max_steps=20)).output
    assert out == {"count": 10, "route": "stop", "big": BIG, "note": note}
    history = other.list(t, 100)
    assert [cp.step for cp in history] == list(range(9, -2, -1))
    for cp in history:
        count = cp.step + 1
        assert cp.channel_values == {"count": count, "route": None if count == 0 else
                                     "again" if count < 10 else "stop",
                                     "big": BIG, "note": note if count >= 4 else None}
        assert cp.channel_versions["big"] == 1 and cp.channel_versions["count"] == count
    # Each value once per thread: the big one once for all 11 checkpoints.
    assert tk.store_blob_count(store) - blobs == len(distinct_values(history, store))

    # A new run on the thread (its state laid over the latest) goes on sharing.
    blobs = tk.store_blob_count(store)
    engine.run(z.RunConfig(t, {"count": 0}, max_steps=20, resume_if_exists=True))
    history = other.list(t, 100)
    assert all(cp.channel_values["big"] == BIG and cp.channel_values["note"] == note for cp in history[:11])
    assert tk.store_blob_count(store) - blobs == len(distinct_values(history, store)) - len(distinct_values(history[11:], store))


def replace_parent(other, t):
    def change(input):  # noqa: A002
        parent = other.load_latest(t)
        parent.channel_values = dict(parent.channel_values, big="replaced by another writer")
        other.save(parent)  # the same id: replaces the record
    return change


def delete_thread(other, t):
    def change(input):  # noqa: A002
        other.delete_thread(t)
    return change


@pytest.mark.asan
@pytest.mark.parametrize("change", [replace_parent, delete_thread])
def test_a_store_changed_under_the_run_never_loses_a_channel(handles, change):
    store, other = handles
    t = thread()
    act = change(other, t)
    engine = z.GraphEngine.compile(loop_graph(ticking(6, {3: lambda i: act(i)})), z.NodeContext(), store)
    engine.run(z.RunConfig(t, {"big": BIG}, max_steps=10))
    history = other.list(t, 100)
    after = [cp for cp in history if cp.step >= 2]  # saved after the change
    assert [cp.step for cp in after] == [5, 4, 3, 2]
    for cp in after:
        assert cp.channel_values == {"count": cp.step + 1, "route": "again" if cp.step < 5 else "stop",
                                     "big": BIG, "note": None}
    if change is replace_parent:
        replaced = other.load_by_id(after[-1].parent_id)
        assert replaced.channel_values["big"] == "replaced by another writer"
    # The run's own later saves are whole as well, and reads agree.
    assert store.load_latest(t).channel_values == other.load_latest(t).channel_values


def replace_value(other, t):
    def change(input):  # noqa: A002
        parent = other.load_latest(t)
        parent.channel_values = dict(parent.channel_values, note="replaced by another writer")
        other.save(parent)
    return change


@pytest.mark.asan
def test_a_parent_replaced_with_the_same_value_ids_is_not_copied(handles):
    # The value written last is held by the parent alone: replaced, it goes,
    # and the replacement's values may get back the very ids the run
    # remembers for the parent. The run's next checkpoint still holds what
    # the run wrote.
    store, other = handles
    t = thread()
    act = replace_value(other, t)
    note = {"written": "at step 1"}
    engine = z.GraphEngine.compile(
        loop_graph(ticking(4, {2: lambda i: [z.ChannelWrite("note", note)], 3: lambda i: act(i)})),
        z.NodeContext(), store)
    engine.run(z.RunConfig(t, {"big": BIG}, max_steps=10))
    history = {cp.step: cp for cp in other.list(t, 100)}
    assert history[1].channel_values["note"] == "replaced by another writer"
    for step in (2, 3):
        assert history[step].channel_values == {"count": step + 1, "route": "again" if step < 3 else "stop",
                                                "big": BIG, "note": note}


@pytest.mark.parametrize("other_writer", ["replaces", "deletes", "none"])
def test_plain_saves_take_unchanged_channels_only_from_the_parent_as_saved(handles, other_writer):
    # store.save of a child whose channels equal the parent's: the parent's
    # rows serve only while they are the ones this store wrote.
    store, other = handles
    t = thread()
    values = {"big": BIG, "note": {"n": 1}, "count": 1}
    parent = z.Checkpoint()
    parent.id, parent.thread_id, parent.channel_values = z.Checkpoint.generate_id(), t, values
    store.save(parent)
    if other_writer == "replaces":
        changed = other.load_by_id(parent.id)
        changed.channel_values = dict(values, note="replaced", count=2)
        other.save(changed)
    elif other_writer == "deletes":
        other.delete_thread(t)
    child = z.Checkpoint()
    child.id, child.thread_id, child.parent_id = z.Checkpoint.generate_id(), t, parent.id
    child.channel_values = dict(values, count=3)
    store.save(child)
    assert other.load_by_id(child.id).channel_values == dict(values, count=3)
    assert store.load_latest(t).channel_values == dict(values, count=3)


class CountingStore(z.CheckpointStore):
    """An in-memory store behind the Python adapter, counting the writes."""

    def __init__(self):
        z.CheckpointStore.__init__(self)
        self.inner = z.InMemoryCheckpointStore()
        self.calls = {"save": 0, "put_writes": 0}

    def save(self, cp):
        self.calls["save"] += 1
        self.inner.save(cp)

    def load_latest(self, t):
        return self.inner.load_latest(t)

    def load_by_id(self, i):
        return self.inner.load_by_id(i)

    def list(self, t, limit):
        return self.inner.list(t, limit)

    def delete_thread(self, t):
        self.inner.delete_thread(t)

    def put_writes(self, t, p, w):
        self.calls["put_writes"] += 1
        self.inner.put_writes(t, p, w)

    def get_writes(self, t, p):
        return self.inner.get_writes(t, p)

    def clear_writes(self, t, p):
        self.inner.clear_writes(t, p)


@pytest.mark.asan
@pytest.mark.parametrize("fan_out, workers", [(1, 1), (3, 1), (3, 3)])
def test_a_step_is_one_save_plus_the_results_of_tasks_that_others_outlive(fan_out, workers):
    # A task's result is written on its own only while other tasks of its
    # step still run; the task that completes the step is in the step's
    # checkpoint.
    work = node_type(lambda input: z.ChannelWrite("done", [1]))
    names = [f"w{i}" for i in range(fan_out)]
    definition = {"schema_version": 1, "name": "fan", "channels": {"done": {"reducer": "append", "default": []}},
                  "nodes": [{"name": n, "type": work} for n in names],
                  "edges": [{"from": "__start__", "to": n} for n in names]}
    store = CountingStore()
    engine = z.GraphEngine.compile(definition, z.NodeContext(), store)
    engine.set_worker_count(workers)
    for _ in range(5):
        assert engine.run(z.RunConfig(thread())).output["done"] == [1] * fan_out
    assert store.calls == {"save": 10, "put_writes": 5 * (fan_out - 1)}


def failing_condition(name):
    def condition(state):
        if state.get("fail"):
            raise ValueError("condition broke")
        return "done"
    z.ConditionRegistry.register_condition(name, condition)
    return {"condition": name, "routes": {"done": "__end__"}}


def failing_reducer(name):
    def reducer(current, incoming):
        if incoming == "boom":
            raise ValueError("reducer broke")
        return incoming
    z.ReducerRegistry.register_reducer(name, reducer)
    return name


@pytest.mark.asan
@pytest.mark.parametrize("failure", ["condition", "reducer"])
@pytest.mark.parametrize("kind", ["memory", "sqlite", "python"])
def test_a_step_failing_after_its_task_finished_keeps_the_result(failure, kind):
    calls = []

    def side_effect(input):  # noqa: A002
        calls.append(1)
        return z.ChannelWrite("out", "boom" if input.state.get("fail") and failure == "reducer" else "ok")

    name = f"step_saves_{failure}_{next(_types)}"
    edge = failing_condition(name) if failure == "condition" else {"to": "__end__"}
    definition = {"schema_version": 1, "name": "once",
                  "channels": {"fail": {}, "out": {"reducer": failing_reducer(name) if failure == "reducer"
                                                   else "overwrite"}},
                  "nodes": [{"name": "act", "type": node_type(side_effect)}],
                  "edges": [{"from": "__start__", "to": "act"}, dict(edge, **{"from": "act"})]}
    store = {"memory": z.InMemoryCheckpointStore, "sqlite": lambda: z.SqliteCheckpointStore(":memory:"),
             "python": CountingStore}[kind]()
    engine = z.GraphEngine.compile(definition, z.NodeContext(), store)
    t = thread()
    with pytest.raises(ValueError, match=f"{failure} broke"):
        engine.run(z.RunConfig(t, {"fail": True}))
    before = store.load_latest(t)
    assert before.interrupt_phase == z.CheckpointPhase.Before and len(calls) == 1
    assert [w.node_name for w in store.get_writes(t, before.id)] == ["act"]
    # Mended, the run goes on from there without running the node again.
    if failure == "condition":
        z.ConditionRegistry.register_condition(name, lambda state: "done")
    else:
        z.ReducerRegistry.register_reducer(name, lambda current, incoming: "mended " + incoming)
    done = engine.resume_from(z.RunConfig(t), before.id)
    assert len(calls) == 1
    assert done.output["out"] == ("ok" if failure == "condition" else "mended boom")
