"""The contract every built-in checkpoint store keeps."""
import pytest

import zelmarik_engine as z
from zelmarik_engine import _zelmarik_testkit as tk

from store_helpers import make_checkpoint, make_write

FULL_VALUES = {
    "messages": [{"role": "user", "content": "h\u00e9llo \U0001f600"}, {"role": "ai", "content": ""}],
    "z_first": {"b": 1, "a": 2},  # key order is kept
    "float": 1.0,
    "int": 1,
    "big": 2**63 - 1,
    "neg": -(2**63),
    "none": None,
    "flag": False,
    "nested": [[[]], {}, ""],
}


def checkpoint_fields(cp):
    return {name: getattr(cp, name) for name in (
        "id", "thread_id", "channel_values", "channel_versions", "parent_id", "current_node", "next_nodes",
        "interrupt_phase", "barrier_state", "metadata", "step", "timestamp", "schema_version")}


def write_fields(w):
    return {name: getattr(w, name) for name in (
        "task_id", "task_path", "node_name", "writes", "command", "sends", "step", "timestamp")}


def test_stores_are_checkpoint_stores(store):
    assert isinstance(store, z.CheckpointStore)
    assert tk.keeps_pending_writes(store)


@pytest.mark.parametrize("values", [FULL_VALUES, None, [1, "two", {"3": 3}], "plain", {}])
def test_every_checkpoint_field_round_trips(store, thread_id, values):
    cp = make_checkpoint(
        thread_id, values,
        channel_versions={"messages": 3, "int": "00000002.0.123"},
        parent_id=z.Checkpoint.generate_id(),
        current_node="n\u00f6de",
        next_nodes=["b", "a", "b"],
        interrupt_phase=z.CheckpointPhase.NodeInterrupt,
        barrier_state={"join": {"x", "y"}, "empty": set()},
        metadata={"source": "loop", "writes": {"n": [1.5]}},
        step=-3,
        timestamp=2**62,
        schema_version=2**32 - 1,
    )
    store.save(cp)
    expected = checkpoint_fields(cp)
    for loaded in (store.load_latest(thread_id), store.load_by_id(cp.id), store.list(thread_id)[0]):
        got = checkpoint_fields(loaded)
        assert got == expected
        if isinstance(values, dict):
            assert list(got["channel_values"]) == list(values)
            assert list(got["channel_values"].get("z_first", {})) == list(values.get("z_first", {}))
            assert type(got["channel_values"].get("float")) is type(values.get("float"))


def test_default_checkpoint_round_trips(store):
    cp = z.Checkpoint()
    store.save(cp)
    assert checkpoint_fields(store.load_latest("")) == checkpoint_fields(cp)
    store.delete_thread("")


def test_unknown_thread_and_id(store, thread_id):
    assert store.load_latest(thread_id) is None
    assert store.load_by_id("no-such-id") is None
    assert store.list(thread_id) == []
    assert store.get_writes(thread_id, "no-such-id") == []
    store.delete_thread(thread_id)
    store.clear_writes(thread_id, "no-such-id")


def test_list_is_newest_first_with_limit(store, thread_id):
    ids = []
    for step in range(6):
        cp = make_checkpoint(thread_id, {"step": step}, step=step, parent_id=ids[-1] if ids else "")
        store.save(cp)
        ids.append(cp.id)
    newest_first = ids[::-1]
    assert [c.id for c in store.list(thread_id)] == newest_first
    assert [c.id for c in store.list(thread_id, limit=3)] == newest_first[:3]
    assert [c.id for c in store.list(thread_id, 100)] == newest_first
    assert store.list(thread_id, 0) == []
    assert store.load_latest(thread_id).id == ids[-1]
    assert store.load_by_id(ids[0]).channel_values == {"step": 0}
    with pytest.raises(ValueError, match="limit must be non-negative"):
        store.list(thread_id, -1)
    with pytest.raises(TypeError):
        store.list(thread_id, 2**31)


def test_threads_are_separate(store, thread_id):
    other = thread_id + "-other"
    a = make_checkpoint(thread_id, {"v": "a"})
    b = make_checkpoint(other, {"v": "b"})
    store.save(a)
    store.save(b)
    assert store.load_latest(thread_id).channel_values == {"v": "a"}
    assert [c.id for c in store.list(other)] == [b.id]
    store.delete_thread(other)
    assert store.load_latest(other) is None
    assert store.load_latest(thread_id).id == a.id


def test_saving_an_id_again_replaces_it_as_newest(store, thread_id):
    first = make_checkpoint(thread_id, {"v": 1})
    second = make_checkpoint(thread_id, {"v": 2})
    store.save(first)
    store.save(second)
    first.channel_values = {"v": 3}
    store.save(first)
    assert [c.id for c in store.list(thread_id)] == [first.id, second.id]
    assert store.load_by_id(first.id).channel_values == {"v": 3}


def test_pending_writes_round_trip_per_task(store, thread_id):
    parent = make_checkpoint(thread_id)
    store.save(parent)
    w1 = make_write("task-1", task_path="~/0", node_name="a", writes=[["x", 1]], command={"goto": "b"},
                    sends=[{"node": "c", "arg": {"k": [1, 2.0]}}], step=4, timestamp=99)
    w2 = make_write("task-2", node_name="b", writes=[["y", "\u00e9"]])
    store.put_writes(thread_id, parent.id, w1)
    store.put_writes(thread_id, parent.id, w2)
    store.put_writes(thread_id, "other-parent", make_write("task-3"))
    got = store.get_writes(thread_id, parent.id)
    assert [write_fields(w) for w in got] == [write_fields(w1), write_fields(w2)]
    # A task recorded again replaces its record and keeps its place.
    w1.writes = [["x", 2]]
    store.put_writes(thread_id, parent.id, w1)
    assert [w.writes for w in store.get_writes(thread_id, parent.id)] == [[["x", 2]], [["y", "\u00e9"]]]
    store.clear_writes(thread_id, parent.id)
    assert store.get_writes(thread_id, parent.id) == []
    assert [w.task_id for w in store.get_writes(thread_id, "other-parent")] == ["task-3"]
    assert store.get_writes(thread_id + "x", "other-parent") == []


def test_save_with_writes_is_one_step(store, thread_id):
    first = make_checkpoint(thread_id, {"n": 0})
    store.save(first)
    store.put_writes(thread_id, first.id, make_write("t-old"))
    second = make_checkpoint(thread_id, {"n": 1}, parent_id=first.id)
    tk.save_with_writes(store, second, [make_write("t-a"), make_write("t-b")], True)
    assert store.load_latest(thread_id).id == second.id
    assert [w.task_id for w in store.get_writes(thread_id, second.id)] == ["t-a", "t-b"]
    assert store.get_writes(thread_id, first.id) == []
    third = make_checkpoint(thread_id, {"n": 2}, parent_id=second.id)
    tk.save_with_writes(store, third, [], False)
    assert len(store.get_writes(thread_id, second.id)) == 2


def test_delete_thread_removes_writes_and_unreferenced_values(store, thread_id):
    keep = thread_id + "-keep"
    same, own = "same " * 20, "keep " * 20  # past what a row keeps in itself
    store.save(make_checkpoint(keep, {"shared": same, "own": own}))
    baseline = tk.store_blob_count(store)
    for step in range(3):
        cp = make_checkpoint(thread_id, {"shared": same, "step": [step] + [0] * 80})
        store.save(cp)
        store.put_writes(thread_id, cp.id, make_write(f"task-{step}"))
    assert tk.store_blob_count(store) > baseline
    store.delete_thread(thread_id)
    assert store.load_latest(thread_id) is None
    assert store.list(thread_id) == []
    assert store.get_writes(thread_id, cp.id) == []
    assert tk.store_blob_count(store) == baseline
    assert store.load_latest(keep).channel_values == {"shared": same, "own": own}
    store.delete_thread(keep)


@pytest.mark.parametrize("chained", [False, True])
def test_channel_values_are_stored_once(store, thread_id, chained):
    """A 20-channel state where one channel changes per step adds one value per step."""
    state = {f"ch{i:02d}": {"payload": "x" * 200, "i": i} for i in range(20)}
    before = tk.store_blob_count(store)
    parent = make_checkpoint(thread_id, dict(state))
    store.save(parent)
    assert tk.store_blob_count(store) == before + 20
    for step in range(1, 6):
        state["ch07"] = {"payload": "y" * 200, "step": step}
        cp = make_checkpoint(thread_id, dict(state), step=step, parent_id=parent.id if chained else "")
        store.save(cp)
        parent = cp
        assert tk.store_blob_count(store) == before + 20 + step
    # A value seen before, under another channel or back in its old one,
    # is not stored again.
    state["renamed"] = state.pop("ch03")
    state["ch07"] = {"payload": "y" * 200, "step": 2}
    store.save(make_checkpoint(thread_id, dict(state), parent_id=parent.id if chained else ""))
    assert tk.store_blob_count(store) == before + 25
    assert list(store.load_latest(thread_id).channel_values) == list(state)
    # Equal values of different kinds are not merged: 1 and 1.0 stay apart.
    store.save(make_checkpoint(thread_id, {"a": 1, "b": 1.0, "c": True}))
    latest = store.load_latest(thread_id).channel_values
    assert [type(v) for v in latest.values()] == [int, float, bool]
    store.delete_thread(thread_id)


INJECTION = "t'); DROP TABLE zelmarik_checkpoints; DROP TABLE zelmarik_blobs;--"


@pytest.mark.parametrize("suffix", ["", '"; DELETE FROM zelmarik_writes; --', "\\' OR '1'='1", "%_*?"])
def test_thread_ids_with_quotes_and_sql_round_trip(store, thread_id, suffix):
    tid = INJECTION + suffix + thread_id
    cp = make_checkpoint(tid, {"k": "v"}, current_node="n'); DROP TABLE x;--")
    store.save(cp)
    store.put_writes(tid, cp.id, make_write("'; DROP TABLE zelmarik_writes;--"))
    assert store.load_latest(tid).thread_id == tid
    assert store.load_latest(tid).current_node == "n'); DROP TABLE x;--"
    assert store.list(thread_id) == []  # no prefix or pattern matching
    assert [w.task_id for w in store.get_writes(tid, cp.id)] == ["'; DROP TABLE zelmarik_writes;--"]
    store.delete_thread(tid)
    assert store.load_latest(tid) is None
    # The tables are all still there and usable.
    again = make_checkpoint(thread_id, {"k": 1})
    store.save(again)
    store.put_writes(thread_id, again.id, make_write("w"))
    assert store.load_latest(thread_id).id == again.id
    assert len(store.get_writes(thread_id, again.id)) == 1


@pytest.mark.asan
def test_store_used_from_an_engine_thread(store, thread_id):
    cp = make_checkpoint(thread_id, FULL_VALUES)
    latest, by_id, listed, writes, after_clear = tk.exercise_on_engine_thread(store, cp, make_write("w1"))
    assert latest.channel_values == FULL_VALUES and by_id.id == cp.id
    assert [c.id for c in listed] == [cp.id]
    assert [w.task_id for w in writes] == ["w1"] and after_clear == []


@pytest.mark.asan
def test_concurrent_saves_from_engine_threads(store, thread_id):
    threads = [f"{thread_id}-{n}" for n in range(4)]
    cps = [make_checkpoint(threads[i % 4], {"i": i, "shared": "same"}) for i in range(80)]
    tk.save_concurrently(store, cps, 8)
    for tid in threads:
        mine = [c for c in cps if c.thread_id == tid]
        listed = store.list(tid, 1000)
        assert sorted(c.id for c in listed) == sorted(c.id for c in mine)
        assert {c.id: c.channel_values for c in listed} == {c.id: c.channel_values for c in mine}
        assert all(len(store.get_writes(tid, c.id)) == 1 for c in mine)
        store.delete_thread(tid)
