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
# and renamed. Both open, migrate and resume.
GENERATIONS = ["landed_v1", "row_per_channel"]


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
    assert history[1].id == paused["checkpoint_id"] and history[0].parent_id == paused["checkpoint_id"]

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
    """Adds `copies` checkpoints of layout 1 to the thread "bulk" (copies of
    the "loop" thread's newest one, with its channel rows), so that opening
    the file has a long upgrade to do."""
    with sqlite3.connect(path) as db:
        seq, = db.execute("SELECT max(seq) FROM zelmarik_checkpoints WHERE thread_id = 'loop'").fetchone()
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


def test_a_file_of_the_old_layout_is_upgraded_once(landed_path):
    zk.SqliteCheckpointStore(landed_path)
    with sqlite3.connect(landed_path) as db:
        names = {r[0] for r in db.execute("SELECT name FROM sqlite_master")}
        assert db.execute("PRAGMA user_version").fetchone()[0] == 2
        counter = db.execute("SELECT seq FROM sqlite_sequence WHERE name = 'zelmarik_checkpoints'").fetchone()[0]
        assert counter >= db.execute("SELECT max(seq) FROM zelmarik_checkpoints").fetchone()[0]
    assert "zelmarik_checkpoint_values" not in names and "zelmarik_checkpoints_v2" not in names
    assert {"zelmarik_checkpoints_key", "zelmarik_checkpoints_thread", "zelmarik_blobs_hash"} <= names
    assert "zelmarik_checkpoints_id" not in names


def test_an_old_file_without_its_channel_rows_is_refused(landed_path):
    with sqlite3.connect(landed_path) as db:
        db.execute("DROP TABLE zelmarik_checkpoint_values")
    with pytest.raises(RuntimeError, match="SqliteCheckpointStore: damaged database: table "
                                           "zelmarik_checkpoint_values is missing"):
        zk.SqliteCheckpointStore(landed_path)


def test_an_upgrade_killed_part_way_leaves_a_file_that_opens(landed_path):
    inflate(landed_path, 20000)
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
        if version == 2:
            break
    assert killed_while_running >= 1
    store = zk.SqliteCheckpointStore(landed_path)
    got = json.loads(json.dumps(landed.dump(store), sort_keys=True))
    for thread in landed.THREADS:
        assert got[thread] == expected[thread], thread
    bulk = store.list("bulk", 30000)
    assert len(bulk) == 20000 and bulk[0].id == "bulk-019999"
    assert bulk[-1].channel_values == expected["loop"][0]["channel_values"]
