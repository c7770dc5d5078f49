"""Database stores wait on disk and network without the interpreter lock: other
Python threads keep running while a store call (or an engine state call on a
database store) waits, and many threads can share one store and one engine."""
import contextlib
import os
import subprocess
import sys
import threading
import time
import uuid

import pytest

import zelmarik_engine as z

from store_helpers import make_checkpoint, make_write

# The slow peers below hold a call until another Python thread has made
# MIN_TICKS ticks while the call waits (it sleeps 2 ms per tick), and only
# then let it through: a call that kept the interpreter lock freezes that
# thread, and the peer gives up holding after MAX_HOLD seconds, so the call
# then comes back without having been let through. No wall-clock margin:
# however slow the machine, the ticks come before the release.
MIN_TICKS = 10
MAX_HOLD = 20
JOIN_TIMEOUT = 120


def _plain_env():
    # Helper processes run without the sanitizer preload.
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


class Ticker:
    """A Python thread that counts while the test's thread is busy."""

    def __init__(self):
        self.ticks = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.ticks += 1
            time.sleep(0.002)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=JOIN_TIMEOUT)


def ticks_while_held(call, release):
    """Runs call() while a peer holds it; another thread lets the peer go
    with release() once a ticking thread has made MIN_TICKS ticks since the
    call began. Returns the call's result, the ticks made meanwhile and
    whether the call came back only after it was let go."""
    ticker = Ticker()
    released = threading.Event()
    began = threading.Event()

    def releaser():
        began.wait(JOIN_TIMEOUT)
        before = ticker.ticks
        deadline = time.monotonic() + JOIN_TIMEOUT
        while ticker.ticks - before < MIN_TICKS and time.monotonic() < deadline:
            time.sleep(0.002)
        released.set()
        release()

    thread = threading.Thread(target=releaser, daemon=True)
    try:
        while ticker.ticks < 3:
            time.sleep(0.001)
        before = ticker.ticks
        thread.start()
        began.set()
        result = call()
        let_go_first = released.is_set()
        return result, ticker.ticks - before, let_go_first
    finally:
        began.set()
        thread.join(timeout=JOIN_TIMEOUT)
        ticker.stop()


def run_threads(target, count):
    """Runs target(i) on count threads at once; re-raises the first failure."""
    errors = []
    start = threading.Barrier(count)

    def body(i):
        try:
            start.wait(timeout=JOIN_TIMEOUT)
            target(i)
        except BaseException as e:  # noqa: BLE001 - handed to the test's thread
            errors.append(e)

    threads = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=JOIN_TIMEOUT)
    assert not any(t.is_alive() for t in threads), "threads still running: hang"
    if errors:
        raise errors[0]


# ---- slow peers ------------------------------------------------------------------------

# Another process holds the SQLite file's write lock until it is told to let
# go (a line on its input) or MAX_HOLD passes, so a write waits in the store's
# busy timeout (30 s, longer). WAL mode lets reads through, so only the
# writing calls wait.
HOLD_WRITE_LOCK = r"""
import select, sqlite3, sys
con = sqlite3.connect(sys.argv[1], isolation_level=None)
con.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
select.select([sys.stdin], [], [], float(sys.argv[2]))
con.execute("COMMIT")
"""


@contextlib.contextmanager
def write_locked(path):
    """Yields the function that lets the lock go."""
    child = subprocess.Popen([sys.executable, "-c", HOLD_WRITE_LOCK, str(path), str(MAX_HOLD)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=_plain_env())

    def release():
        child.stdin.write("go\n")
        child.stdin.flush()

    try:
        assert child.stdout.readline().strip() == "locked"
        yield release
    finally:
        child.kill()
        child.wait(timeout=30)


# A TCP front for the PostgreSQL server's Unix socket that, once told "hold",
# holds the server's answers until told "release" (or MAX_HOLD passes). It
# runs in a child process, so it keeps forwarding whatever the test process
# does. It prints its port, then reads its orders from its input, answering
# "ok" to each.
HOLDING_PROXY = r"""
import selectors, socket, sys, threading
path = sys.argv[1]
max_hold = float(sys.argv[2])
listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)
released = threading.Event()
released.set()

def pump(client):
    server = socket.socket(socket.AF_UNIX)
    server.connect(path)
    sel = selectors.DefaultSelector()
    sel.register(client, selectors.EVENT_READ, server)
    sel.register(server, selectors.EVENT_READ, client)
    while True:
        for key, _ in sel.select():
            data = key.fileobj.recv(65536)
            if not data:
                client.close(); server.close()
                return
            if key.fileobj is server:
                released.wait(max_hold)
            key.data.sendall(data)

def accept():
    while True:
        client, _ = listener.accept()
        threading.Thread(target=pump, args=(client,), daemon=True).start()

threading.Thread(target=accept, daemon=True).start()
for line in sys.stdin:
    if line.strip() == "hold":
        released.clear()
    else:
        released.set()
    print("ok", flush=True)
"""


class HoldingProxy:
    def __init__(self, socket_path):
        self._child = subprocess.Popen([sys.executable, "-c", HOLDING_PROXY, socket_path, str(MAX_HOLD)],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=_plain_env())
        self.port = int(self._child.stdout.readline())
        self._lock = threading.Lock()

    def _order(self, word):
        with self._lock:
            self._child.stdin.write(word + "\n")
            self._child.stdin.flush()
            assert self._child.stdout.readline().strip() == "ok"

    def hold(self):
        self._order("hold")

    def release(self):
        self._order("release")

    def close(self):
        self._child.kill()
        self._child.wait(timeout=30)


@pytest.fixture
def slow_pg(postgres):
    params = dict(item.split("=", 1) for item in postgres.dsn.split())
    proxy = HoldingProxy(f"{params['host']}/.s.PGSQL.{params['port']}")
    yield proxy, (f"host=127.0.0.1 port={proxy.port} dbname={params['dbname']} user={params['user']} "
                  "sslmode=disable gssencmode=disable")
    proxy.close()


# ---- what is called ----------------------------------------------------------------------

ADD_REDUCER = "unlocked_waits_add"
z.ReducerRegistry.register_reducer(ADD_REDUCER, lambda current, incoming: (current or 0) + incoming)


class Noop(z.GraphNode):
    def run(self, input):  # noqa: A002
        return []


NOOP_TYPE = "unlocked_waits_noop"
z.NodeFactory.register_type(NOOP_TYPE, lambda name, config, ctx: Noop(name))

DEFINITION = {"schema_version": 1, "name": "unlocked",
              "channels": {"count": {"default": 0}, "log": {"reducer": "append", "default": []},
                           "total": {"reducer": ADD_REDUCER, "default": 0}},
              "nodes": [{"name": "n", "type": NOOP_TYPE}],
              "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}]}


def compile_engine(store):
    return z.GraphEngine.compile(DEFINITION, z.NodeContext(), store)


def values_of(engine, tid):
    return {name: c["value"] for name, c in engine.get_state(tid)["channels"].items()}


class Scene:
    """A store with one saved checkpoint (with a pending write) and an engine
    on that store whose thread has one update."""

    def __init__(self, store):
        self.store = store
        self.tid = "t-" + uuid.uuid4().hex
        self.cp = make_checkpoint(self.tid, {"k": 1})
        store.save(self.cp)
        store.put_writes(self.tid, self.cp.id, make_write("w0"))
        self.engine = compile_engine(store)
        self.etid = "e-" + uuid.uuid4().hex
        self.engine.update_state(self.etid, {"count": 1, "log": ["a"]})


def _save(s):
    s.store.save(make_checkpoint(s.tid, {"k": 2}, parent_id=s.cp.id))
    assert s.store.load_latest(s.tid).channel_values == {"k": 2}


def _put_writes(s):
    s.store.put_writes(s.tid, s.cp.id, make_write("w1"))
    assert [w.task_id for w in s.store.get_writes(s.tid, s.cp.id)] == ["w0", "w1"]


def _clear_writes(s):
    s.store.clear_writes(s.tid, s.cp.id)
    assert s.store.get_writes(s.tid, s.cp.id) == []


def _delete_thread(s):
    s.store.delete_thread(s.tid)
    assert s.store.load_latest(s.tid) is None


def _load_latest(s):
    assert s.store.load_latest(s.tid).id == s.cp.id


def _load_by_id(s):
    assert s.store.load_by_id(s.cp.id).channel_values == {"k": 1}


def _list(s):
    assert [c.id for c in s.store.list(s.tid)] == [s.cp.id]


def _get_writes(s):
    assert [w.task_id for w in s.store.get_writes(s.tid, s.cp.id)] == ["w0"]


def _update_state_dict(s):
    s.engine.update_state(s.etid, {"count": 5, "log": ["b"]})
    assert values_of(s.engine, s.etid) == {"count": 5, "log": ["a", "b"], "total": 0}


def _update_state_list(s):
    s.engine.update_state(s.etid, [z.ChannelWrite("log", ["b"]), z.ChannelWrite("count", 9)])
    assert values_of(s.engine, s.etid) == {"count": 9, "log": ["a", "b"], "total": 0}


def _fork(s):
    new = "f-" + uuid.uuid4().hex
    new_id = s.engine.fork(s.etid, new)
    assert s.engine.get_state(new)["checkpoint_id"] == new_id


def _get_state(s):
    assert values_of(s.engine, s.etid)["log"] == ["a"]


def _get_state_history(s):
    assert len(s.engine.get_state_history(s.etid)) == 1


WRITING_CALLS = [_save, _put_writes, _clear_writes, _delete_thread, _update_state_dict, _update_state_list, _fork]
READING_CALLS = [_load_latest, _load_by_id, _list, _get_writes, _get_state, _get_state_history]


# ---- other threads keep running ----------------------------------------------------------


@pytest.mark.asan
@pytest.mark.parametrize("call", WRITING_CALLS, ids=lambda f: f.__name__.lstrip("_"))
def test_sqlite_write_waiting_for_the_file_lock_leaves_other_threads_running(tmp_path, call):
    path = tmp_path / "checkpoints.db"
    scene = Scene(z.SqliteCheckpointStore(str(path)))
    with write_locked(path) as release:
        _, ticks, let_go_first = ticks_while_held(lambda: call(scene), release)
    assert let_go_first  # the call waited for the lock, and other threads ran meanwhile
    assert ticks >= MIN_TICKS


@pytest.mark.asan
def test_sqlite_constructor_waiting_for_the_file_lock_leaves_other_threads_running(tmp_path):
    path = tmp_path / "checkpoints.db"
    z.SqliteCheckpointStore(str(path)).save(make_checkpoint("t", {"k": 1}))
    with write_locked(path) as release:
        store, ticks, let_go_first = ticks_while_held(lambda: z.SqliteCheckpointStore(str(path)), release)
    assert let_go_first
    assert ticks >= MIN_TICKS
    assert store.load_latest("t").channel_values == {"k": 1}


@pytest.mark.asan
@pytest.mark.parametrize("call", WRITING_CALLS + READING_CALLS, ids=lambda f: f.__name__.lstrip("_"))
def test_postgres_call_waiting_for_the_server_leaves_other_threads_running(slow_pg, call):
    proxy, dsn = slow_pg
    scene = Scene(z.PostgresCheckpointStore(dsn, pool_size=1))
    proxy.hold()
    _, ticks, let_go_first = ticks_while_held(lambda: call(scene), proxy.release)
    assert let_go_first
    assert ticks >= MIN_TICKS


@pytest.mark.asan
def test_postgres_constructor_waiting_for_the_server_leaves_other_threads_running(slow_pg):
    proxy, dsn = slow_pg
    proxy.hold()
    store, ticks, let_go_first = ticks_while_held(lambda: z.PostgresCheckpointStore(dsn, pool_size=1), proxy.release)
    assert let_go_first
    assert ticks >= MIN_TICKS
    assert store.pool_size == 1 and store.load_latest("t-" + uuid.uuid4().hex) is None


@pytest.mark.asan
def test_a_failing_call_comes_back_with_the_lock(tmp_path):
    # Failures of calls made without the lock reach Python as usual, with
    # the lock taken back first.
    store = z.SqliteCheckpointStore(str(tmp_path / "checkpoints.db"))
    engine = compile_engine(store)
    for _ in range(3):
        with pytest.raises(ValueError):
            store.list("t", -1)
        with pytest.raises(ValueError, match="has no checkpoint"):
            engine.fork("nobody", "other")
        with pytest.raises(ValueError, match="is not a node"):
            engine.update_state("t", {"count": 1}, "ghost")
        with pytest.raises(ValueError, match="needs a thread id"):
            engine.update_state("", [z.ChannelWrite("count", 1)])
    assert store.load_latest("t") is None and store.load_latest("other") is None


# ---- many threads on one store -------------------------------------------------------------


@pytest.mark.asan
def test_many_threads_share_one_store(store, thread_id):
    shared = thread_id + "-shared"
    rounds = 6

    def work(i):
        mine = f"{thread_id}-{i}"
        parent = ""
        for r in range(rounds):
            cp = make_checkpoint(mine, {"i": i, "r": r, "same": "x" * 200}, parent_id=parent, step=r)
            store.save(cp)
            store.put_writes(mine, cp.id, make_write(f"w{i}-{r}", writes=[["c", r]]))
            assert store.load_latest(mine).id == cp.id
            assert store.load_by_id(cp.id).channel_values == {"i": i, "r": r, "same": "x" * 200}
            assert [w.task_id for w in store.get_writes(mine, cp.id)] == [f"w{i}-{r}"]
            store.clear_writes(mine, cp.id)
            assert store.get_writes(mine, cp.id) == []
            store.save(make_checkpoint(shared, {"from": i, "r": r}))
            parent = cp.id
        assert [c.channel_values["r"] for c in store.list(mine, 100)] == list(range(rounds - 1, -1, -1))
        if i % 2:
            store.delete_thread(mine)
            assert store.list(mine) == []

    count = 8
    run_threads(work, count)
    assert sorted((c.channel_values["from"], c.channel_values["r"]) for c in store.list(shared, 1000)) == \
        sorted((i, r) for i in range(count) for r in range(rounds))
    for i in range(0, count, 2):
        assert len(store.list(f"{thread_id}-{i}")) == rounds
    store.delete_thread(shared)


@pytest.mark.asan
def test_many_threads_share_one_engine(store):
    # Python reducer updates keep the lock while the other state calls on the
    # same store let it go: they must not wait for each other for ever.
    engine = compile_engine(store)
    base = "e-" + uuid.uuid4().hex
    rounds = 5

    def work(i):
        tid = f"{base}-{i}"
        for r in range(rounds):
            engine.update_state(tid, {"total": 2, "log": [r]})
            engine.update_state(tid, [z.ChannelWrite("count", r), z.ChannelWrite("total", 1)])
            assert values_of(engine, tid) == {"count": r, "log": list(range(r + 1)), "total": 3 * (r + 1)}
        assert len(engine.get_state_history(tid, 100)) == 2 * rounds
        copy = engine.fork(tid, tid + "-copy")
        assert engine.get_state(tid + "-copy")["checkpoint_id"] == copy
        assert values_of(engine, tid + "-copy")["total"] == 3 * rounds

    run_threads(work, 8)


class DictStore(z.CheckpointStore):
    """A checkpoint store written in Python: the engine calls back into it."""

    def __init__(self):
        super().__init__()
        self.by_id = {}  # in the order of saving
        self.lock = threading.Lock()

    def save(self, checkpoint):
        with self.lock:
            self.by_id[checkpoint.id] = checkpoint

    def load_latest(self, thread_id):
        mine = self.list(thread_id, 1)
        return mine[0] if mine else None

    def load_by_id(self, checkpoint_id):
        with self.lock:
            return self.by_id.get(checkpoint_id)

    def list(self, thread_id, limit):
        with self.lock:
            return [c for c in reversed(self.by_id.values()) if c.thread_id == thread_id][:limit]

    def delete_thread(self, thread_id):
        with self.lock:
            self.by_id = {k: c for k, c in self.by_id.items() if c.thread_id != thread_id}


@pytest.mark.asan
def test_state_calls_on_a_python_store_from_many_threads():
    store = DictStore()
    engine = compile_engine(store)
    base = "p-" + uuid.uuid4().hex

    def work(i):
        tid = f"{base}-{i}"
        engine.update_state(tid, {"total": 4, "count": i})
        assert values_of(engine, tid) == {"count": i, "log": [], "total": 4}
        assert len(engine.get_state_history(tid)) == 1
        engine.fork(tid, tid + "-copy")
        assert values_of(engine, tid + "-copy")["total"] == 4

    run_threads(work, 8)
    assert len(store.by_id) == 16


@pytest.mark.asan
@pytest.mark.parametrize("what", ["checkpoint", "write"])
def test_records_changed_by_another_thread_during_a_call(tmp_path, what):
    # The call works on a copy of the record it was given: another thread
    # that replaces the record's fields meanwhile changes neither what is
    # saved nor memory the store still reads.
    store = z.SqliteCheckpointStore(str(tmp_path / "checkpoints.db"))
    tid = "t-" + uuid.uuid4().hex
    parent = make_checkpoint(tid)
    store.save(parent)
    record = make_checkpoint(tid, {"v": []}) if what == "checkpoint" else make_write("w", writes=[["c", []]])
    stop = threading.Event()

    def shape(n):
        return [n] * (n % 50)

    def mutate():
        n = 0
        while not stop.is_set():
            n += 1
            if what == "checkpoint":
                record.channel_values = {"v": shape(n)}
            else:
                record.writes = [["c", shape(n)]]

    mutator = threading.Thread(target=mutate, daemon=True)
    mutator.start()
    try:
        for i in range(200):
            if what == "checkpoint":
                record.id = f"{tid}-{i}"
                store.save(record)
            else:
                record.task_id = f"w{i}"
                store.put_writes(tid, parent.id, record)
    finally:
        stop.set()
        mutator.join(timeout=JOIN_TIMEOUT)
    if what == "checkpoint":
        stored = [c.channel_values["v"] for c in store.list(tid, 1000) if c.id != parent.id]
    else:
        stored = [w.writes[0][1] for w in store.get_writes(tid, parent.id)]
    assert len(stored) == 200
    for v in stored:
        assert v == ([v[0]] * len(v) if v else [])
        assert not v or len(v) == v[0] % 50


# ---- replacing the store while a state call waits ---------------------------------------------


@pytest.mark.asan
def test_store_is_not_replaced_under_a_waiting_state_call(tmp_path):
    path = tmp_path / "checkpoints.db"
    store = z.SqliteCheckpointStore(str(path))
    engine = compile_engine(store)
    tid = "t-" + uuid.uuid4().hex
    refused = []
    with write_locked(path) as release:
        worker = threading.Thread(target=engine.update_state, args=(tid, {"count": 3}), daemon=True)
        worker.start()
        # The lock is let go once a replacement was refused (or the call has
        # ended without one being refused, which fails below).
        while worker.is_alive() and not refused:
            try:
                engine.set_checkpoint_store(store)  # the same store: harmless if accepted
            except RuntimeError as e:
                refused.append(str(e))
            time.sleep(0.005)
        release()
        worker.join(timeout=JOIN_TIMEOUT)
    assert not worker.is_alive()
    assert refused and "set_checkpoint_store() called while" in refused[0]
    assert values_of(engine, tid)["count"] == 3
    # Once the call has returned the store can be replaced again.
    other = z.InMemoryCheckpointStore()
    engine.set_checkpoint_store(other)
    assert engine._pycheckpointstore is other and engine.get_state(tid) is None


# ---- interpreter exit ---------------------------------------------------------------------


EXIT_DURING_A_WAIT = r"""
import sys, threading, time
import zelmarik_engine as z
sys.path.insert(0, sys.argv[2])
from store_helpers import make_checkpoint
store = z.SqliteCheckpointStore(sys.argv[1])
print("ready", flush=True)
sys.stdin.readline()  # the file is locked now
threading.Thread(target=store.save, args=(make_checkpoint("t"),), daemon=True).start()
time.sleep(0.3)
print("leaving", flush=True)
"""


@pytest.mark.asan
def test_interpreter_exits_while_a_daemon_thread_waits_in_a_store_call(tmp_path):
    # The store's busy timeout is 30 s; the interpreter leaves long before.
    path = tmp_path / "checkpoints.db"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    child = subprocess.Popen([sys.executable, "-c", EXIT_DURING_A_WAIT, str(path), os.path.dirname(__file__)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env)
    try:
        assert child.stdout.readline() == "ready\n"
        with write_locked(path):
            out, err = child.communicate("go\n", timeout=20)
    finally:
        child.kill()
        child.wait(timeout=30)
    assert child.returncode == 0, err
    assert out == "leaving\n"
