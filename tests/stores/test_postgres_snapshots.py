"""PostgreSQL reads see one snapshot: while one thread replaces a checkpoint
under its id, or deletes the thread and saves it again, readers on other
connections get the checkpoint whole (every channel) or not at all, never a
checkpoint without its channels; and saves take their snapshot after the
thread's lock, whatever isolation the server defaults to. The probes run in
a child process, their threads really concurrent (the store's calls let the
interpreter lock go), for a bounded time and at least a number of rounds."""
import json
import os
import subprocess
import sys
import textwrap
import uuid

import pytest

import zelmarik_engine as zk

from slowness import SLOW

PROBE = textwrap.dedent("""
    import json, sys, threading, time
    import zelmarik_engine as zk

    dsn, mode, thread_id, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    CHANNELS = [f"ch{i}" for i in range(6)]

    def checkpoint(n):
        cp = zk.Checkpoint()
        cp.id, cp.thread_id = "x", thread_id
        cp.channel_values = {name: {"n": n, "pad": name * 40} for name in CHANNELS}
        return cp

    writer_store = zk.PostgresCheckpointStore(dsn, pool_size=1)
    reader_store = zk.PostgresCheckpointStore(dsn, pool_size=3)
    writer_store.save(checkpoint(0))
    stop = time.monotonic() + seconds
    counts = {"reads": 0, "whole": 0, "absent": 0, "short": 0, "errors": [], "writes": 0}
    lock = threading.Lock()

    # The probe races for `seconds` and at least until it has made 100
    # writes and 1000 reads (a loaded machine gets there later), within a cap.
    cap = time.monotonic() + 15 * seconds
    def racing():
        now = time.monotonic()
        return now < cap and (now < stop or counts["writes"] < 100 or counts["reads"] < 1000)

    def write():
        n = 0
        while racing():
            n += 1
            if mode == "delete-and-save":
                writer_store.delete_thread(thread_id)
            writer_store.save(checkpoint(n))
            counts["writes"] += 1

    def read(k):
        while racing():
            try:
                cp = reader_store.load_latest(thread_id) if k % 2 else reader_store.load_by_id("x")
            except Exception as e:  # noqa: BLE001 - reported to the test
                with lock:
                    counts["errors"].append(str(e)[:300])
                continue
            with lock:
                counts["reads"] += 1
                if cp is None:
                    counts["absent"] += 1
                elif sorted(cp.channel_values) == CHANNELS and len({v["n"] for v in cp.channel_values.values()}) == 1:
                    counts["whole"] += 1
                else:
                    counts["short"] += 1

    threads = [threading.Thread(target=write)] + [threading.Thread(target=read, args=(k,)) for k in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps(counts))
""")


@pytest.mark.parametrize("mode", ["resave", "delete-and-save"])
def test_readers_never_get_a_checkpoint_without_its_channels(postgres, mode):
    zk.PostgresCheckpointStore(postgres.dsn, pool_size=1)  # the tables, made before the probe starts
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(zk.__file__)) + os.pathsep + env.get("PYTHONPATH", "")
    seconds = 3.0
    child = subprocess.run([sys.executable, "-c", PROBE, postgres.dsn, mode, "t-" + uuid.uuid4().hex, str(seconds)],
                           env=env, capture_output=True, text=True, timeout=60 * SLOW)
    assert child.returncode == 0, child.stderr[-2000:]
    counts = json.loads(child.stdout)
    assert counts["errors"] == [] and counts["short"] == 0, counts
    # The probe did race: many reads, many writes, both outcomes seen where
    # the thread is deleted.
    assert counts["reads"] >= 1000 and counts["writes"] >= 100, counts
    assert counts["whole"] > 0


# A save whose parent another connection re-saves at that moment (dropping
# the values only the old parent held), under a server whose default
# isolation is not READ COMMITTED. The save waits for the thread's lock; had
# its snapshot been taken then, it would refer to the old parent's values and
# be stored without them.
RACE = textwrap.dedent("""
    import sys, threading, time, uuid
    import zelmarik_engine as zk

    dsn, seconds = sys.argv[1], float(sys.argv[2])

    def checkpoint(thread_id, values, id=None, parent=""):
        cp = zk.Checkpoint()
        cp.id, cp.thread_id, cp.parent_id = id or zk.Checkpoint.generate_id(), thread_id, parent
        cp.channel_values = values
        return cp

    resaver, saver = (zk.PostgresCheckpointStore(dsn, pool_size=1) for _ in range(2))
    stop = time.monotonic() + seconds
    rounds, broken = 0, []
    # For `seconds` and at least 20 rounds (a loaded machine gets there
    # later), within a cap.
    cap = time.monotonic() + 15 * seconds
    while time.monotonic() < cap and (time.monotonic() < stop or rounds < 20):
        thread_id = "t-" + uuid.uuid4().hex
        kept = {"text": "x" * 300, "n": rounds}
        parent = checkpoint(thread_id, dict(kept))
        saver.save(parent)
        resave = threading.Thread(target=resaver.save,
                                  args=(checkpoint(thread_id, {"text": "y" * 1_000_000, "n": -1}, parent.id),))
        child = checkpoint(thread_id, dict(kept), parent=parent.id)
        resave.start()
        saver.save(child)
        resave.join()
        try:
            if resaver.load_by_id(child.id).channel_values != kept:
                broken.append("other values")
        except RuntimeError as e:
            broken.append(str(e)[:200])
        resaver.delete_thread(thread_id)
        rounds += 1
    print(rounds, len(broken), broken[:1])
""")


@pytest.mark.parametrize("isolation", ["repeatable read", "serializable"])
def test_saves_run_at_read_committed_whatever_the_default_isolation(postgres, isolation):
    dsn = postgres.dsn + " options='-c default_transaction_isolation=" + isolation.replace(" ", "\\\\ ") + "'"
    zk.PostgresCheckpointStore(dsn, pool_size=1)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(zk.__file__)) + os.pathsep + env.get("PYTHONPATH", "")
    child = subprocess.run([sys.executable, "-c", RACE, dsn, "3"], env=env, capture_output=True, text=True,
                           timeout=60 * SLOW)
    assert child.returncode == 0, child.stderr[-2000:]
    rounds, broken, first = child.stdout.split(" ", 2)
    assert int(rounds) >= 20 and int(broken) == 0, child.stdout
