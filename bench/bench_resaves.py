"""Saving a checkpoint id again in the SQLite store, against a save of a new
id (the baseline) in the same file, for one thread of 1k, 10k and 100k
checkpoints. Each save changes a value of about 100 bytes (stored apart from
the row), so the record a re-save replaces holds a value nothing else lists.
Goal: a re-save of the newest or of an old id costs about what a new save
costs, at every history length (the store no longer reads the thread's
other records to decide which of the replaced record's values to drop).
Median of 101 saves each, microseconds, file in WAL mode."""
import statistics
import tempfile
import time
from pathlib import Path

import zelmarik_engine as z

SIZES = (1_000, 10_000, 100_000)
REPEAT = 101


def checkpoint(cid, n, text):
    cp = z.Checkpoint()
    cp.id, cp.thread_id, cp.channel_values = cid, "t", {"n": n, "big": f"{text} {n} " + "x" * 100}
    return cp


def median_us(fn):
    times = []
    for i in range(REPEAT):
        start = time.perf_counter()
        fn(i)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e6


def row(size, tmp):
    store = z.SqliteCheckpointStore(str(Path(tmp) / f"resave-{size}.db"))
    for i in range(size):
        store.save(checkpoint(f"c{i:07d}", i, "value"))
    new = median_us(lambda i: store.save(checkpoint(f"new{i:04d}", i, "new")))
    newest = median_us(lambda i: store.save(checkpoint(f"new{REPEAT - 1:04d}", i, "again")))
    old = median_us(lambda i: store.save(checkpoint(f"c{size // 10:07d}", i, "old")))
    return new, newest, old


def main():
    print()
    print(f"re-saving a checkpoint id, SQLite file, one thread (us per save, median of {REPEAT})")
    print(f"{'checkpoints':>12}{'new id':>10}{'newest again':>14}{'old id again':>14}{'worst / new':>13}")
    with tempfile.TemporaryDirectory() as tmp:
        for size in SIZES:
            new, newest, old = row(size, tmp)
            print(f"{size:>12,}{new:>10.1f}{newest:>14.1f}{old:>14.1f}{max(newest, old) / new:>12.2f}x")


if __name__ == "__main__":
    main()
