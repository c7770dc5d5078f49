"""SqliteCheckpointStore: the file, several processes, crashes."""
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap

import pytest

import zelmarik_engine as z

from store_helpers import make_checkpoint, make_write

TABLES = {"zelmarik_checkpoints", "zelmarik_blobs", "zelmarik_writes"}


def tables(path):
    with sqlite3.connect(path) as db:
        return {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}


def run_child(code, *args, **kwargs):
    """A fresh interpreter with the package on its path; no sanitizer preload."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(z.__file__)) + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def test_constructor_creates_the_file_and_schema_in_wal_mode(tmp_path):
    path = tmp_path / "new.db"
    store = z.SqliteCheckpointStore(db_path=str(path))
    assert path.exists()
    assert TABLES <= tables(path) and "zelmarik_checkpoint_values" not in tables(path)
    with sqlite3.connect(path) as db:
        assert db.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        assert db.execute("PRAGMA user_version").fetchone()[0] == 3
    assert store.blob_count == 0
    # Opening it again keeps what is there.
    store.save(make_checkpoint("t", {"a": 1}))
    assert z.SqliteCheckpointStore(os.fsencode(path)).load_latest("t").channel_values == {"a": 1}


def test_no_seq_is_given_twice(tmp_path):
    # A seq tells a remembered parent row from a newer one of the same id, so
    # rows deleted at the top (a thread deleted, a record replaced) leave
    # their seqs unused, also for the next process.
    path = str(tmp_path / "seq.db")
    store = z.SqliteCheckpointStore(path)

    def seq_of(thread, cid):
        with sqlite3.connect(path) as db:
            return db.execute("SELECT seq FROM zelmarik_checkpoints WHERE thread_id = ? AND checkpoint_id = ?",
                              (thread, cid)).fetchone()[0]

    store.save(make_checkpoint("a", {"x": 1}, id="a1"))
    store.save(make_checkpoint("b", {"x": 1}, id="b1"))
    given = [seq_of("a", "a1"), seq_of("b", "b1")]
    store.delete_thread("b")
    store.save(make_checkpoint("b", {"x": 2}, id="b1"))
    given.append(seq_of("b", "b1"))
    store.save(make_checkpoint("b", {"x": 3}, id="b1"))  # replaces the newest
    given.append(seq_of("b", "b1"))
    store.delete_thread("b")
    del store
    z.SqliteCheckpointStore(path).save(make_checkpoint("a", {"x": 4}, id="a2", parent_id="a1"))
    given.append(seq_of("a", "a2"))
    assert given == sorted(set(given)), given


@pytest.mark.parametrize("path", ["/nonexistent/dir/x.db", "{tmp}"])
def test_unopenable_path_raises_from_the_constructor(tmp_path, path):
    path = path.format(tmp=tmp_path)  # a directory is no database file
    with pytest.raises(RuntimeError, match="SqliteCheckpointStore: cannot open database"):
        z.SqliteCheckpointStore(path)


@pytest.mark.parametrize("arg", [None, 3, ["x.db"]])
def test_bad_path_argument(arg):
    with pytest.raises(TypeError):
        z.SqliteCheckpointStore(arg)


def test_nul_in_path_is_refused():
    with pytest.raises(ValueError, match="NUL"):
        z.SqliteCheckpointStore("a\0b.db")


def test_memory_databases_are_private():
    a, b = z.SqliteCheckpointStore(":memory:"), z.SqliteCheckpointStore(":memory:")
    a.save(make_checkpoint("t"))
    assert b.load_latest("t") is None and a.load_latest("t") is not None


def test_counters_are_read_only_and_only_sqlite_has_blob_count(tmp_path):
    store = z.SqliteCheckpointStore(":memory:")
    with pytest.raises(AttributeError):
        store.blob_count = 3
    assert not hasattr(z.InMemoryCheckpointStore(), "blob_count")
    assert not hasattr(z.PostgresCheckpointStore, "blob_count")


def test_sql_in_a_thread_id_leaves_every_table(tmp_path):
    path = str(tmp_path / "inj.db")
    store = z.SqliteCheckpointStore(path)
    tid = "t'); DROP TABLE zelmarik_checkpoints;--"
    cp = make_checkpoint(tid, {"k": "v"})
    store.save(cp)
    store.put_writes(tid, cp.id, make_write("x'); DROP TABLE zelmarik_writes;--"))
    assert store.load_latest(tid).thread_id == tid
    assert TABLES <= tables(path)


WRITER = """
    import sys, zelmarik_engine as z
    store = z.SqliteCheckpointStore(sys.argv[1])
    tid, count = sys.argv[2], int(sys.argv[3])
    parent = ""
    for step in range(count):
        cp = z.Checkpoint()
        cp.id, cp.thread_id, cp.parent_id, cp.step = z.Checkpoint.generate_id(), tid, parent, step
        cp.channel_values = {f"c{i}": [step] * 50 for i in range(8)}
        store.save(cp)
        w = z.PendingWrite(); w.task_id = f"task-{step}"
        store.put_writes(tid, cp.id, w)
        parent = cp.id
        print(step, flush=True)
"""


def test_one_file_shared_by_several_processes(tmp_path):
    path = str(tmp_path / "shared.db")
    z.SqliteCheckpointStore(path)
    children = [run_child(WRITER, path, f"proc-{n}", 60) for n in range(4)]
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
    store = z.SqliteCheckpointStore(path)
    for n in range(4):
        history = store.list(f"proc-{n}", 1000)
        assert [c.step for c in history] == list(range(59, -1, -1))
        assert all(c.parent_id == p.id for c, p in zip(history, history[1:]))
        assert history[0].channel_values == {f"c{i}": [59] * 50 for i in range(8)}
        assert store.get_writes(f"proc-{n}", history[0].id)[0].task_id == "task-59"
    # Another process reads what this one writes.
    store.save(make_checkpoint("from-parent", {"v": 1}))
    reader = run_child("""
        import sys, zelmarik_engine as z
        print(z.SqliteCheckpointStore(sys.argv[1]).load_latest("from-parent").channel_values)
    """, path)
    out, err = reader.communicate(timeout=60)
    assert out.strip() == "{'v': 1}", err


OPENER = """
    import sys, time, zelmarik_engine as z
    path, start, name = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    # Asleep until just before the moment, then on time to the microsecond.
    time.sleep(max(0.0, start - time.time() - 0.01))
    while time.time() < start:
        pass
    store = z.SqliteCheckpointStore(path)
    cp = z.Checkpoint()
    cp.id, cp.thread_id, cp.channel_values = z.Checkpoint.generate_id(), name, {"by": name}
    store.save(cp)
"""


@pytest.mark.parametrize("processes", [4, 8])
def test_processes_creating_one_new_file_at_once_all_open_it(tmp_path, processes):
    # Each round: a file that does not exist yet, opened by every process at
    # the same moment. The first set-up (WAL switch, tables) waits for the
    # others instead of failing with "database is locked".
    import time
    for round_ in range(4):
        path = str(tmp_path / f"new-{round_}.db")
        start = time.time() + 0.8
        children = [run_child(OPENER, path, start, f"p{n}") for n in range(processes)]
        for child in children:
            out, err = child.communicate(timeout=120)
            assert child.returncode == 0, err
        store = z.SqliteCheckpointStore(path)
        assert [store.load_latest(f"p{n}").channel_values for n in range(processes)] == \
            [{"by": f"p{n}"} for n in range(processes)]
        with sqlite3.connect(path) as db:
            assert db.execute("PRAGMA journal_mode").fetchone()[0] == "wal"


@pytest.mark.parametrize("kill_after", [1, 25, 120])
def test_sigkill_while_saving_leaves_a_sound_database(tmp_path, kill_after):
    path = str(tmp_path / "crash.db")
    child = run_child(WRITER, path, "crash", 100000)
    seen = -1
    for line in child.stdout:
        seen = int(line)
        if seen >= kill_after:
            break
    child.send_signal(signal.SIGKILL)
    child.wait(timeout=60)
    assert child.returncode == -signal.SIGKILL
    with sqlite3.connect(path) as db:
        assert db.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    store = z.SqliteCheckpointStore(path)
    latest = store.load_latest("crash")
    assert latest.step >= seen
    # The newest checkpoint is whole: every channel of the same step.
    assert latest.channel_values == {f"c{i}": [latest.step] * 50 for i in range(8)}
    history = store.list("crash", 1000000)
    assert [c.step for c in history] == list(range(latest.step, -1, -1))
    store.save(make_checkpoint("crash", {"after": True}, parent_id=latest.id))
    assert store.load_latest("crash").parent_id == latest.id
