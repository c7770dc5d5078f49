"""Saving a checkpoint id again in the SQLite store costs about what a new
save costs, however long the thread's history; the values the replaced
record alone held go at once in a short thread and stay (read by nothing,
removed with the thread) in a long one, and no value another record lists is
ever removed."""
import statistics
import time

import pytest

import zelmarik_engine as zk

from store_helpers import make_checkpoint


def fill(store, thread, count, prefix="c"):
    for i in range(count):
        store.save(make_checkpoint(thread, {"n": i, "big": f"value {i} " + "x" * 100}, id=f"{prefix}{i:06d}"))


def median_seconds(fn, repeat):
    times = []
    for i in range(repeat):
        start = time.perf_counter()
        fn(i)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def test_a_resave_in_a_long_thread_costs_about_what_a_save_costs(tmp_path):
    store = zk.SqliteCheckpointStore(str(tmp_path / "long.db"))
    fill(store, "t", 20_000)
    # A new id, and the newest and an old id saved again with a new value
    # each time (so the replaced record holds a value nothing else lists).
    new = median_seconds(lambda i: store.save(make_checkpoint("t", {"n": -i, "big": f"new {i} " + "y" * 100},
                                                              id=f"new{i:04d}")), 41)
    newest = median_seconds(lambda i: store.save(make_checkpoint("t", {"n": i, "big": f"again {i} " + "z" * 100},
                                                                 id="new0040")), 41)
    old = median_seconds(lambda i: store.save(make_checkpoint("t", {"n": i, "big": f"old {i} " + "w" * 100},
                                                              id="c000100")), 41)
    assert newest < 5 * new and old < 5 * new, (new, newest, old)
    assert store.load_by_id("c000100").channel_values == {"n": 40, "big": "old 40 " + "w" * 100}
    assert len(store.list("t", 30_000)) == 20_000 + 41


@pytest.mark.parametrize("others, removed", [(5, True), (200, False)], ids=["short", "long"])
def test_a_resave_removes_only_values_nothing_else_lists(tmp_path, others, removed):
    store = zk.SqliteCheckpointStore(str(tmp_path / "values.db"))
    shared, own = "shared " * 20, "own " * 20  # past what a row keeps in itself
    fill(store, "t", others)
    store.save(make_checkpoint("t", {"shared": shared, "own": own}, id="target"))
    store.save(make_checkpoint("t", {"shared": shared}, id="child", parent_id="target"))
    before = store.blob_count
    store.save(make_checkpoint("t", {"shared": shared, "own": "replaced " * 20}, id="target"))
    # The replaced record's own value goes (short thread) or stays; the one
    # its child lists stays in both.
    assert store.blob_count == before + (0 if removed else 1)
    assert store.load_by_id("child").channel_values == {"shared": shared}
    assert store.load_by_id("target").channel_values == {"shared": shared, "own": "replaced " * 20}
    store.delete_thread("t")
    assert store.blob_count == 0
