"""Which files an SQLite store opens: a file of the current layout is used as
it is (whatever an earlier build left beside its tables), a file of an
earlier layout is upgraded, and a file whose user_version names a layout its
tables are not of, or a layout newer than the build's, is refused with the
file and the reason named, left exactly as it was."""
import json
import re
import shutil
import sqlite3

import pytest

import zelmarik_engine as zk

import durable_graph
from landed import make_landed_db as landed
from sqlite_files import contents, set_user_version, user_version
from test_landed_store import FIXTURE


def layout_one_opens(path):
    """What a build of the first layout does to a file when it opens it: its
    CREATE ... IF NOT EXISTS statements, taken from a file it wrote. On a file
    of a later layout they add an empty zelmarik_checkpoint_values table and
    the old indexes."""
    with sqlite3.connect(FIXTURE / "landed_v1.db") as old:
        statements = [sql for (sql,) in old.execute(
            "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name LIKE 'zelmarik%' "
            "ORDER BY type DESC")]
    with sqlite3.connect(path) as db:
        for sql in statements:
            db.execute(sql.replace("CREATE TABLE ", "CREATE TABLE IF NOT EXISTS ", 1)
                       .replace("CREATE INDEX ", "CREATE INDEX IF NOT EXISTS ", 1))


def with_runs(path):
    """A layout-3 file with a finished run, a paused one and raw records;
    returns every record as JSON."""
    durable_graph.LIMIT = 4
    try:
        durable_graph.engine(durable_graph.LOOP, "sqlite", path).run(zk.RunConfig("loop", max_steps=10))
    finally:
        durable_graph.LIMIT = 1_000_000
    approval = durable_graph.engine(durable_graph.APPROVAL, "sqlite", path)
    approval.run(zk.RunConfig("approval", input={"amount": 120}))
    store = zk.SqliteCheckpointStore(path)
    for i, values in enumerate([{"f": 1.0, "big": "x" * 500}, None, "plain text"]):
        cp = zk.Checkpoint()
        cp.id, cp.thread_id, cp.channel_values = f"raw-{i}", "raw", values
        store.save(cp)
    return dump(store)


def dump(store):
    return json.loads(json.dumps(landed.dump(store), sort_keys=True))


@pytest.fixture(params=["new", "from-layout-1", "from-layout-2"])
def layout3(tmp_path, request):
    """A layout-3 file with runs in it: made so, or upgraded from a file of
    an earlier layout (which keeps the sqlite_sequence table)."""
    path = str(tmp_path / "layout3.db")
    if request.param == "new":
        expected = with_runs(path)
    else:
        old = {"from-layout-1": "landed_v1.db", "from-layout-2": "channel_list.db"}[request.param]
        shutil.copyfile(FIXTURE / old, path)
        expected = dump(zk.SqliteCheckpointStore(path))
    assert user_version(path) == 3
    return path, expected


@pytest.mark.asan
@pytest.mark.parametrize("opened_by_layout_one", [1, 2], ids=["once", "twice"])
def test_a_current_file_with_an_earlier_builds_empty_table_keeps_every_value(layout3, opened_by_layout_one):
    path, expected = layout3
    for _ in range(opened_by_layout_one):
        layout_one_opens(path)
    before = contents(path)
    assert "zelmarik_checkpoint_values" in before and before["zelmarik_checkpoint_values"] == []
    for _ in range(2):
        assert dump(zk.SqliteCheckpointStore(path)) == expected
        assert contents(path) == before
    # The paused run resumes from its values, not from the defaults.
    result = durable_graph.engine(durable_graph.APPROVAL, "sqlite", path).resume("approval", "approved")
    assert result.output == {"amount": 120, "prepared": 1, "approved": "approved"}
    assert user_version(path) == 3


def test_a_new_file_with_an_earlier_builds_empty_table_opens_and_saves(tmp_path):
    path = str(tmp_path / "fresh.db")
    zk.SqliteCheckpointStore(path)
    layout_one_opens(path)
    store = zk.SqliteCheckpointStore(path)
    cp = zk.Checkpoint()
    cp.id, cp.thread_id, cp.channel_values = "a", "t", {"x": [1, 2, 3] * 40}
    store.save(cp)
    assert zk.SqliteCheckpointStore(path).load_latest("t").channel_values == {"x": [1, 2, 3] * 40}
    assert user_version(path) == 3


def empty_file(path):
    sqlite3.connect(path).close()
    return path


# A file, how to spoil it, and what the refusal must say besides the path.
REFUSED = [
    ("layout3-runs", 1, "user_version 1 names layout 1, but zelmarik_checkpoints keeps channel lists"),
    ("layout3-runs", 2, "user_version 2 names layout 2, but zelmarik_checkpoints is of layout 3"),
    ("layout3-new", 1, "user_version 1 names layout 1, but zelmarik_checkpoints keeps channel lists"),
    ("layout3-new", 2, "user_version 2 names layout 2, but zelmarik_checkpoints is of layout 3"),
    ("layout3-stray", 2, "user_version 2 names layout 2, but zelmarik_checkpoints is of layout 3"),
    ("no-tables", 1, "user_version 1 names layout 1, but the file has no zelmarik_checkpoints table"),
    ("no-tables", 2, "user_version 2 names layout 2, but the file has no zelmarik_checkpoints table"),
    ("layout1", 2, "user_version 2 names layout 2, but zelmarik_checkpoints keeps no channel lists"),
    ("layout1", 3, "user_version 3 names layout 3, but zelmarik_checkpoints keeps no channel lists"),
    ("layout2", 3, "user_version 3 names layout 3, but zelmarik_checkpoints is of layout 2"),
    ("layout3-runs", 4, "the file is of layout 4 \\(user_version 4\\), newer than this build's layout 3"),
    ("layout3-runs", 5, "the file is of layout 5 \\(user_version 5\\), newer than this build's layout 3"),
    ("layout3-new", 4, "the file is of layout 4 \\(user_version 4\\), newer than this build's layout 3"),
    ("no-tables", 5, "the file is of layout 5 \\(user_version 5\\), newer than this build's layout 3"),
    ("layout1", 4, "the file is of layout 4 \\(user_version 4\\), newer than this build's layout 3"),
    ("no-tables", -1, "user_version -1 is not a layout of this store"),
]


def make_file(kind, tmp_path):
    path = str(tmp_path / f"{kind}.db")
    if kind == "layout3-runs":
        with_runs(path)
    elif kind == "layout3-new":
        zk.SqliteCheckpointStore(path)
    elif kind == "layout3-stray":
        zk.SqliteCheckpointStore(path)
        layout_one_opens(path)
    elif kind == "no-tables":
        empty_file(path)
    else:
        shutil.copyfile(FIXTURE / {"layout1": "landed_v1.db", "layout2": "channel_list.db"}[kind], path)
    return path


@pytest.mark.asan
@pytest.mark.parametrize("kind, version, why", REFUSED,
                         ids=[f"{k}-uv{v}" for k, v, _ in REFUSED])
def test_a_file_whose_layout_cannot_be_opened_is_refused_and_left_as_it_was(tmp_path, kind, version, why):
    path = make_file(kind, tmp_path)
    set_user_version(path, version)
    before = contents(path)
    for _ in range(2):
        with pytest.raises(RuntimeError) as caught:
            zk.SqliteCheckpointStore(path)
        message = str(caught.value)
        assert message.startswith("SqliteCheckpointStore: ") and f"(database '{path}')" in message
        assert re.search(why, message), message
        assert contents(path) == before
    assert user_version(path) == version


def test_a_current_file_whose_stray_table_holds_rows_is_refused(layout3):
    path, _ = layout3
    layout_one_opens(path)
    with sqlite3.connect(path) as db:
        db.execute("INSERT INTO zelmarik_checkpoint_values (seq, pos, channel, blob_id) VALUES (1, 0, 'x', 1)")
    before = contents(path)
    with pytest.raises(RuntimeError, match="zelmarik_checkpoint_values holds rows, but the file is of layout 3"):
        zk.SqliteCheckpointStore(path)
    assert contents(path) == before

