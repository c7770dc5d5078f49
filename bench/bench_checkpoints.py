"""Checkpoint stores, three tables in one run.

1. Saves per second and storage growth per step, for a 20-channel state of
   which one channel changes per step, beside a plain `sqlite3` baseline that
   writes the same rows (one checkpoint row, the changed value, a value row per
   channel) in one transaction per save into a WAL file. Goal: the stores keep
   channel values once, so each step adds about one channel's worth of data
   (here ~1 KiB), not the whole 20 KiB state.
2. What a run step costs with a store attached when the state holds a channel
   that no node touches: 1 KB against 1 MB of it, per store (no store: the
   baseline). Goal: the 1 MB column within noise of the 1 KB column
   (unchanged channels cost nothing). The SQLite file and synchronous
   PostgreSQL rows wait for the disk, so they are noisy on a busy machine.
3. Store transactions per engine step: one, for a step of one task.
4. Per step of a chain of trivial nodes with the SQLite store on a file
   (WAL, synchronous=NORMAL), best and median of interleaved rounds, against
   two baselines run in the same rounds by the plain loop of
   bench_boundary.py: (a) Burr's SQLite persister with the work that
   library does for it per step, written out with `sqlite3` (see
   PeerSqlitePersister: one table, the state serialised key by key and as
   JSON text, one INSERT and commit per step), goal <= 1.0x; (b) the least
   a durable step needs, one row (thread, checkpoint id, parent id, the
   state as JSON) and a commit per step with plain `sqlite3`, goal <= 1.5x.
   Then the WAL pages each commit writes. The chain is long enough that
   each round of each contender spans several of SQLite's automatic WAL
   checkpoints (one per 1000 pages written, each with two disk syncs, a
   large share of a step's cost): a short round that happens to span none
   would look several times cheaper than the steps of a long run are.

PostgreSQL waits for the disk flush of each commit (one per checkpoint), so
its rate is mostly the disk's; the "async commit" row shows the store's own
cost. The last table gives a PostgreSQL step of the same chain, with a round
trip and the WAL bytes a step writes beside it (docs/checkpoints.md reads
them). PostgreSQL runs against the test server of scripts/pg.sh (ZK_PG_DSN, or
started here and stopped afterwards); without one it is left out."""

import functools
import gc
import json
import logging
import os
import shlex
import sqlite3
import statistics
import subprocess
import tempfile
import time
import uuid
from pathlib import Path

import zelmarik_engine as z
from zelmarik_engine import _zelmarik_testkit as tk

from bench_boundary import PlainGraph, Step, chain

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


def plain_sqlite_rate(path, steps):
    """The rows a save writes, written with Python's sqlite3 module: the
    baseline of what one transaction per checkpoint costs in SQLite."""
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=NORMAL")
    db.execute("CREATE TABLE cps (seq INTEGER PRIMARY KEY AUTOINCREMENT, thread_id TEXT, checkpoint_id TEXT, "
               "parent_id TEXT, meta BLOB, versions BLOB)")
    db.execute("CREATE TABLE blobs (blob_id INTEGER PRIMARY KEY, thread_id TEXT, hash INTEGER, data BLOB)")
    db.execute("CREATE TABLE vals (seq INTEGER, pos INTEGER, channel TEXT, blob_id INTEGER, PRIMARY KEY (seq, pos))")
    cps = checkpoints("plain", steps)
    encoded = [(cp.id, cp.parent_id, json.dumps(cp.metadata).encode(), json.dumps(cp.channel_versions).encode(),
                json.dumps(cp.channel_values[f"channel_{n % CHANNELS:02d}"]).encode()) for n, cp in enumerate(cps)]
    blob_ids = list(range(1, CHANNELS + 1))
    start = time.perf_counter()
    for n, (cid, parent, meta, versions, changed) in enumerate(encoded):
        db.execute("BEGIN IMMEDIATE")
        seq = db.execute("INSERT INTO cps (thread_id, checkpoint_id, parent_id, meta, versions) "
                         "VALUES (?, ?, ?, ?, ?)", ("plain", cid, parent, meta, versions)).lastrowid
        blob_ids[n % CHANNELS] = db.execute("INSERT INTO blobs (thread_id, hash, data) VALUES (?, ?, ?)",
                                            ("plain", hash(changed), changed)).lastrowid
        db.executemany("INSERT INTO vals VALUES (?, ?, ?, ?)",
                       [(seq, i, f"channel_{i:02d}", b) for i, b in enumerate(blob_ids)])
        db.execute("COMMIT")
    rate = steps / (time.perf_counter() - start)
    db.close()
    return rate


# ---------------------------------------------------------------- run steps

class Tick(z.GraphNode):
    def run(self, input):  # noqa: A002
        count = input.state.get("count") + 1
        return [z.ChannelWrite("count", count),
                z.ChannelWrite("route", "again" if count < input.state.get("limit") else "stop")]


z.NodeFactory.register_type("bench_cp_tick", lambda name, config, ctx: Tick(name))

LOOP = {"schema_version": 1, "name": "loop",
        "channels": {"count": {"default": 0}, "route": {}, "limit": {}, "big": {}},
        "nodes": [{"name": "tick", "type": "bench_cp_tick"}],
        "edges": [{"from": "__start__", "to": "tick"},
                  {"from": "tick", "condition": "route_channel", "routes": {"again": "tick", "stop": "__end__"}}]}


def conversation(total_bytes):
    """A message history of about total_bytes of JSON."""
    turn = {"role": "user", "content": "x" * 440, "name": "someone"}
    n = max(1, total_bytes // len(json.dumps(turn)))
    return [dict(turn, content=f"{i:08d}" + "x" * 432) for i in range(n)]


def step_cost(engine, big, short=40, long=240, repeat=3):
    """Seconds per step at the margin: a long and a short run of the same
    graph from the same input, each on a fresh thread; their difference
    leaves out what a run costs once (the input, the first checkpoint, the
    output)."""
    def timed(steps):
        best = float("inf")
        for _ in range(repeat):
            cfg = z.RunConfig(f"steps-{time.time_ns()}", {"big": big, "limit": steps}, max_steps=steps + 1)
            t0 = time.perf_counter()
            out = engine.run(cfg).output
            best = min(best, time.perf_counter() - t0)
            assert out["count"] == steps
        return best
    return (timed(long) - timed(short)) / (long - short)


class CountingStore(z.CheckpointStore):
    """Forwards to an in-memory store and counts the calls that write."""

    def __init__(self):
        z.CheckpointStore.__init__(self)
        self.inner = z.InMemoryCheckpointStore()
        self.calls = {"save": 0, "put_writes": 0, "clear_writes": 0}

    def save(self, cp):
        self.calls["save"] += 1
        self.inner.save(cp)

    def load_latest(self, t):
        return self.inner.load_latest(t)

    def load_by_id(self, i):
        return self.inner.load_by_id(i)

    def list(self, t, limit):
        return self.inner.list(t, limit)

    def delete_thread(self, t):
        self.inner.delete_thread(t)

    def put_writes(self, t, p, w):
        self.calls["put_writes"] += 1
        self.inner.put_writes(t, p, w)

    def get_writes(self, t, p):
        return self.inner.get_writes(t, p)

    def clear_writes(self, t, p):
        self.calls["clear_writes"] += 1
        self.inner.clear_writes(t, p)


def bench_steps(tmp, dsn):
    print()
    print("run steps with an untouched channel of 1 KB or 1 MB (us per step, marginal)")
    print(f"{'store':<16}{'1 KB':>10}{'1 MB':>10}{'1 MB - 1 KB':>14}")
    small, big = conversation(1024), conversation(1024 * 1024)
    stores = [("none", lambda: None), ("in-memory", z.InMemoryCheckpointStore),
              ("sqlite file", lambda: z.SqliteCheckpointStore(os.path.join(tmp, "steps.db")))]
    if dsn:
        stores.append(("postgresql", lambda: z.PostgresCheckpointStore(dsn, pool_size=1)))
        stores.append(("pg, async commit",
                       lambda: z.PostgresCheckpointStore(dsn + " options=-csynchronous_commit=off", pool_size=1)))
    for name, make in stores:
        engine = z.GraphEngine.compile(LOOP, z.NodeContext(), make())
        a = step_cost(engine, small) * 1e6
        b = step_cost(engine, big) * 1e6
        print(f"{name:<16}{a:>10.1f}{b:>10.1f}{b - a:>14.1f}")
    store = CountingStore()
    engine = z.GraphEngine.compile(LOOP, z.NodeContext(), store)
    engine.run(z.RunConfig("count", {"big": small, "limit": 100}, max_steps=101))
    per_step = {k: v / 100 for k, v in store.calls.items()}
    print("store writes per step of one task: " + ", ".join(f"{k} {v:.2f}" for k, v in per_step.items())
          + f" (the SQL stores run save + clear_writes as one transaction: "
          f"{per_step['put_writes'] + 1:.2f} transactions per step)")


# ------------------------------------------------- per step, SQLite, trivial nodes

SQLITE_CHAIN = 3000

# Baseline (a): the SQLite persister of Burr (a pure-Python agent library)
# with the per-step work that library does for it, written out here so the
# bench needs no extra package: after each step its persister hook calls
# save(), which logs at debug level (off), fills in the partition key, takes a
# cursor, serialises the state key by key through a single-dispatch function
# (State.serialize), json.dumps it, INSERTs one row (the table's primary key
# and its created_at index as the library creates them) and commits. Its
# state carries the library's own keys, the prior step and the sequence id,
# each set by a copying update. Not counted: the rest of that library's step
# loop (the plain loop of bench_boundary.py runs the nodes). Its connection
# is opened like ours, WAL with synchronous=NORMAL (the library leaves
# SQLite's defaults, a rollback journal with a sync per commit, which would
# make it several times slower): both keep every committed step across a
# crash of the process.
PRIOR_STEP, SEQUENCE_ID = "__PRIOR_STEP", "__SEQUENCE_ID"
FIELD_SERIALIZATION = {}
peer_log = logging.getLogger("bench.peer_persister")


@functools.singledispatch
def peer_serialize(value, **kwargs):
    return None if value is None else str(value)


@peer_serialize.register(str)
@peer_serialize.register(int)
@peer_serialize.register(float)
@peer_serialize.register(bool)
def _peer_primitive(value, **kwargs):
    return value


@peer_serialize.register(dict)
def _peer_dict(value, **kwargs):
    return {k: peer_serialize(v, **kwargs) for k, v in value.items()}


@peer_serialize.register(list)
def _peer_list(value, **kwargs):
    return [peer_serialize(v, **kwargs) for v in value]


class PeerState(dict):
    def get_all(self):
        return dict(self)

    def serialize(self, **kwargs):
        values = self.get_all()

        def one(k, v, **extra):
            if k in FIELD_SERIALIZATION:
                return FIELD_SERIALIZATION[k][0](v, **extra)
            return peer_serialize(v, **extra)

        return {k: one(k, v, **kwargs) for k, v in values.items()}


class PeerAction:
    __slots__ = ("name",)

    def __init__(self, name):
        self.name = name


class PeerSqlitePersister:
    PARTITION_KEY_DEFAULT = ""

    def __init__(self, connection, table_name="burr_state"):
        self.connection, self.table_name, self.serde_kwargs = connection, table_name, {}
        cursor = self.connection.cursor()
        cursor.execute(f"CREATE TABLE IF NOT EXISTS {table_name} (partition_key TEXT DEFAULT '', "
                       "app_id TEXT NOT NULL, sequence_id INTEGER NOT NULL, position TEXT NOT NULL, "
                       "status TEXT NOT NULL, state TEXT NOT NULL, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
                       "PRIMARY KEY (partition_key, app_id, sequence_id, position))")
        cursor.execute(f"CREATE INDEX IF NOT EXISTS {table_name}_created_at_index ON {table_name} (created_at)")
        self.connection.commit()

    def save(self, partition_key, app_id, sequence_id, position, state, status, **kwargs):
        peer_log.debug("saving %s, %s, %s, %s, %s, %s", partition_key, app_id, sequence_id, position, state, status)
        partition_key = partition_key if partition_key is not None else self.PARTITION_KEY_DEFAULT
        cursor = self.connection.cursor()
        json_state = json.dumps(state.serialize(**self.serde_kwargs))
        try:
            cursor.execute(f"INSERT INTO {self.table_name} (partition_key, app_id, sequence_id, position, state, "
                           f"status) VALUES (?, ?, ?, ?, ?, ?)",
                           (partition_key, app_id, sequence_id, position, json_state, status))
        except sqlite3.OperationalError as e:
            if "no such table" in str(e):
                raise RuntimeError(self.table_name) from e
            raise
        self.connection.commit()


class PeerPersisterHook:
    def __init__(self, persister):
        self.persister = persister

    def post_run_step(self, *, app_id, partition_key, sequence_id, state, action, result, exception,
                      **future_kwargs):
        status = "completed" if exception is None else "failed"
        self.persister.save(partition_key, app_id, sequence_id, action.name, state, status)


SQLITE_ROUNDS = 5


def sqlite_step_rows(tmp):
    path = os.path.join(tmp, "engine-steps.db")
    engine = z.GraphEngine.compile(chain(SQLITE_CHAIN), z.NodeContext(), z.SqliteCheckpointStore(path))
    plain = PlainGraph(chain(SQLITE_CHAIN), Step)
    counter = iter(range(10**9))

    def engine_run():
        engine.run(z.RunConfig(f"t{next(counter)}", max_steps=SQLITE_CHAIN + 1))

    def wal(db):
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("PRAGMA synchronous=NORMAL")
        return db

    # (a) Burr's SQLite persister and the hook that calls it, written out.
    burr = wal(sqlite3.connect(os.path.join(tmp, "burr.db")))
    persister = PeerSqlitePersister(burr)
    hook = PeerPersisterHook(persister)
    app = ["a0"]

    def burr_persist(step, state, tasks):
        # The library's bookkeeping of a step: the state carries the step's
        # name and the sequence id, each set by a copying update.
        position = tasks[0] if tasks else ""
        kept = {**state, PRIOR_STEP: position}
        kept = {**kept, SEQUENCE_ID: step}
        hook.post_run_step(app_id=app[0], partition_key=None, sequence_id=step, state=PeerState(kept),
                           action=PeerAction(position), result=None, exception=None)

    def burr_run():
        app[0] = f"a{next(counter)}"
        plain.run({}, burr_persist)

    # (b) One row and a commit per step: what a durable step needs at least.
    own = wal(sqlite3.connect(os.path.join(tmp, "own.db"), isolation_level=None))
    own.execute("CREATE TABLE IF NOT EXISTS steps (thread_id TEXT NOT NULL, checkpoint_id TEXT NOT NULL, "
                "parent_id TEXT NOT NULL, state TEXT NOT NULL, PRIMARY KEY (thread_id, checkpoint_id))")
    own_thread = ["o0", ""]

    def own_persist(step, state, tasks):
        cid = uuid.uuid4().hex
        own.execute("BEGIN")
        own.execute("INSERT INTO steps VALUES (?, ?, ?, ?)", (own_thread[0], cid, own_thread[1], json.dumps(state)))
        own.execute("COMMIT")
        own_thread[1] = cid

    def own_run():
        own_thread[0], own_thread[1] = f"o{next(counter)}", ""
        plain.run({}, own_persist)

    for fn in (engine_run, burr_run, own_run):
        fn()
    times = ([], [], [])
    for _ in range(SQLITE_ROUNDS):
        for fn, out in zip((engine_run, burr_run, own_run), times):
            gc.collect()
            t0 = time.perf_counter()
            fn()
            out.append((time.perf_counter() - t0) / SQLITE_CHAIN * 1e6)
    (eb, em), (ab, am), (ob, om) = ((min(t), statistics.median(t)) for t in times)
    print()
    print(f"per step, {SQLITE_CHAIN}-step chain of trivial nodes, SQLite store on a file (WAL, NORMAL), "
          f"best and median of {SQLITE_ROUNDS} rounds (us)")
    print(f"  engine                              best {eb:8.1f}  median {em:8.1f}")
    print(f"  (a) Burr's persister, written out   best {ab:8.1f}  median {am:8.1f}  "
          f"ratio {eb / ab:4.2f}x (median {em / am:4.2f}x)  goal <= 1.0x")
    print(f"  (b) one row + commit, sqlite3       best {ob:8.1f}  median {om:8.1f}  "
          f"ratio {eb / ob:4.2f}x (median {em / om:4.2f}x)  goal <= 1.5x")

    # What each commit writes: WAL frames (one page each) per step, counted
    # over a run short enough that no automatic WAL checkpoint comes between.
    short = 200
    short_engine = z.GraphEngine.compile(chain(short), z.NodeContext(), z.SqliteCheckpointStore(path))
    plain_short = PlainGraph(chain(short), Step)

    def frames(db_path, fn):
        with sqlite3.connect(db_path) as side:
            side.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            fn()
            return side.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchone()[1]

    def short_with(persist, reset):
        def go():
            reset()
            plain_short.run({}, persist)
        return go

    e_pages = frames(path, lambda: short_engine.run(z.RunConfig(f"t{next(counter)}", max_steps=short + 1)))
    a_pages = frames(os.path.join(tmp, "burr.db"),
                     short_with(burr_persist, lambda: app.__setitem__(0, f"a{next(counter)}")))
    o_pages = frames(os.path.join(tmp, "own.db"),
                     short_with(own_persist, lambda: own_thread.__setitem__(slice(0, 2), [f"o{next(counter)}", ""])))
    burr.close()
    own.close()
    print(f"  WAL pages written per step: engine {e_pages / short:.1f}, (a) {a_pages / short:.1f}, "
          f"(b) {o_pages / short:.1f}")


def postgres_step_rows(dsn):
    """The same chain with the PostgreSQL store: what a step costs with and
    without waiting for the commit's flush, beside one round trip (the load
    of a thread that is not there), and the WAL a step writes."""
    chain_len, rounds_n = 300, 3

    def lsn():
        out = subprocess.run(["psql", "-X", "-At", "-d", dsn, "-c", "SELECT pg_current_wal_lsn()"],
                             capture_output=True, text=True, check=True)
        return out.stdout.strip()

    def wal_bytes(a, b):
        out = subprocess.run(["psql", "-X", "-At", "-d", dsn, "-c", f"SELECT pg_wal_lsn_diff('{b}', '{a}')"],
                             capture_output=True, text=True, check=True)
        return int(out.stdout.strip())

    print()
    print(f"per step, {chain_len}-step chain of trivial nodes, PostgreSQL store, best and median of {rounds_n} "
          f"rounds (us)")
    for name, options in (("synchronous commit", ""), ("async commit", " options=-csynchronous_commit=off")):
        store = z.PostgresCheckpointStore(dsn + options, pool_size=1)
        engine = z.GraphEngine.compile(chain(chain_len), z.NodeContext(), store)
        engine.run(z.RunConfig(f"pg-warm-{time.time_ns()}", max_steps=chain_len + 1))
        times = []
        for _ in range(rounds_n):
            t0 = time.perf_counter()
            engine.run(z.RunConfig(f"pg-{time.time_ns()}", max_steps=chain_len + 1))
            times.append((time.perf_counter() - t0) / chain_len * 1e6)
        a = lsn()
        engine.run(z.RunConfig(f"pg-wal-{time.time_ns()}", max_steps=chain_len + 1))
        per_step_wal = wal_bytes(a, lsn()) / chain_len
        trips = []
        for _ in range(100):
            t0 = time.perf_counter()
            store.load_latest("no-such-thread")
            trips.append((time.perf_counter() - t0) * 1e6)
        print(f"  {name:<20} best {min(times):8.1f}  median {statistics.median(times):8.1f}  "
              f"round trip {statistics.median(trips):6.1f}  WAL bytes per step {per_step_wal:,.0f}")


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
    dsn, started = postgres_dsn()
    try:
        run(dsn)
    finally:
        if started:
            subprocess.run([str(ROOT / "scripts" / "pg.sh"), "stop"], capture_output=True)


def run(dsn):
    state_bytes = len(json.dumps(checkpoints("size", 1)[0].channel_values))
    print(f"checkpoint stores: {CHANNELS} channels, ~{state_bytes // 1024} KiB state, one channel changes per step")
    print(f"{'store':<16}{'saves/s':>10}{'loads/s':>10}{'values/step':>13}{'bytes/step':>12}")
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.db")
        rows.append(("in-memory", z.InMemoryCheckpointStore(), 5000, None))
        rows.append(("sqlite :memory:", z.SqliteCheckpointStore(":memory:"), 2000, None))
        rows.append(("sqlite file", z.SqliteCheckpointStore(path), 2000, lambda: sqlite_bytes(path)))
        if dsn:
            rows.append(("postgresql", z.PostgresCheckpointStore(dsn, pool_size=1), 500,
                         lambda: postgres_bytes(dsn)))
            # The same without waiting for the commit's disk flush: what the
            # store itself costs, apart from the disk.
            rows.append(("pg, async commit", z.PostgresCheckpointStore(
                dsn + " options=-csynchronous_commit=off", pool_size=1), 1000, None))
        plain = plain_sqlite_rate(os.path.join(tmp, "plain.db"), 2000)
        for name, store, steps, size_of in rows:
            rate, load_rate, per_step, grow = bench_store(name.split()[0], store, steps, size_of)
            grow_text = f"{grow:,.0f}" if grow is not None else "-"
            print(f"{name:<16}{rate:>10,.0f}{load_rate:>10,.0f}{per_step:>13.2f}{grow_text:>12}")
        if not dsn:
            print("postgresql      (no server could be started)")
        print(f"{'plain sqlite3':<16}{plain:>10,.0f}{'-':>10}{1.0:>13.2f}{'-':>12}  (same rows, one transaction each)")
        print(f"whole state per step would be ~{state_bytes:,} bytes")
        bench_steps(tmp, dsn)
        sqlite_step_rows(tmp)
        if dsn:
            postgres_step_rows(dsn)


if __name__ == "__main__":
    main()
