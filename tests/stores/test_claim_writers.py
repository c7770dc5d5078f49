"""One writer per thread of a store's data, and claims answered only once the
writer that made them is gone: a second writer of the holding process (of
each kind) while another process resumes, two store objects over one data,
a store error or Ctrl-C while a claim's or a hand-back's writes are saved,
descriptors and the side file's mode (a PostgreSQL hold session ended under
its writer: test_lost_hold.py). Each case counts the approved act: it runs once."""
import json
import os
import stat
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

import pytest

import zelmarik_engine as zk

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import hold_peer  # noqa: E402

BOUND_S = 60.0


def wait_for(path, bound=BOUND_S):
    end = time.monotonic() + bound
    while not os.path.exists(path):
        assert time.monotonic() < end, f"{path} never appeared"
        time.sleep(0.005)


def acts(directory):
    path = Path(directory) / "acts"
    return path.read_text().splitlines() if path.exists() else []


def peer(*args):
    return subprocess.Popen([sys.executable, str(HERE / "hold_peer.py"), *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})


def answer(proc):
    out, err = proc.communicate(timeout=BOUND_S * 2)
    assert proc.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])


@pytest.fixture
def pg_target(postgres, request):
    schema = "zk_claims_" + uuid.uuid4().hex[:12]
    postgres.psql(f"CREATE SCHEMA {schema}")
    request.addfinalizer(lambda: postgres.psql(f"DROP SCHEMA {schema} CASCADE"))
    return postgres, f"{postgres.dsn} options='-c search_path={schema}'"


def target_for(kind, tmp_path, request):
    if kind == "sqlite":
        return None, str(tmp_path / "claims.db")
    return request.getfixturevalue("pg_target")


def pause(kind, target, directory, thread):
    store = hold_peer.make_store(kind, target)
    engine = hold_peer.engine_for(store, str(directory), False)
    assert engine.run(zk.RunConfig(thread)).interrupted


SECOND_WRITERS = ["other-thread", "edit-other", "second-object", "double-click", "none"]


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
@pytest.mark.parametrize("second", SECOND_WRITERS)
def test_a_second_writer_of_the_holding_process_keeps_its_hold(kind, second, tmp_path, request):
    # Process A resumes and acts, then another writer of A works (each kind);
    # process B resumes the same thread meanwhile. B may not take the
    # thread, nor answer A's live claim: the act runs once.
    _, target = target_for(kind, tmp_path, request)
    thread = "t-" + uuid.uuid4().hex
    pause(kind, target, tmp_path, thread)
    holder = peer("holder", kind, target, str(tmp_path), thread, second)
    wait_for(tmp_path / "second")
    resumer = peer("resumer", kind, target, str(tmp_path), thread)
    wait_for(tmp_path / "trying")
    # B had its chance to take the thread (it would have finished by now
    # had it got it); then A lets go.
    try:
        resumer.wait(timeout=1.0)
    except subprocess.TimeoutExpired:
        pass
    (tmp_path / "release").touch()
    a, b = answer(holder), answer(resumer)
    assert a == {"ok": True, "error": ""}
    assert not b["ok"] and "not waiting at an interrupt (its latest checkpoint is Completed)" in b["error"]
    assert acts(tmp_path) == ["act"]


class ListStore(zk.CheckpointStore):
    """Checkpoints and pending writes in shared lists, oldest first; `fail`
    names a put_writes to refuse ("unsaved": writes for a checkpoint not yet
    stored; "after-claim": the same once a claim is stored, as a hand-back's;
    "all"; or a node's name: that node's writes), `error` what it raises."""

    def __init__(self, shared=None, key=None):
        super().__init__()
        self.shared = shared if shared is not None else {"saved": [], "writes": []}
        self.key = key
        self.fail = None
        self.error = OSError("disk full")

    def save(self, checkpoint):
        saved = self.shared["saved"]
        saved[:] = [c for c in saved if (c.thread_id, c.id) != (checkpoint.thread_id, checkpoint.id)]
        saved.append(checkpoint)

    def load_latest(self, thread_id):
        newest = self.list(thread_id, 1)
        return newest[0] if newest else None

    def load_by_id(self, checkpoint_id):
        return next((c for c in reversed(self.shared["saved"]) if c.id == checkpoint_id), None)

    def list(self, thread_id, limit=100):
        return [c for c in reversed(self.shared["saved"]) if c.thread_id == thread_id][:int(limit)]

    def delete_thread(self, thread_id):
        self.shared["saved"][:] = [c for c in self.shared["saved"] if c.thread_id != thread_id]

    def put_writes(self, thread_id, parent_checkpoint_id, write):
        unsaved = self.load_by_id(parent_checkpoint_id) is None
        claimed = any("claimed_by" in (c.metadata or {}) for c in self.shared["saved"] if c.thread_id == thread_id)
        if self.fail in ("all", write.node_name) or (self.fail == "unsaved" and unsaved) or (
                self.fail == "after-claim" and unsaved and claimed):
            raise self.error
        writes = self.shared["writes"]
        writes[:] = [w for w in writes if (w[0], w[1], w[2].task_id) != (thread_id, parent_checkpoint_id,
                                                                          write.task_id)]
        writes.append((thread_id, parent_checkpoint_id, write))

    def get_writes(self, thread_id, parent_checkpoint_id):
        return [w[2] for w in self.shared["writes"] if (w[0], w[1]) == (thread_id, parent_checkpoint_id)]

    def clear_writes(self, thread_id, parent_checkpoint_id):
        self.shared["writes"][:] = [w for w in self.shared["writes"] if (w[0], w[1]) != (thread_id,
                                                                                         parent_checkpoint_id)]


class KeyedStore(ListStore):
    def data_key(self):
        return self.key


class Counted(zk.GraphNode):
    """Counts its acts in COUNTS[name]; `ask` pauses for an answer first and,
    while GATES holds an event for its thread, marks it and waits."""

    def __init__(self, name):
        super().__init__(name)
        self.name = name

    def run(self, input):  # noqa: A002
        if self.name == "ask" and input.ctx.resume_value is None:
            raise zk.NodeInterrupt("pay?")
        COUNTS[self.name] = COUNTS.get(self.name, 0) + 1
        if self.name == "ask" and FAIL_NODE:
            raise ValueError("the node failed")
        gate = GATES.get(input.ctx.thread_id)
        if self.name == "ask" and gate is not None:
            gate[0].set()
            assert gate[1].wait(BOUND_S)
        return zk.ChannelWrite(self.name, input.ctx.resume_value or "done")


COUNTS = {}
GATES = {}
FAIL_REDUCE = []
FAIL_NODE = []


def failing_reducer(current, incoming):
    if FAIL_REDUCE:
        raise ValueError("the reducer failed")
    return incoming


zk.NodeFactory.register_type("claims_counted", lambda name, config, ctx: Counted(name))
zk.ReducerRegistry.register_reducer("claims_failing", failing_reducer)


def counted_graph(sibling=False, reducer=None):
    nodes = [{"name": "ask", "type": "claims_counted"}]
    edges = [{"from": "__start__", "to": "ask"}, {"from": "ask", "to": "__end__"}]
    if sibling:
        nodes.append({"name": "sib", "type": "claims_counted"})
        edges += [{"from": "__start__", "to": "sib"}, {"from": "sib", "to": "__end__"}]
    channels = {"ask": {"reducer": reducer} if reducer else {}, "sib": {}}
    return {"schema_version": zk.TOPOLOGY_SCHEMA_VERSION, "channels": channels, "nodes": nodes, "edges": edges}


def two_objects(kind, tmp_path, request):
    if kind == "postgres":
        _, target = request.getfixturevalue("pg_target")
        return zk.PostgresCheckpointStore(target, pool_size=2), zk.PostgresCheckpointStore(target, pool_size=2)
    if kind == "sqlite-shared-memory":
        name = f"file:zk{uuid.uuid4().hex}?mode=memory&cache=shared"
        return zk.SqliteCheckpointStore(name), zk.SqliteCheckpointStore(name)
    if kind == "sqlite-file":
        path = str(tmp_path / "two.db")
        return zk.SqliteCheckpointStore(path), zk.SqliteCheckpointStore(path)
    shared = {"saved": [], "writes": []}
    if kind == "python-keyed":
        return KeyedStore(shared, "db-1"), KeyedStore(shared, "db-1")
    return ListStore(shared), ListStore(shared)


@pytest.mark.parametrize("kind", ["sqlite-shared-memory", "sqlite-file", "postgres", "python-keyed",
                                  "python-unkeyed"])
@pytest.mark.parametrize("second", ["resume", "update_state then resume"])
def test_two_store_objects_over_one_data_answer_no_live_claim(kind, second, tmp_path, request):
    one, two = two_objects(kind, tmp_path, request)
    first = zk.GraphEngine.compile(counted_graph(), zk.NodeContext(), one)
    other = zk.GraphEngine.compile(counted_graph(), zk.NodeContext(), two)
    thread = "t-" + uuid.uuid4().hex
    assert first.run(zk.RunConfig(thread)).interrupted
    COUNTS.clear()
    acted, release = threading.Event(), threading.Event()
    GATES[thread] = (acted, release)
    results = {}

    def resume_a():
        results["a"] = first.resume(thread, "a")

    a = threading.Thread(target=resume_a)
    a.start()
    assert acted.wait(BOUND_S)
    del GATES[thread]
    errors = []

    def resume_b():
        try:
            if second != "resume":
                other.update_state(thread, {"sib": "edited"})
            results["b"] = other.resume(thread, "b")
        except RuntimeError as e:
            errors.append(str(e))

    b = threading.Thread(target=resume_b)
    b.start()
    b.join(1.0)  # B had its chance to act while A holds
    release.set()
    a.join(BOUND_S)
    b.join(BOUND_S)
    assert results["a"].output["ask"] == "a"
    assert COUNTS == {"ask": 1}
    assert "b" not in results and len(errors) == 1
    # Refused at once where the hold is the data's; after A where only the
    # claim's writer keeps B out (a Python store that names no data).
    assert "is being written by a running" in errors[0] or "its latest checkpoint is" in errors[0], errors


def test_a_put_writes_failing_while_a_claim_is_saved_keeps_the_pause_whole():
    store = ListStore()
    engine = zk.GraphEngine.compile(counted_graph(sibling=True), zk.NodeContext(), store)
    thread = "t-" + uuid.uuid4().hex
    COUNTS.clear()
    assert engine.run(zk.RunConfig(thread)).interrupted
    assert COUNTS == {"sib": 1}
    store.fail = "all"
    with pytest.raises(OSError, match="disk full"):
        engine.resume(thread, "yes")
    store.fail = None
    assert engine.resume(thread, "yes").output["ask"] == "yes"
    assert COUNTS == {"sib": 1, "ask": 1}


@pytest.mark.parametrize("failure", ["node raises", "reducer fails"])
@pytest.mark.parametrize("error", [OSError("disk full"), KeyboardInterrupt()], ids=["store-error", "ctrl-c"])
def test_a_hand_back_that_fails_keeps_the_step_error_and_the_act(failure, error):
    # The answered task acts, then the step fails (the node raises, or the
    # reducer of what it wrote); the pause's hand-back cannot be saved. The
    # caller gets the step's own error with the hand-back's failure beside
    # it (a note), or the hand-back's Ctrl-C; the claim stays, and the next
    # resume answers it: an act recorded before the failure is not run again.
    store = ListStore()
    store.error = error
    engine = zk.GraphEngine.compile(counted_graph(sibling=True, reducer="claims_failing"), zk.NodeContext(), store)
    thread = "t-" + uuid.uuid4().hex
    COUNTS.clear()
    assert engine.run(zk.RunConfig(thread)).interrupted
    store.fail = "after-claim"
    flag = FAIL_NODE if failure == "node raises" else FAIL_REDUCE
    flag.append(True)
    try:
        with pytest.raises(BaseException) as raised:
            engine.resume(thread, "yes")
    finally:
        flag.clear()
        store.fail = None
    if isinstance(error, KeyboardInterrupt):
        assert raised.type is KeyboardInterrupt
    else:
        assert raised.type is ValueError, raised.value
        assert str(raised.value) == ("the node failed" if failure == "node raises" else "the reducer failed")
        notes = "\n".join(getattr(raised.value, "__notes__", []))
        assert "the pause could not be handed back (OSError: disk full)" in notes or (
            "the pause could not be handed back" in notes and "disk full" in notes), notes
    assert COUNTS == {"sib": 1, "ask": 1}
    assert engine.resume(thread, "yes").output["ask"] == "yes"
    # The node that raised finished nothing: it runs again; the act whose
    # reducer failed was recorded: it does not.
    assert COUNTS == {"sib": 1, "ask": 2 if failure == "node raises" else 1}


def test_a_first_pause_is_never_saved_without_a_sibling_write():
    # One task of the first step pauses; its sibling finishes, and its write
    # cannot be stored. The run raises the store's error, and no checkpoint
    # read later stands for the pause without the sibling's write: going on
    # runs the sibling again (its work was not kept), never drops it.
    store = ListStore()
    store.fail = "sib"
    engine = zk.GraphEngine.compile(counted_graph(sibling=True), zk.NodeContext(), store)
    thread = "t-" + uuid.uuid4().hex
    COUNTS.clear()
    with pytest.raises(OSError, match="disk full"):
        engine.run(zk.RunConfig(thread))
    store.fail = None
    assert COUNTS == {"sib": 1}
    for cp in store.list(thread):
        if cp.interrupt_phase == zk.CheckpointPhase.NodeInterrupt:
            assert any(w.node_name == "sib" for w in store.get_writes(thread, cp.id)), "a pause without sib's write"
    latest = store.load_latest(thread)
    if latest is not None and latest.interrupt_phase == zk.CheckpointPhase.NodeInterrupt:
        result = engine.resume(thread, "yes")
    else:
        assert engine.run(zk.RunConfig(thread)).interrupted
        result = engine.resume(thread, "yes")
    assert result.output["ask"] == "yes" and result.output["sib"] == "done"
    assert COUNTS["ask"] == 1


def test_sqlite_side_file_takes_the_database_mode_and_stores_close_their_descriptors(tmp_path):
    script = f"""
import os, resource, sys
sys.path.insert(0, {str(HERE)!r})
import zelmarik_engine as zk
import hold_peer
db = {str(tmp_path / "modes.db")!r}
os.umask(0o077)
zk.SqliteCheckpointStore(db)
os.chmod(db, 0o664)
resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
for i in range(300):
    store = zk.SqliteCheckpointStore(db)
    engine = hold_peer.engine_for(store, {str(tmp_path)!r}, False)
    engine.run(zk.RunConfig(f"t{{i}}"))
    del engine, store
print(oct(os.stat(db + "-zkwriters").st_mode & 0o777))
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=BOUND_S * 4)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "0o664"
    assert stat.S_IMODE(os.stat(tmp_path / "modes.db-zkwriters").st_mode) == 0o664


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_four_processes_of_four_threads_act_once_per_successful_resume(kind, tmp_path, request):
    import stress_peer

    _, target = target_for(kind, tmp_path, request)
    engine = stress_peer.engine_for(kind, target, str(tmp_path))
    tids = ["s-" + uuid.uuid4().hex for _ in range(12)]
    for tid in tids:
        assert engine.run(zk.RunConfig(tid)).interrupted
    del engine
    procs = [subprocess.Popen([sys.executable, str(HERE / "stress_peer.py"), kind, target, str(tmp_path), "4",
                               str(tmp_path / "gate"), "4", *tids], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
             for _ in range(4)]
    ok = []
    for p in procs:
        out, err = p.communicate(timeout=BOUND_S * 10)
        assert p.returncode == 0, err
        result = json.loads(out.strip().splitlines()[-1])
        ok += result["ok"]
        # Each refusal is one of a writer kept out: never another error.
        for e in result["errors"]:
            assert "is being written by a running" in e or "not waiting at an interrupt" in e, e
    acted = acts(tmp_path)
    assert sorted(acted) == sorted(f"act {t}" for t in ok)
    assert sorted(ok) == sorted(tids)  # each pause answered, once


@pytest.mark.parametrize("kind", ["memory", "sqlite-file", "python"])
def test_a_claim_naming_no_writer_is_answered_as_before(kind, tmp_path):
    # A claim saved by an older build names no writer: answered where the
    # hold reaches every process, refused by a Python store (it may belong
    # to a resume still running in another process).
    store = {"memory": lambda: zk.InMemoryCheckpointStore(),
             "sqlite-file": lambda: zk.SqliteCheckpointStore(str(tmp_path / "old.db")),
             "python": ListStore}[kind]()
    engine = zk.GraphEngine.compile(counted_graph(), zk.NodeContext(), store)
    thread = "t-" + uuid.uuid4().hex
    COUNTS.clear()
    assert engine.run(zk.RunConfig(thread)).interrupted
    pause_cp = store.load_latest(thread)
    claim = store.load_by_id(pause_cp.id)
    claim.id = zk.Checkpoint.generate_id()
    claim.parent_id = pause_cp.id
    claim.metadata = {**pause_cp.metadata, "source": "resume", "writer": "ask"}
    assert "claimed_by" not in claim.metadata
    store.save(claim)
    if kind == "python":
        with pytest.raises(RuntimeError, match="another resume claimed the pause first"):
            engine.resume(thread, "yes")
        assert engine.resume_from(zk.RunConfig(thread), claim.id, "yes").output["ask"] == "yes"
    else:
        assert engine.resume(thread, "yes").output["ask"] == "yes"
    assert COUNTS == {"ask": 1}


class Inside(zk.GraphNode):
    """Counts the runs inside it at once (each holds its thread's writer
    connection), and stays a while or until all are in."""

    lock = threading.Condition()
    now = 0
    most = 0

    def run(self, input):  # noqa: A002
        with Inside.lock:
            Inside.now += 1
            Inside.most = max(Inside.most, Inside.now)
            Inside.lock.notify_all()
            Inside.lock.wait_for(lambda: Inside.now >= 24, timeout=0.2)
            Inside.now -= 1
        return zk.ChannelWrite("answer", "in")


zk.NodeFactory.register_type("claims_inside", lambda name, config, ctx: Inside(name))


def test_postgresql_writer_connections_stay_within_the_pool_and_its_margin(pg_target):
    # 24 writers at once on a store of pool 2: at most 2 + 4 hold a writer
    # connection at once; the others wait for one, and every writer ends.
    _, target = pg_target
    store = zk.PostgresCheckpointStore(target, pool_size=2)
    graph = {"schema_version": zk.TOPOLOGY_SCHEMA_VERSION, "channels": {"answer": {}},
             "nodes": [{"name": "in", "type": "claims_inside"}],
             "edges": [{"from": "__start__", "to": "in"}, {"from": "in", "to": "__end__"}]}
    engine = zk.GraphEngine.compile(graph, zk.NodeContext(), store)
    errors = []
    started = threading.Barrier(24)
    Inside.most = 0

    def work(i):
        try:
            started.wait(BOUND_S)
            assert engine.run(zk.RunConfig(f"b-{i}-{uuid.uuid4().hex}")).output["answer"] == "in"
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(repr(e))

    workers = [threading.Thread(target=work, args=(i,)) for i in range(24)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(BOUND_S * 2)
    assert errors == []
    assert 1 <= Inside.most <= 2 + 4
