"""A store file written by the first landed version (tests/stores/landed,
made by make_landed_db.py with that build) still reads back record for record,
resumes, and takes new checkpoints next to the old ones."""
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest

import zelmarik_engine as zk

import durable_graph
from landed import make_landed_db as landed

FIXTURE = Path(landed.__file__).resolve().parent


# landed_v1: the first landed build (d3c512b). row_per_channel: the last build
# of that layout (one row per channel in zelmarik_checkpoint_values, values
# shared between checkpoints), made by make_landed_db.py with commit 9b40f13
# and renamed. channel_list: the layout that keeps the channel list in the
# checkpoint's row with seq AUTOINCREMENT (user_version 2), made the same way
# with commit 600d0fb. All open, migrate and resume.
ROW_PER_CHANNEL = ["landed_v1", "row_per_channel"]
GENERATIONS = ROW_PER_CHANNEL + ["channel_list"]


@pytest.fixture(params=ROW_PER_CHANNEL)
def row_per_channel_path(tmp_path, request):
    path = tmp_path / "landed.db"
    shutil.copyfile(FIXTURE / f"{request.param}.db", path)
    return str(path)


@pytest.fixture(params=GENERATIONS)
def landed_path(tmp_path, request):
    path = tmp_path / "landed.db"
    shutil.copyfile(FIXTURE / f"{request.param}.db", path)
    path.with_suffix(".json").write_bytes((FIXTURE / f"{request.param}.json").read_bytes())
    return str(path)


def test_every_record_reads_back_as_written(landed_path):
    expected = json.loads(Path(landed_path).with_suffix(".json").read_text(encoding="utf-8"))
    got = json.loads(json.dumps(landed.dump(zk.SqliteCheckpointStore(landed_path)), sort_keys=True))
    for thread in landed.THREADS:
        assert got[thread] == expected[thread], thread
    # Kinds of stored values that only a decoder tells apart.
    raw = {cp.id: cp.channel_values for cp in zk.SqliteCheckpointStore(landed_path).list("raw", 10)}
    assert raw["raw-0"]["f"] == 1.0 and isinstance(raw["raw-0"]["f"], float)
    assert raw["raw-2"] is None and raw["raw-3"] == "plain text"


def test_the_paused_run_resumes_and_the_finished_one_continues(landed_path):
    engine = durable_graph.engine(durable_graph.APPROVAL, "sqlite", landed_path)
    paused = engine.get_state("approval")
    assert paused["next"] == ["ask"]
    result = engine.resume("approval", "approved")
    assert not result.interrupted
    assert result.output == {"amount": 120, "prepared": 1, "approved": "approved"}
    history = engine.get_state_history("approval", 10)
    # The stored pause is claimed as any pause: its copy, then the step.
    done, claim, pause = history[:3]
    assert pause.id == paused["checkpoint_id"]
    assert (claim.parent_id, claim.metadata["source"], claim.next_nodes) == (pause.id, "resume", ["ask"])
    assert done.parent_id == claim.id

    durable_graph.LIMIT = 7
    try:
        loop = durable_graph.engine(durable_graph.LOOP, "sqlite", landed_path)
        latest = loop.get_state_history("loop", 1)[0]
        assert latest.interrupt_phase == zk.CheckpointPhase.Completed and latest.channel_values["count"] == 4
        out = loop.run(zk.RunConfig("loop", max_steps=10, resume_if_exists=True)).output
    finally:
        durable_graph.LIMIT = 1_000_000
    assert out["count"] == 7 and out["log"] == [f"tick {i}" for i in range(1, 8)]
    store = zk.SqliteCheckpointStore(landed_path)
    # The new records follow the old ones, which are untouched.
    assert [c.channel_values["count"] for c in store.list("loop", 4)] == [7, 6, 5, 4]
    assert store.load_by_id(latest.id).channel_values == latest.channel_values


def inflate(path, copies):
    """Adds `copies` checkpoints to the thread "bulk", so that opening the
    file has a long upgrade to do: in a file of the row-per-channel layout
    copies of the "loop" thread's newest one, with its channel rows; in one
    of the channel-list layout copies of it without values."""
    with sqlite3.connect(path) as db:
        seq, = db.execute("SELECT max(seq) FROM zelmarik_checkpoints WHERE thread_id = 'loop'").fetchone()
        if not db.execute("SELECT 1 FROM sqlite_master WHERE name = 'zelmarik_checkpoint_values'").fetchone():
            db.execute("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
                       "INSERT INTO zelmarik_checkpoints (thread_id, checkpoint_id, parent_id, current_node, "
                       "next_nodes, phase, barrier_state, channel_versions, metadata, step, ts, schema_version, "
                       "values_kind, channels) SELECT 'bulk', printf('bulk-%06d', n.i), c.parent_id, c.current_node, "
                       "c.next_nodes, c.phase, c.barrier_state, c.channel_versions, c.metadata, n.i, c.ts, "
                       "c.schema_version, 0, x'80' FROM n, zelmarik_checkpoints c WHERE c.seq = ? ORDER BY n.i",
                       (copies, seq))
            return
        moved = {}
        for pos, blob in db.execute("SELECT pos, blob_id FROM zelmarik_checkpoint_values WHERE seq = ?",
                                    (seq,)).fetchall():
            db.execute("INSERT INTO zelmarik_blobs (thread_id, hash, data) SELECT 'bulk', hash, data FROM "
                       "zelmarik_blobs WHERE blob_id = ?", (blob,))
            moved[pos] = db.execute("SELECT last_insert_rowid()").fetchone()[0]
        for n in range(copies):
            db.execute("INSERT INTO zelmarik_checkpoints (thread_id, checkpoint_id, parent_id, current_node, "
                       "next_nodes, phase, barrier_state, channel_versions, metadata, step, ts, schema_version, "
                       "values_kind) SELECT 'bulk', ?, parent_id, current_node, next_nodes, phase, barrier_state, "
                       "channel_versions, metadata, ?, ts, schema_version, values_kind FROM zelmarik_checkpoints "
                       "WHERE seq = ?", (f"bulk-{n:06d}", n, seq))
            new_seq = db.execute("SELECT last_insert_rowid()").fetchone()[0]
            db.executemany("INSERT INTO zelmarik_checkpoint_values (seq, pos, channel, blob_id) SELECT ?, pos, "
                           "channel, ? FROM zelmarik_checkpoint_values WHERE seq = ? AND pos = ?",
                           [(new_seq, blob, seq, pos) for pos, blob in moved.items()])


def test_a_file_of_an_old_layout_is_upgraded_once(landed_path):
    # Seqs up to the counter may have been given to rows since deleted: the
    # upgraded file gives none of them again.
    with sqlite3.connect(landed_path) as db:
        db.execute("UPDATE sqlite_sequence SET seq = seq + 100 WHERE name = 'zelmarik_checkpoints'")
        given, = db.execute("SELECT seq FROM sqlite_sequence WHERE name = 'zelmarik_checkpoints'").fetchone()
        count, = db.execute("SELECT count(*) FROM zelmarik_checkpoints").fetchone()
    store = zk.SqliteCheckpointStore(landed_path)
    with sqlite3.connect(landed_path) as db:
        names = {r[0] for r in db.execute("SELECT name FROM sqlite_master")}
        assert db.execute("PRAGMA user_version").fetchone()[0] == 3
        assert db.execute("SELECT seq FROM zelmarik_seq_floor").fetchall() == [(given,)]
        assert db.execute("SELECT count(*) FROM zelmarik_checkpoints").fetchone()[0] == count
        assert not db.execute("SELECT 1 FROM sqlite_sequence WHERE name = 'zelmarik_checkpoints'").fetchall()
        assert "AUTOINCREMENT" not in db.execute("SELECT sql FROM sqlite_master WHERE name = "
                                                 "'zelmarik_checkpoints'").fetchone()[0]
    assert "zelmarik_checkpoint_values" not in names and "zelmarik_checkpoints_new" not in names
    assert {"zelmarik_checkpoints_key", "zelmarik_checkpoints_thread", "zelmarik_blobs_hash"} <= names
    assert "zelmarik_checkpoints_id" not in names
    cp = zk.Checkpoint()
    cp.id, cp.thread_id, cp.channel_values = "after-upgrade", "loop", {"x": 1}
    store.save(cp)
    with sqlite3.connect(landed_path) as db:
        assert db.execute("SELECT seq FROM zelmarik_checkpoints WHERE checkpoint_id = 'after-upgrade'"
                          ).fetchone()[0] == given + 1
    # Opening it again changes nothing.
    zk.SqliteCheckpointStore(landed_path)
    with sqlite3.connect(landed_path) as db:
        assert db.execute("SELECT seq FROM zelmarik_seq_floor").fetchall() == [(given,)]
    assert store.load_latest("loop").id == "after-upgrade"


def test_an_old_file_without_its_channel_rows_is_refused(row_per_channel_path):
    landed_path = row_per_channel_path
    with sqlite3.connect(landed_path) as db:
        db.execute("DROP TABLE zelmarik_checkpoint_values")
    with pytest.raises(RuntimeError, match="SqliteCheckpointStore: damaged database: table "
                                           "zelmarik_checkpoint_values is missing"):
        zk.SqliteCheckpointStore(landed_path)


def test_an_upgrade_killed_part_way_leaves_a_file_that_opens(landed_path):
    with sqlite3.connect(landed_path) as db:
        with_values = bool(db.execute("SELECT 1 FROM sqlite_master WHERE name = 'zelmarik_checkpoint_values'"
                                      ).fetchone())
    # The channel-list layout's upgrade copies rows as they are: more of them.
    copies = 20000 if with_values else 200000
    inflate(landed_path, copies)
    expected = json.loads(Path(landed_path).with_suffix(".json").read_text(encoding="utf-8"))
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(zk.__file__))
    killed_while_running = 0
    for delay in (0.05, 0.15, 0.3):
        child = subprocess.Popen([sys.executable, "-c", "import sys, zelmarik_engine as zk; "
                                  "print('open', flush=True); zk.SqliteCheckpointStore(sys.argv[1])", landed_path],
                                 env=env, stdout=subprocess.PIPE)
        assert child.stdout.readline() == b"open\n"
        time.sleep(delay)
        killed_while_running += child.poll() is None
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=60)
        with sqlite3.connect(landed_path) as db:
            version = db.execute("PRAGMA user_version").fetchone()[0]
        if version == 3:
            break
    assert killed_while_running >= 1
    store = zk.SqliteCheckpointStore(landed_path)
    got = json.loads(json.dumps(landed.dump(store), sort_keys=True))
    for thread in landed.THREADS:
        assert got[thread] == expected[thread], thread
    bulk = store.list("bulk", copies + 1)
    assert len(bulk) == copies and bulk[0].id == f"bulk-{copies - 1:06d}"
    assert bulk[-1].channel_values == (expected["loop"][0]["channel_values"] if with_values else None)
