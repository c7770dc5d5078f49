"""SQLite stores in a process made by fork(): what the child writes is in the
file for every later reader, whether the child uses the store it inherited
or opens its own, and whether or not the parent closes the file meanwhile;
a fork while another thread saves neither hangs the child nor loses a save;
a database in memory is the child's own copy.
Each case runs in a process of its own (fork inside pytest is not safe)."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import zelmarik_engine as zk

TESTS = Path(__file__).resolve().parent.parent

# argv: kind, scenario, path. Prints "counts <child's items as read by a new
# store after every process is done>".
DRIVER = textwrap.dedent("""
    import gc, os, sys, threading, time
    sys.path[:0] = [sys.argv[4] + "/stores", sys.argv[4] + "/runtime_context"]
    import zelmarik_engine as zk
    from rc_helpers import dispatch_receipt, history_data
    from store_helpers import make_checkpoint

    kind, scenario, path = sys.argv[1], sys.argv[2], sys.argv[3]

    def open_store():
        return {"checkpoints": zk.SqliteCheckpointStore, "context": zk.SQLiteContextStore,
                "receipts": zk.SQLiteProviderDispatchReceiptStore}[kind](path)

    def write(store, tag, i):
        if kind == "checkpoints":
            store.save(make_checkpoint(tag, {"i": i, "text": "x" * 300}))
        elif kind == "context":
            feed = zk.ContextStoreFeed("owner", tag)
            head = store.history_head(feed)
            data = history_data(feed_id=tag, sequence=head.sequence + 1, predecessor=head.record_id or None,
                                content=str(i))
            result = store.append_history(feed, zk.RuntimeHistoryRecord.create(data), head.record_id)
            assert result == zk.ContextStoreAppendResult.Appended, result
        else:
            result = store.persist(dispatch_receipt(f"{tag}-{i}"))
            assert result == zk.ProviderDispatchReceiptPutResult.Stored, result

    def count(store, tag, n):
        if kind == "checkpoints":
            return len(store.list(tag, 1000))
        if kind == "context":
            return store.history_head(zk.ContextStoreFeed("owner", tag)).sequence
        return sum(store.state(f"{tag}-{i}") != zk.ProviderDispatchState.Missing for i in range(n))

    def wait(pid, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.01)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return "hung"

    if scenario == "memory":
        path = ":memory:"
    store = open_store()
    write(store, "parent", 0)
    counts = []
    if scenario == "memory":
        # The child's copy of a database in memory is its own: it still holds
        # what the parent wrote, and what the child writes stays there.
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            write(store, "child", 0)
            os.write(w, f"{count(store, 'parent', 1)} {count(store, 'child', 1)}".encode())
            os._exit(0)
        print("exit", wait(pid))
        counts = [int(n) for n in os.read(r, 100).split()] + [count(store, "child", 1)]
    elif scenario in ("inherited", "own"):
        # The parent closes the file while the child goes on writing.
        ready_r, ready_w = os.pipe()
        go_r, go_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                mine = store if scenario == "inherited" else open_store()
                write(mine, "child", 0)
                os.write(ready_w, b"x")
                os.read(go_r, 1)
                for i in range(1, 6):
                    write(mine, "child", i)
            except BaseException as e:
                print("child failed:", e, flush=True)
                os._exit(1)
            os._exit(0)
        os.read(ready_r, 1)
        del store
        gc.collect()
        os.write(go_w, b"x")
        print("exit", wait(pid))
        counts.append(count(open_store(), "child", 6))
    else:
        # Forks while another thread saves: each child writes through the
        # store it inherited.
        stop = threading.Event()
        def saver():
            i = 1
            while not stop.is_set():
                write(store, "parent", i)
                i += 1
        thread = threading.Thread(target=saver)
        thread.start()
        for k in range(4):
            time.sleep(0.05)
            pid = os.fork()
            if pid == 0:
                try:
                    for i in range(3):
                        write(store, f"child{k}", i)
                except BaseException as e:
                    print("child failed:", e, flush=True)
                    os._exit(1)
                os._exit(0)
            print("exit", wait(pid))
        stop.set()
        thread.join()
        del store
        gc.collect()
        reader = open_store()
        counts = [count(reader, f"child{k}", 3) for k in range(4)]
    print("counts", counts)
""")

CASES = [
    ("inherited", [6]),
    ("own", [6]),
    ("thread-saving", [3, 3, 3, 3]),
    ("memory", [1, 1, 0]),
]


@pytest.mark.parametrize("kind", ["checkpoints", "context", "receipts"])
@pytest.mark.parametrize("scenario,expected", CASES, ids=[c[0] for c in CASES])
def test_what_a_forked_child_writes_stays_in_the_file(tmp_path, kind, scenario, expected):
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(zk.__file__)) + os.pathsep + env.get("PYTHONPATH", "")
    done = subprocess.run([sys.executable, "-c", DRIVER, kind, scenario, str(tmp_path / "f.db"), str(TESTS)],
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.splitlines()
    assert all(line == "exit 0" for line in lines if line.startswith("exit")), done.stdout
    assert lines[-1] == f"counts {expected}", done.stdout + done.stderr[-2000:]
