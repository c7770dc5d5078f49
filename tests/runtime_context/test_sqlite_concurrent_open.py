"""Several processes opening one brand-new SQLite context or receipt store
file at the same moment: every one of them opens it and writes."""

import os
import sqlite3
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import zelmarik_engine as zk
from rc_helpers import dispatch_receipt, history_chain

HERE = str(Path(__file__).parent)

# argv: kind, path, start time, name. Spins until the start time so that all
# processes reach the constructor together.
OPENER = textwrap.dedent("""
    import sys, time
    sys.path.insert(0, sys.argv[5])
    import zelmarik_engine as zk
    from rc_helpers import dispatch_receipt, history_chain
    kind, path, start, name = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
    # Asleep until just before the moment, then on time to the microsecond.
    time.sleep(max(0.0, start - time.time() - 0.01))
    while time.time() < start:
        pass
    if kind == "context":
        store = zk.SQLiteContextStore(path)
        result = store.append_history(zk.ContextStoreFeed("owner", name), history_chain(1, feed_id=name)[0], None)
        assert result == zk.ContextStoreAppendResult.Appended, result
    else:
        store = zk.SQLiteProviderDispatchReceiptStore(path)
        result = store.persist(dispatch_receipt(name))
        assert result == zk.ProviderDispatchReceiptPutResult.Stored, result
""")


def start_opener(kind, path, start, name):
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(zk.__file__)) + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.Popen([sys.executable, "-c", OPENER, kind, path, str(start), name, HERE], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def written_by_everyone(kind, path, names):
    if kind == "context":
        store = zk.SQLiteContextStore(path)
        return all(store.history_head(zk.ContextStoreFeed("owner", n)).sequence == 1 for n in names)
    store = zk.SQLiteProviderDispatchReceiptStore(path)
    return all(store.state(n) == zk.ProviderDispatchState.AdmittedPending for n in names)


@pytest.mark.parametrize("kind", ["context", "receipts"])
@pytest.mark.parametrize("processes", [4, 8])
def test_processes_creating_one_new_file_at_once_all_open_it(tmp_path, kind, processes):
    # Each round a file that does not exist yet; the first set-up (WAL switch,
    # tables) makes the others wait instead of failing with "database is
    # locked".
    for round_ in range(4):
        path = str(tmp_path / f"{kind}-{round_}.db")
        names = [f"p{n}" for n in range(processes)]
        start = time.time() + 0.8
        children = [start_opener(kind, path, start, name) for name in names]
        try:
            for child in children:
                _, err = child.communicate(timeout=120)
                assert child.returncode == 0, err
        finally:
            for child in children:
                if child.poll() is None:
                    child.kill()
                    child.wait()
        assert written_by_everyone(kind, path, names)
        with sqlite3.connect(path) as db:
            assert db.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
