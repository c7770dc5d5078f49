"""PostgreSQL reads see one snapshot: while one thread replaces a checkpoint
under its id, or deletes the thread and saves it again, readers on other
connections get the checkpoint whole (every channel) or not at all, never a
checkpoint without its channels. The probe runs in a child process, its
threads really concurrent (the store's calls let the interpreter lock go),
for a bounded time."""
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

    def write():
        n = 0
        while time.monotonic() < stop:
            n += 1
            if mode == "delete-and-save":
                writer_store.delete_thread(thread_id)
            writer_store.save(checkpoint(n))
            counts["writes"] += 1

    def read(k):
        while time.monotonic() < stop:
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
