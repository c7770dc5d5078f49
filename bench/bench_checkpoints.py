"""Checkpoint stores: checkpoints saved per second and storage growth per step,
for a 20-channel state of which one channel changes per step.

Goal: the stores keep channel values once, so each step adds about one
channel's worth of data (here ~1 KiB), not the whole 20 KiB state; and the
in-memory store saves well over 10,000 checkpoints/s, SQLite over 1,000/s.

PostgreSQL waits for the disk flush of each commit (one per checkpoint), so
its rate is mostly the disk's; the "async commit" row shows the store's own
cost. PostgreSQL runs against the test server of scripts/pg.sh (ZK_PG_DSN, or
started here and stopped afterwards); without one it is left out."""

import json
import os
import shlex
import sqlite3
import subprocess
import tempfile
import time
from pathlib import Path

import zelmarik_engine as z
from zelmarik_engine import _zelmarik_testkit as tk

ROOT = Path(__file__).resolve().parents[1]
CHANNELS = 20
VALUE_BYTES = 1024


def checkpoints(thread_id, steps):
    state = {f"channel_{i:02d}": {"text": "x" * VALUE_BYTES, "i": i} for i in range(CHANNELS)}
    out, parent = [], ""
    for step in range(steps):
        state[f"channel_{step % CHANNELS:02d}"] = {"text": f"{step:06d}" * (VALUE_BYTES // 6), "step": step}
        cp = z.Checkpoint()
        cp.id, cp.thread_id, cp.parent_id, cp.step = z.Checkpoint.generate_id(), thread_id, parent, step
        cp.channel_values = state
        cp.channel_versions = {name: step for name in state}
        cp.next_nodes = ["agent"]
        cp.metadata = {"source": "loop", "writer": "agent"}
        parent = cp.id
        out.append(cp)
    return out


def sqlite_bytes(path):
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    return os.path.getsize(path) + (os.path.getsize(path + "-wal") if os.path.exists(path + "-wal") else 0)


def postgres_bytes(dsn):
    sql = ("SELECT sum(pg_total_relation_size(c.oid)) FROM pg_class c "
           "WHERE c.relname LIKE 'zelmarik_%' AND c.relkind = 'r'")
    out = subprocess.run(["psql", "-X", "-At", "-d", dsn, "-c", sql],
                         capture_output=True, text=True, check=True)
    return int(out.stdout.strip() or 0)


def bench_store(name, store, steps, size_of=None):
    thread_id = f"bench-{name}-{time.time_ns()}"
    warm = checkpoints(thread_id + "-warm", 20)
    for cp in warm:
        store.save(cp)
    cps = checkpoints(thread_id, steps)
    store.save(cps[0])
    blobs0 = tk.store_blob_count(store)
    bytes0 = size_of() if size_of else None
    start = time.perf_counter()
    for cp in cps[1:]:
        store.save(cp)
    elapsed = time.perf_counter() - start
    rate = (steps - 1) / elapsed
    values_per_step = (tk.store_blob_count(store) - blobs0) / (steps - 1)
    grow = (size_of() - bytes0) / (steps - 1) if size_of else None
    start = time.perf_counter()
    loads = 200
    for _ in range(loads):
        store.load_latest(thread_id)
    load_rate = loads / (time.perf_counter() - start)
    store.delete_thread(thread_id)
    store.delete_thread(thread_id + "-warm")
    return rate, load_rate, values_per_step, grow


def postgres_dsn():
    if os.environ.get("ZK_PG_DSN"):
        return os.environ["ZK_PG_DSN"], False
    run = subprocess.run([str(ROOT / "scripts" / "pg.sh"), "start"], capture_output=True, text=True)
    if run.returncode != 0:
        return None, False
    for line in run.stdout.splitlines():
        key, _, value = line.removeprefix("export ").partition("=")
        os.environ[key] = shlex.split(value)[0]
    return os.environ["ZK_PG_DSN"], os.environ.pop("ZK_PG_STARTED", "") == "1"


def main():
    state_bytes = len(json.dumps(checkpoints("size", 1)[0].channel_values))
    print(f"checkpoint stores: {CHANNELS} channels, ~{state_bytes // 1024} KiB state, one channel changes per step")
    print(f"{'store':<16}{'saves/s':>10}{'loads/s':>10}{'values/step':>13}{'bytes/step':>12}")
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.db")
        rows.append(("in-memory", z.InMemoryCheckpointStore(), 5000, None))
        rows.append(("sqlite :memory:", z.SqliteCheckpointStore(":memory:"), 2000, None))
        rows.append(("sqlite file", z.SqliteCheckpointStore(path), 2000, lambda: sqlite_bytes(path)))
        dsn, started = postgres_dsn()
        if dsn:
            rows.append(("postgresql", z.PostgresCheckpointStore(dsn, pool_size=1), 500,
                         lambda: postgres_bytes(dsn)))
            # The same without waiting for the commit's disk flush: what the
            # store itself costs, apart from the disk.
            rows.append(("pg, async commit", z.PostgresCheckpointStore(
                dsn + " options=-csynchronous_commit=off", pool_size=1), 1000, None))
        try:
            for name, store, steps, size_of in rows:
                rate, load_rate, per_step, grow = bench_store(name.split()[0], store, steps, size_of)
                grow_text = f"{grow:,.0f}" if grow is not None else "-"
                print(f"{name:<16}{rate:>10,.0f}{load_rate:>10,.0f}{per_step:>13.2f}{grow_text:>12}")
        finally:
            if started:
                subprocess.run([str(ROOT / "scripts" / "pg.sh"), "stop"], capture_output=True)
        if not dsn:
            print("postgresql      (no server could be started)")
    print(f"whole state per step would be ~{state_bytes:,} bytes")


if __name__ == "__main__":
    main()
