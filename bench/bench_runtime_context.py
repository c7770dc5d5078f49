"""Runtime-context records and stores.

1. Canonical serialise + parse + id of a 100-message history, against the same
   data through json.dumps(sort_keys=True) + hashlib.sha256 in Python (which
   neither validates nor refuses non-canonical text). Goal: at most 0.5x the
   plain-Python baseline, although every record is validated and its text
   rebuilt and compared on parse. Rounds of both alternate; best and median.
2. SQLite history appends per second (one transaction each, WAL), against raw
   sqlite3 inserts of the same texts from Python, one transaction each.
   Goal: over 1,000 appends/s, in the range of the raw inserts."""

import hashlib
import json
import os
import sqlite3
import statistics
import tempfile
import time

import zelmarik_engine as z

MESSAGES = 100
ROUNDS = 20


def history(n):
    out, prev = [], None
    for i in range(1, n + 1):
        d = z.RuntimeHistoryRecordData()
        d.feed_id, d.sequence, d.message_id, d.predecessor_id = "feed", i, f"m{i}", prev
        d.message.role = "user" if i % 2 else "assistant"
        d.message.content = f"message {i}: " + "lorem ipsum dolor sit amet " * 8
        r = z.RuntimeHistoryRecord.create(d)
        prev = r.id
        out.append(r)
    return out


def plain(records):
    return [json.loads(r.serialize_canonical()) for r in records]


def rounds(*fns, n=ROUNDS):
    """Times each fn n times, the fns alternating; (best, median) of each."""
    times = [[] for _ in fns]
    for _ in range(n):
        for i, fn in enumerate(fns):
            t = time.perf_counter()
            fn()
            times[i].append(time.perf_counter() - t)
    return [(min(ts), statistics.median(ts)) for ts in times]


def main():
    records = history(MESSAGES)
    dicts = plain(records)
    texts = [r.serialize_canonical() for r in records]

    def engine():
        for t in texts:
            r = z.RuntimeHistoryRecord.parse(t)
            r.serialize_canonical()
            r.id

    def baseline():
        for d in dicts:
            body = {k: v for k, v in d.items() if k != "id"}
            text = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
            hashlib.sha256(text.encode()).hexdigest()
            json.loads(text)

    (e, em), (b, bm) = rounds(engine, baseline)
    print(f"canonical text + id of a {MESSAGES}-message history (parse, serialise, id): "
          f"engine best {e * 1e3:.2f} ms / median {em * 1e3:.2f} ms, "
          f"json.dumps(sort_keys=True)+hashlib.sha256 best {b * 1e3:.2f} ms / median {bm * 1e3:.2f} ms, "
          f"ratio {e / b:.2f}x (median {em / bm:.2f}x; goal <= 0.5x)")

    with tempfile.TemporaryDirectory() as tmp:
        n = 2000
        chain = history(n)
        store = z.SQLiteContextStore(os.path.join(tmp, "context.db"))
        feed = z.ContextStoreFeed("owner", "feed")
        t = time.perf_counter()
        for r in chain:
            store.append_history(feed, r, None)
        engine_rate = n / (time.perf_counter() - t)

        con = sqlite3.connect(os.path.join(tmp, "raw.db"), isolation_level=None)
        con.execute("PRAGMA journal_mode=WAL")
        con.execute("PRAGMA synchronous=NORMAL")
        con.execute("CREATE TABLE h (owner TEXT, feed TEXT, seq INTEGER, id TEXT, rec BLOB, "
                    "PRIMARY KEY (owner, feed, seq))")
        raw_texts = [(r.id, r.serialize_canonical()) for r in chain]
        t = time.perf_counter()
        for i, (rid, text) in enumerate(raw_texts, 1):
            con.execute("BEGIN IMMEDIATE")
            con.execute("INSERT INTO h VALUES (?, ?, ?, ?, ?)", ("owner", "feed", i, rid, text))
            con.execute("COMMIT")
        raw_rate = n / (time.perf_counter() - t)
        con.close()
    print(f"SQLite history appends: engine {engine_rate:,.0f}/s (checked, one transaction each), "
          f"raw sqlite3 inserts {raw_rate:,.0f}/s, ratio {engine_rate / raw_rate:.2f}x")


if __name__ == "__main__":
    main()
