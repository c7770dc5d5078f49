"""Writes landed_v1.db and landed_v1.json: an SQLite checkpoint file as the
first landed store wrote it, and what reading it back must give.

The committed files were made by the build of commit d3c512b (before channel
values were shared between checkpoints and saved per changed channel); later
builds must keep opening and resuming them. Run again only to make a new
fixture generation: python make_landed_db.py <dir>"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import zelmarik_engine as zk  # noqa: E402

import durable_graph  # noqa: E402


def checkpoint_json(cp):
    return {"id": cp.id, "thread_id": cp.thread_id, "parent_id": cp.parent_id, "current_node": cp.current_node,
            "next_nodes": cp.next_nodes, "phase": int(cp.interrupt_phase), "step": cp.step,
            "timestamp": cp.timestamp, "schema_version": cp.schema_version,
            "barrier_state": {k: sorted(v) for k, v in cp.barrier_state.items()},
            "channel_values": cp.channel_values, "channel_versions": cp.channel_versions,
            "metadata": cp.metadata}


def write_json(w):
    return {"task_id": w.task_id, "task_path": w.task_path, "node_name": w.node_name, "writes": w.writes,
            "command": w.command, "sends": w.sends, "step": w.step, "timestamp": w.timestamp}


THREADS = ["approval", "loop", "raw", "pending"]


def dump(store):
    """Everything the store holds for the fixture's threads, as JSON."""
    out = {}
    for thread in THREADS:
        history = store.list(thread, 1000)
        out[thread] = [dict(checkpoint_json(cp), writes=[write_json(w) for w in store.get_writes(thread, cp.id)])
                       for cp in history]
    return out


def make(directory):
    path = os.path.join(directory, "landed_v1.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    store = zk.SqliteCheckpointStore(path)
    # A run paused at an interrupt, and a run that finished.
    durable_graph.engine(durable_graph.APPROVAL, "sqlite", path).run(zk.RunConfig("approval", {"amount": 120}))
    durable_graph.LIMIT = 4
    durable_graph.engine(durable_graph.LOOP, "sqlite", path).run(zk.RunConfig("loop", max_steps=10))
    # Records written directly: every kind of value, a replaced record, a
    # barrier, pending writes.
    parent = ""
    for n, values in enumerate([{"text": "héllo ✓", "n": 1, "f": 1.0, "list": [1, 2.5, None, True]},
                                [1, "whole", {"k": "v"}], None, "plain text",
                                {"text": "héllo ✓", "n": 2, "f": 1.0, "list": [1, 2.5, None, True]}]):
        cp = zk.Checkpoint()
        cp.id, cp.thread_id, cp.parent_id, cp.step = f"raw-{n}", "raw", parent, n
        cp.channel_values = values
        cp.channel_versions = {"text": n}
        cp.next_nodes = ["a", "b"]
        cp.barrier_state = {"join": {"a", "b"}} if n % 2 else {}
        cp.metadata = {"source": "raw", "n": n}
        cp.interrupt_phase = zk.CheckpointPhase(n % 5)
        store.save(cp)
        parent = cp.id
    again = store.load_by_id("raw-1")
    again.channel_values = {"replaced": True}
    store.save(again)
    cp = zk.Checkpoint()
    cp.id, cp.thread_id, cp.channel_values = "pending-0", "pending", {"x": 1}
    store.save(cp)
    for task in ("t1", "t2"):
        w = zk.PendingWrite()
        w.task_id, w.task_path, w.node_name, w.step = task, task + "#send0", "worker", 3
        w.writes = [{"channel": "out", "value": [task], "mode": 0}]
        w.sends, w.command = [], None
        store.put_writes("pending", "pending-0", w)
    expected = dump(store)
    del store
    import sqlite3
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    with sqlite3.connect(path) as db:
        db.execute("VACUUM")
    for suffix in ("-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    with open(os.path.join(directory, "landed_v1.json"), "w", encoding="utf-8") as f:
        json.dump(expected, f, indent=1, ensure_ascii=False, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    make(sys.argv[1] if len(sys.argv) > 1 else HERE)
