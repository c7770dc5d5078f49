"""Context stores, in memory and in SQLite: history feeds, heads, snapshots,
hydration, artifacts, durability and damaged rows."""

import sqlite3
import textwrap

import pytest

import zelmarik_engine as zk
from zelmarik_engine import _zelmarik_testkit as tk
from rc_helpers import artifact, history_chain, history_data

Appended = zk.ContextStoreAppendResult.Appended
AlreadyPresent = zk.ContextStoreAppendResult.AlreadyPresent
Conflict = zk.ContextStoreAppendResult.Conflict


@pytest.fixture(params=["memory", "sqlite"])
def store(request, tmp_path):
    if request.param == "memory":
        return zk.InMemoryContextStore()
    return zk.SQLiteContextStore(str(tmp_path / "context.db"))


def feed(feed_id="feed", owner="owner"):
    return zk.ContextStoreFeed(owner, feed_id)


def test_append_results_and_head(store):
    f = feed()
    one, two, three = history_chain(3)
    assert store.history_head(f).sequence == 0 and store.history_head(f).record_id is None
    assert store.append_history(f, one, None) == Appended
    assert store.append_history(f, one, None) == AlreadyPresent
    assert store.append_history(f, three, None) == Conflict  # gap
    assert store.append_history(f, two, "hist_" + "0" * 64) == Conflict  # guard: another head expected
    assert store.append_history(f, two, one.id) == Appended
    # another record at an existing sequence
    rival = zk.RuntimeHistoryRecord.create(history_data("feed", 2, one.id, "rival"))
    assert store.append_history(f, rival, None) == Conflict
    head = store.history_head(f)
    assert (head.sequence, head.record_id) == (2, two.id)
    head.sequence = 99
    assert store.history_head(f).sequence == 2 and store.history_head(f) is not store.history_head(f)


def test_guard_for_an_empty_feed_and_a_wrong_predecessor(store):
    f = feed()
    one = history_chain(1)[0]
    assert store.append_history(f, one, "hist_" + "1" * 64) == Conflict
    assert store.append_history(f, one, "") == Appended
    stranger = zk.RuntimeHistoryRecord.create(history_data("feed", 2, "hist_" + "2" * 64))
    assert store.append_history(f, stranger, None) == Conflict


def test_feeds_and_owners_are_separate(store):
    chain_a = history_chain(2, "a")
    chain_b = history_chain(1, "b")
    for r in chain_a:
        assert store.append_history(feed("a"), r, None) == Appended
    assert store.append_history(feed("b"), chain_b[0], None) == Appended
    assert store.append_history(feed("a", "other-owner"), chain_a[0], None) == Appended
    assert store.history_head(feed("a")).sequence == 2
    assert store.history_head(feed("a", "other-owner")).sequence == 1
    with pytest.raises(ValueError, match="belongs to feed"):
        store.append_history(feed("b"), chain_a[1], None)


def test_snapshot_and_hydrate(store):
    f = feed()
    chain = history_chain(4)
    for r in chain:
        store.append_history(f, r, None)
    rng = store.snapshot_history(f, 2, 3)
    assert (rng.owner_id, rng.feed_id, rng.from_sequence, rng.through_sequence) == ("owner", "feed", 2, 3)
    text = store.hydrate_history(rng)
    assert text == "[" + ",".join(r.serialize_canonical() for r in chain[1:3]) + "]"
    import hashlib
    assert rng.digest == hashlib.sha256(text.encode()).hexdigest()
    for bad in ((0, 1), (3, 2), (1, 5)):
        with pytest.raises(ValueError):
            store.snapshot_history(f, *bad)
    with pytest.raises(TypeError):
        store.snapshot_history(f, -1, 2)


@pytest.mark.parametrize("field, value", [
    ("digest", "0" * 64),
    ("artifact_uri", "file:///etc/passwd"),
    ("artifact_uri", "zelmarik-history:owner/feed#1-3"),
    ("through_sequence", 4),
])
def test_hydrate_refuses_a_changed_range(store, field, value):
    f = feed()
    for r in history_chain(4):
        store.append_history(f, r, None)
    rng = store.snapshot_history(f, 1, 2)
    setattr(rng, field, value)
    with pytest.raises(ValueError):
        store.hydrate_history(rng)


def test_artifacts(store):
    a = artifact(content={"x": 1})
    S = zk.ContextArtifactPutResult
    assert store.put_artifact("owner", a) == S.Stored
    assert store.put_artifact("owner", a) == S.AlreadyPresent
    assert store.get_artifact("owner", a.id).serialize_canonical() == a.serialize_canonical()
    assert store.get_artifact("other", a.id) is None
    assert store.get_artifact("owner", "art_missing") is None
    assert store.get_artifact(b"owner", bytearray(a.id.encode())).id == a.id


def test_store_methods_take_positional_arguments_only(store):
    f = feed()
    r = history_chain(1)[0]
    with pytest.raises(TypeError):
        store.append_history(f, r)
    with pytest.raises(TypeError):
        store.append_history(f, record=r, expected=None)
    with pytest.raises(TypeError):
        store.history_head(None)
    with pytest.raises(TypeError):
        store.get_artifact("owner", "\ud800")
    assert zk.ContextStore.history_head(zk.InMemoryContextStore(), f).sequence == 0


def test_in_memory_methods_take_only_an_in_memory_store(tmp_path):
    with pytest.raises(TypeError):
        zk.InMemoryContextStore.history_head(zk.SQLiteContextStore(str(tmp_path / "x.db")), feed())


@pytest.mark.parametrize("feed_id", ["plain", "'); DROP TABLE zelmarik_context_history;--", "quote\"s", "é/#%"])
def test_sqlite_data_survives_reopening(tmp_path, feed_id):
    path = str(tmp_path / "context.db")
    f = feed(feed_id, owner=feed_id + "-owner")
    chain = history_chain(3, feed_id)
    a = artifact(content=feed_id)
    first = zk.SQLiteContextStore(path)
    for r in chain:
        assert first.append_history(f, r, None) == Appended
    first.put_artifact(feed_id, a)
    rng = first.snapshot_history(f, 1, 3)
    del first
    again = zk.SQLiteContextStore(database_path=path)
    assert again.history_head(f).record_id == chain[-1].id
    assert again.hydrate_history(rng) == "[" + ",".join(r.serialize_canonical() for r in chain) + "]"
    assert again.get_artifact(feed_id, a.id).content == feed_id
    tables = {row[0] for row in sqlite3.connect(path).execute("SELECT name FROM sqlite_master WHERE type='table'")}
    assert {"zelmarik_context_history", "zelmarik_context_artifacts"} <= tables


def test_a_second_process_reads_what_the_first_wrote(tmp_path, run_py):
    path = str(tmp_path / "context.db")
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(__import__('pathlib').Path(__file__).parent)!r})
        import zelmarik_engine as zk
        from rc_helpers import history_chain, artifact
        s = zk.SQLiteContextStore({path!r})
        f = zk.ContextStoreFeed("owner", "feed")
        for r in history_chain(5):
            assert s.append_history(f, r, None) == zk.ContextStoreAppendResult.Appended
        print(s.history_head(f).record_id)
        print(s.put_artifact("owner", artifact(content="shared")) == zk.ContextArtifactPutResult.Stored)
    """)
    done = run_py(code, timeout=120)
    assert done.returncode == 0, done.stderr
    head_id, stored = done.stdout.split()
    store = zk.SQLiteContextStore(path)
    assert store.history_head(feed()).record_id == head_id and stored == "True"
    assert store.get_artifact("owner", artifact(content="shared").id) is not None


@pytest.mark.parametrize("sql, message", [
    ("UPDATE zelmarik_context_history SET record = 'garbage' WHERE sequence = 2", "damaged row"),
    ("UPDATE zelmarik_context_history SET record = replace(record, 'turn 2', 'turn X') WHERE sequence = 2",
     "damaged row"),
    ("UPDATE zelmarik_context_history SET record_id = 'hist_x' WHERE sequence = 2", "damaged row"),
    ("UPDATE zelmarik_context_history SET record = X'FF' WHERE sequence = 2", "damaged row"),
    ("UPDATE zelmarik_context_history SET record = 123 WHERE sequence = 2", "damaged row"),
    ("DELETE FROM zelmarik_context_history WHERE sequence = 2", "missing|damaged row"),
    ("UPDATE zelmarik_context_history SET record = (SELECT record FROM zelmarik_context_history WHERE sequence = 1)"
     " WHERE sequence = 2", "damaged row"),
    ("UPDATE zelmarik_context_history SET record = '" + "[" * 100000 + "' WHERE sequence = 2", "damaged row"),
])
def test_a_damaged_history_row_is_an_error_never_a_wrong_record(tmp_path, sql, message):
    path = str(tmp_path / "context.db")
    store = zk.SQLiteContextStore(path)
    f = feed()
    for r in history_chain(3):
        store.append_history(f, r, None)
    rng = store.snapshot_history(f, 1, 3)
    with sqlite3.connect(path) as con:
        con.execute(sql)
    with pytest.raises(RuntimeError, match=message):
        store.hydrate_history(rng)


def test_a_damaged_artifact_row_is_an_error(tmp_path):
    path = str(tmp_path / "context.db")
    store = zk.SQLiteContextStore(path)
    a, b = artifact(content="a"), artifact(content="b")
    store.put_artifact("owner", a)
    store.put_artifact("owner", b)
    with sqlite3.connect(path) as con:
        con.execute("UPDATE zelmarik_context_artifacts SET artifact = ? WHERE artifact_id = ?",
                    (b.serialize_canonical(), a.id))
    with pytest.raises(RuntimeError, match="damaged row"):
        store.get_artifact("owner", a.id)
    assert store.put_artifact("owner", a) == zk.ContextArtifactPutResult.Conflict


@pytest.mark.parametrize("path, error", [("bad\0path", ValueError), ("/nonexistent-dir/x/context.db", RuntimeError)])
def test_sqlite_path_refusals(path, error):
    with pytest.raises(error):
        zk.SQLiteContextStore(path)


def test_sqlite_memory_database_is_private():
    a, b = zk.SQLiteContextStore(":memory:"), zk.SQLiteContextStore(":memory:")
    a.append_history(feed(), history_chain(1)[0], None)
    assert b.history_head(feed()).sequence == 0


def test_python_subclass_overrides_reach_python_callers_only():
    class Logged(zk.InMemoryContextStore):
        def __init__(self):
            super().__init__()

        def put_artifact(self, owner, art):
            return zk.ContextArtifactPutResult.Conflict
    s = Logged()
    a = artifact()
    assert s.put_artifact("owner", a) == zk.ContextArtifactPutResult.Conflict
    assert zk.ContextStore.put_artifact(s, "owner", a) == zk.ContextArtifactPutResult.Stored


@pytest.mark.asan
def test_concurrent_appends_from_engine_threads(store):
    feeds = [feed(f"feed-{i}") for i in range(4)]
    chains = [history_chain(25, f"feed-{i}") for i in range(4)]
    results = tk.append_concurrently(store, feeds, chains)
    assert all(r == Appended for per_feed in results for r in per_feed)
    for f, chain in zip(feeds, chains):
        assert store.history_head(f).record_id == chain[-1].id
        rng = store.snapshot_history(f, 1, 25)
        assert store.hydrate_history(rng).count('"format":"zelmarik.history"') == 25


@pytest.mark.asan
def test_two_stores_on_one_file_from_engine_threads(tmp_path):
    path = str(tmp_path / "context.db")
    a, b = zk.SQLiteContextStore(path), zk.SQLiteContextStore(path)
    chain = history_chain(20)
    # a second connection to the file sees them; appending them again from two threads finds them present
    results = tk.append_concurrently(a, [feed()], [chain])
    again = tk.append_concurrently(b, [feed(), feed()], [chain, chain])
    assert results == [[Appended] * 20]
    assert again == [[AlreadyPresent] * 20] * 2
    assert b.history_head(feed()).record_id == chain[-1].id
