"""PostgresCheckpointStore under faults: a proxy that stalls, cuts and delays
the connection at each phase, a second session holding the lock, lost
COMMIT answers with another writer acting in between, constructors racing
saves from several processes, fork(), Ctrl-C, and argument mistakes. Every
case ends within a bound, with an error naming the store, never showing the
password, and without losing another writer's data. Short deadlines are set
through the connection string's options."""
import os
import subprocess
import sys
import textwrap
import threading
import time
import urllib.parse
import uuid

import pytest

import zelmarik_engine as z

from child_signals import answering_ctrl_c
from pg_proxy import PgProxy
from store_helpers import make_checkpoint, make_write

pytestmark = [pytest.mark.postgres, pytest.mark.asan]

# The server's deadlines for the tests: a statement 3 s (so the client
# gives up on a silent server after 6 s), a lock wait 0.5 s. A server
# starved on two busy cores under a sanitizer has answered a statement, and
# taken a connection, after more than 2 s, and a connection through the
# proxy after more than 5 s: a connect has a minute, but in the test of a
# server silent at connect.
SHORT = {"options": "-c statement_timeout=3000 -c lock_timeout=500", "connect_timeout": "60"}
CONNECT_SHORT = "5"
# The bound for a call that the short deadlines above (or a cancel, or no
# wait at all) end: far above them, so that a loaded machine never misses
# it, and far below the defaults (a statement 60 s and 10 s of grace, a lock
# 30 s) that a call not held to them would wait out.
ENDS_EARLY = 15
# For calls the server answers at once (a lock wait it ends): its lock wait
# 0.5 s, with room for a starved server's answer (the client waits 10 s).
LOCKS = {"options": "-c statement_timeout=5000 -c lock_timeout=500"}


def with_params(dsn, **params):
    if dsn.startswith("postgresql://"):
        sep = "&" if "?" in dsn else "?"
        return dsn + sep + urllib.parse.urlencode(params, quote_via=urllib.parse.quote)
    return dsn + "".join(f" {k}='{v}'" for k, v in params.items())


def tcp_parts(postgres):
    if not postgres.tcp_dsn:
        pytest.skip("server without a password login")
    url = urllib.parse.urlsplit(postgres.tcp_dsn)
    return url, url.password


@pytest.fixture
def proxy(postgres):
    url, _ = tcp_parts(postgres)
    p = PgProxy(url.port)
    yield p
    p.close()


def proxied_dsn(postgres, proxy, **params):
    url, _ = tcp_parts(postgres)
    netloc = url.netloc.rsplit(":", 1)[0] + f":{proxy.port}"
    return with_params(urllib.parse.urlunsplit(url._replace(netloc=netloc)), **{**SHORT, **params})


def assert_clear(err, postgres, *words):
    text = str(err) + repr(err)
    assert "PostgresCheckpointStore" in text
    _, password = tcp_parts(postgres)
    assert password not in text
    for w in words:
        assert w in text, text


def thread_lock_key(thread_id):
    # The store's per-thread advisory lock key (the engine's 64-bit FNV-1a
    # of the id, with its own offset basis), signed.
    h = 1469598103934665603
    for b in thread_id.encode():
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h - (1 << 64) if h >= 1 << 63 else h


def new_thread():
    return "t-" + uuid.uuid4().hex


# --- stalls and cuts at each phase ---------------------------------------------

def _stall_statement(proxy, store, tid):
    proxy.rule = "stall"
    store.load_latest(tid)


def _stall_mid_answer(proxy, store, tid):
    proxy.rule = "stall_answers"
    store.list(tid, 10)


def _stall_large_value(proxy, store, tid):
    proxy.rule = "stall_after_bytes"
    proxy.limit = 256 * 1024
    store.save(make_checkpoint(tid, {"big": "v" * (8 << 20)}))



def load_when_answered(store, tid, tries=3):
    """load_latest once the server answers again: on a loaded machine a fresh
    connection, or its first answer, can itself pass the 6 s."""
    for left in range(tries - 1, -1, -1):
        try:
            return store.load_latest(tid)
        except RuntimeError as e:
            if left == 0 or not any(slow in str(e) for slow in ("no answer from the server within",
                                                                  "cannot connect: no answer within")):
                raise

@pytest.mark.parametrize("phase", [_stall_statement, _stall_mid_answer, _stall_large_value],
                         ids=["statement", "mid-answer", "large-value"])
def test_a_silent_server_ends_each_call_within_the_deadline(postgres, proxy, phase):
    store = z.PostgresCheckpointStore(proxied_dsn(postgres, proxy), pool_size=1)
    tid = new_thread()
    store.save(make_checkpoint(tid, {"n": 1}))
    started = time.monotonic()
    with pytest.raises(RuntimeError) as err:
        phase(proxy, store, tid)
    took = time.monotonic() - started
    assert 5.5 < took < ENDS_EARLY
    assert_clear(err.value, postgres, "no answer from the server within 6.0 s")
    # The server is back: the store opens a new connection and goes on.
    proxy.rule = None
    assert load_when_answered(store, tid).channel_values == {"n": 1}
    assert store.reconnect_count >= 1


def test_a_silent_server_at_connect_ends_the_constructor(postgres, proxy):
    proxy.rule = "stall_new"
    started = time.monotonic()
    with pytest.raises(RuntimeError) as err:
        z.PostgresCheckpointStore(proxied_dsn(postgres, proxy, connect_timeout=CONNECT_SHORT), pool_size=1)
    assert time.monotonic() - started < ENDS_EARLY
    assert_clear(err.value, postgres, "cannot connect: no answer within 5.0 s", "connect_timeout")


def test_a_slow_connection_is_not_a_dead_one(postgres, proxy):
    # The fault is a store that takes slow answers for a dead server (it
    # reconnects, or fails): the server's own statement timeout is left
    # long, so that a server starved on a busy host is not taken for one.
    store = z.PostgresCheckpointStore(proxied_dsn(postgres, proxy, options="-c statement_timeout=60000 -c lock_timeout=500"),
                                      pool_size=1)
    tid = new_thread()
    proxy.delay = 0.05
    for n in range(3):
        store.save(make_checkpoint(tid, {"n": n}))
    assert [c.channel_values["n"] for c in store.list(tid, 5)] == [2, 1, 0]
    assert store.reconnect_count == 0


# --- lost COMMIT answers ------------------------------------------------------

def _other_writer(postgres, tid):
    return z.PostgresCheckpointStore(postgres.dsn, pool_size=1)


def _op_save(store, tid, base):
    store.save(make_checkpoint(tid, {"by": "first", "n": 1}, parent_id=base.id))


def _op_delete(store, tid, base):
    store.delete_thread(tid)


def _op_put_writes(store, tid, base):
    store.put_writes(tid, base.id, make_write("task-a", node_name="first"))


def _op_clear_writes(store, tid, base):
    store.clear_writes(tid, base.id)


# What the other writer does between the lost answer and the store's next
# move, and what must hold at the end (the first operation applied once,
# the other writer's work kept).
def _between_save(other, tid, base):
    other.save(make_checkpoint(tid, {"by": "other", "n": 2}, parent_id=base.id))


def _check_save(other, tid, base):
    assert other.load_latest(tid).channel_values["by"] == "other"
    assert sorted(c.channel_values.get("by", "base") for c in other.list(tid, 10)) == ["base", "first", "other"]


def _check_delete(other, tid, base):
    assert [c.channel_values["by"] for c in other.list(tid, 10)] == ["other"]


def _between_writes(other, tid, base):
    other.put_writes(tid, base.id, make_write("task-b", node_name="other"))


def _check_put(other, tid, base):
    assert {w.task_id for w in other.get_writes(tid, base.id)} == {"task-0", "task-a", "task-b"}


def _check_clear(other, tid, base):
    assert [w.task_id for w in other.get_writes(tid, base.id)] == ["task-b"]


@pytest.mark.parametrize("op, between, check", [
    (_op_save, _between_save, _check_save),
    (_op_delete, _between_save, _check_delete),
    (_op_put_writes, _between_writes, _check_put),
    (_op_clear_writes, _between_writes, _check_clear),
], ids=["save", "delete_thread", "put_writes", "clear_writes"])
def test_a_lost_commit_answer_is_never_repeated_over_another_writer(postgres, proxy, op, between, check):
    store = z.PostgresCheckpointStore(proxied_dsn(postgres, proxy), pool_size=1)
    other = _other_writer(postgres, None)
    tid = new_thread()
    base = make_checkpoint(tid, {"by": "base", "n": 0})
    other.save(base)
    other.put_writes(tid, base.id, make_write("task-0", node_name="old"))
    if op is _op_clear_writes:
        other.clear_writes(tid, base.id)
    proxy.action = "cut"
    proxy.between = lambda: between(other, tid, base)
    proxy.rule = "on_commit"
    started = time.monotonic()
    op(store, tid, base)  # committed: looked up, not run again
    assert time.monotonic() - started < ENDS_EARLY
    assert proxy.fired.is_set()
    check(other, tid, base)


def test_a_commit_that_may_not_have_arrived_is_reported_as_unknown(postgres, proxy):
    store = z.PostgresCheckpointStore(proxied_dsn(postgres, proxy), pool_size=1)
    tid = new_thread()
    proxy.action = "swallow"
    proxy.rule = "on_commit"
    started = time.monotonic()
    with pytest.raises(RuntimeError) as err:
        store.save(make_checkpoint(tid, {"n": 1}))
    assert time.monotonic() - started < ENDS_EARLY
    assert_clear(err.value, postgres, "outcome unknown")
    assert store.load_latest(tid) is None


def test_a_commit_lost_on_the_way_ends_the_old_session_and_runs_once_more(postgres, proxy):
    """The server's session is still in its transaction (holding the
    thread's lock) when the client reconnects: the store ends that session,
    learns that nothing was committed, and saves once."""
    store = z.PostgresCheckpointStore(proxied_dsn(postgres, proxy), pool_size=1)
    tid = new_thread()
    proxy.action = "hold"
    proxy.rule = "on_commit"
    started = time.monotonic()
    store.save(make_checkpoint(tid, {"n": 1}))
    assert time.monotonic() - started < ENDS_EARLY
    assert proxy.fired.is_set()
    assert [c.channel_values for c in store.list(tid, 10)] == [{"n": 1}]


def test_a_stall_after_commit_is_looked_up(postgres, proxy):
    store = z.PostgresCheckpointStore(proxied_dsn(postgres, proxy), pool_size=1)
    tid = new_thread()
    proxy.action = "stall"
    proxy.rule = "on_commit"
    started = time.monotonic()
    store.save(make_checkpoint(tid, {"n": 1}))  # committed, learnt on a new connection
    assert 1.5 < time.monotonic() - started < ENDS_EARLY
    assert store.load_latest(tid).channel_values == {"n": 1}


# --- locks held by another session ---------------------------------------------

def hold(postgres, sql):
    """A psql session that runs sql inside a transaction and keeps it open
    until killed."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    proc = subprocess.Popen(["psql", "-X", "-q", "-At", "-o", "/dev/null", "-d", postgres.dsn, "-v", "ON_ERROR_STOP=1"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env)
    proc.stdin.write(f"BEGIN;\n{sql};\n\\echo held\n")
    proc.stdin.flush()
    assert proc.stdout.readline().strip() == "held"
    return proc


def release(proc):
    proc.kill()
    proc.wait()


def test_a_lock_held_elsewhere_ends_a_save_at_the_lock_deadline(postgres):
    tid = new_thread()
    store = z.PostgresCheckpointStore(with_params(postgres.dsn, **LOCKS), pool_size=1)
    holder = hold(postgres, f"SELECT pg_advisory_xact_lock({thread_lock_key(tid)})")
    try:
        started = time.monotonic()
        with pytest.raises(RuntimeError) as err:
            store.save(make_checkpoint(tid, {"n": 1}))
        assert time.monotonic() - started < ENDS_EARLY
        assert "PostgresCheckpointStore" in str(err.value) and "lock timeout" in str(err.value)
    finally:
        release(holder)
    store.save(make_checkpoint(tid, {"n": 2}))
    assert store.load_latest(tid).channel_values == {"n": 2}


def test_default_deadlines_apply_unless_the_connection_string_sets_them(postgres):
    app = "zk_deadlines_" + uuid.uuid4().hex[:8]
    store = z.PostgresCheckpointStore(postgres.dsn + " application_name=" + app, pool_size=1)
    row = postgres.psql(f"SELECT count(*) FROM pg_stat_activity WHERE application_name = '{app}'")
    assert row == "1"
    del store
    # The server reports a session's settings only to itself: a store whose
    # statement would outlast a 0.2 s deadline set by the string fails.
    short = z.PostgresCheckpointStore(with_params(postgres.dsn, options="-c lock_timeout=200"), pool_size=1)
    tid = new_thread()
    holder = hold(postgres, f"SELECT pg_advisory_xact_lock({thread_lock_key(tid)})")
    try:
        started = time.monotonic()
        with pytest.raises(RuntimeError, match="lock timeout"):
            short.save(make_checkpoint(tid, {"n": 1}))
        assert time.monotonic() - started < ENDS_EARLY
    finally:
        release(holder)


def test_constructors_run_no_ddl_when_the_schema_is_there(postgres):
    z.PostgresCheckpointStore(postgres.dsn, pool_size=1)  # the schema exists from here on
    tables = ["zelmarik_checkpoints", "zelmarik_blobs", "zelmarik_checkpoint_values", "zelmarik_writes"]
    # A session in the middle of writes: CREATE INDEX would wait for it.
    holder = hold(postgres, "; ".join(f"LOCK TABLE {t} IN ROW EXCLUSIVE MODE" for t in tables))
    try:
        started = time.monotonic()
        z.PostgresCheckpointStore(with_params(postgres.dsn, **SHORT), pool_size=2)
        assert time.monotonic() - started < ENDS_EARLY
    finally:
        release(holder)


# --- processes -------------------------------------------------------------------

RACE = textwrap.dedent("""
    import sys, uuid
    sys.path.insert(0, {helpers!r})
    import zelmarik_engine as z
    from store_helpers import make_checkpoint
    failures = []
    tid = "t-" + uuid.uuid4().hex
    parent = ""
    for n in range(12):
        try:
            store = z.PostgresCheckpointStore({dsn!r}, pool_size=1)
            cp = make_checkpoint(tid, {{"n": n}}, parent_id=parent)
            store.save(cp)
            parent = cp.id
            assert store.load_latest(tid).channel_values == {{"n": n}}
        except Exception as e:
            failures.append(repr(e))
    print(len(failures), failures[:2])
""")


def test_constructors_race_saves_from_several_processes(postgres):
    code = RACE.format(helpers=os.path.dirname(__file__), dsn=postgres.dsn)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    started = time.monotonic()
    procs = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, env=env) for _ in range(4)]
    outs = [p.communicate(timeout=60) for p in procs]
    assert time.monotonic() - started < 30
    for out, err in outs:
        assert out.startswith("0 "), out + err


FORK = textwrap.dedent("""
    import gc, os, sys, uuid
    sys.path.insert(0, {helpers!r})
    import zelmarik_engine as z
    from store_helpers import make_checkpoint
    store = z.PostgresCheckpointStore({dsn!r}, pool_size=2)
    tid = "t-" + uuid.uuid4().hex
    store.save(make_checkpoint(tid, {{"who": "parent", "n": -1}}))
    for round in range(4):
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                for n in range(5):
                    store.save(make_checkpoint(tid + "-child", {{"n": n}}))
                    assert store.load_latest(tid + "-child").channel_values == {{"n": n}}
            except BaseException as e:
                print("child:", repr(e), flush=True)
                code = 1
            os._exit(code)
        for n in range(5):
            store.save(make_checkpoint(tid, {{"who": "parent", "n": n}}))
            assert store.load_latest(tid).channel_values == {{"who": "parent", "n": n}}
        _, status = os.waitpid(pid, 0)
        assert status == 0, status
    # A child that only drops its inherited store leaves the parent's
    # connections alone.
    pid = os.fork()
    if pid == 0:
        del store
        gc.collect()
        os._exit(0)
    os.waitpid(pid, 0)
    store.save(make_checkpoint(tid, {{"who": "parent", "n": 99}}))
    print("ok", store.reconnect_count, flush=True)
""")


def test_a_forked_child_opens_its_own_connections(postgres):
    code = FORK.format(helpers=os.path.dirname(__file__), dsn=postgres.dsn)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    started = time.monotonic()
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert time.monotonic() - started < 30
    assert out.stdout.strip() == "ok 0", out.stdout + out.stderr


# --- Ctrl-C ------------------------------------------------------------------------

CTRL_C = textwrap.dedent("""
    import json, os, signal, sys, threading, time, uuid
    sys.path.insert(0, {helpers!r})
    import zelmarik_engine as z
    from store_helpers import make_checkpoint
    DSN = {dsn!r}
    tid = {tid!r}
""")

# Each case: the set-up and the call, run in the child; `stall`: the proxy
# goes silent once the set-up is done.
RUN_GRAPH = textwrap.dedent("""
    class Step(z.GraphNode):
        def run(self, input):
            return [z.ChannelWrite("n", 1)]
    name = "pg_ctrl_c_" + uuid.uuid4().hex[:8]
    z.NodeFactory.register_type(name, lambda n, config, ctx: Step(n))
    definition = {"schema_version": 1, "name": "g", "channels": {"n": {"default": 0}},
                  "nodes": [{"name": "a", "type": name}],
                  "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]}
    engine = z.GraphEngine.compile(definition, z.NodeContext(), store)
""")

CTRL_C_CASES = {
    "connect": ("", "z.PostgresCheckpointStore('postgresql://u:pw@127.0.0.1:%(mute)d/db?connect_timeout=30')"),
    "statement": ("store = z.PostgresCheckpointStore(DSN, pool_size=1)", "store.save(make_checkpoint(tid, {'n': 1}))"),
    "lock": ("store = z.PostgresCheckpointStore(DSN, pool_size=1)", "store.save(make_checkpoint(tid, {'n': 1}))"),
    "run": ("store = z.PostgresCheckpointStore(DSN, pool_size=1)\n" + RUN_GRAPH,
            "engine.run(z.RunConfig(tid, {}, max_steps=5))"),
}


@pytest.mark.parametrize("case", list(CTRL_C_CASES))
def test_ctrl_c_is_answered_while_the_store_waits(postgres, proxy, case):
    """Default deadlines (a minute): only Ctrl-C can end these waits soon."""
    import json
    import socket

    tid = new_thread()
    dsn = proxied_dsn(postgres, proxy, options="-c application_name=zk_ctrl_c", connect_timeout="30")
    mute = socket.socket()
    mute.bind(("127.0.0.1", 0))
    mute.listen(8)
    setup, call = CTRL_C_CASES[case]
    code = answering_ctrl_c(CTRL_C).format(helpers=os.path.dirname(__file__), dsn=dsn, tid=tid) + setup + textwrap.dedent("""
        print("ready", flush=True)
        sys.stdin.readline()
        sent = []
        def fire():
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Timer(0.5, fire).start()
        try:
            CALL
            print(json.dumps({"returned": True}))
        except KeyboardInterrupt:
            print(json.dumps({"after": time.monotonic() - sent[0]}))
        sys.stdout.flush()
    """).replace("CALL", call % {"mute": mute.getsockname()[1]})
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    holder = None
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert proc.stdout.readline().strip() == "ready", proc.stderr.read()
        if case in ("statement",):
            proxy.rule = "stall"
        if case in ("lock", "run"):
            holder = hold(postgres, f"SELECT pg_advisory_xact_lock({thread_lock_key(tid)})")
        proc.stdin.write("\n")
        proc.stdin.flush()
        out, err = proc.communicate(timeout=20)
    finally:
        if holder:
            release(holder)
        mute.close()
        if proc.poll() is None:
            proc.kill()
    result = json.loads(out.strip().splitlines()[-1])
    assert "after" in result, out + err
    assert result["after"] < ENDS_EARLY  # the interrupt, not the server's answer or the default deadlines


# --- the connection string never in an error ---------------------------------------

SECRET = "pw-" + uuid.uuid4().hex[:12]
DSN = f"postgresql://zelmarik:{SECRET}@127.0.0.1:1/zelmarik"


@pytest.mark.parametrize("args, kwargs, names", [
    ((DSN,), {"pool_size": "8"}, "pool_size"),
    ((DSN, -1), {}, "pool_size"),
    ((DSN,), {"pool_size": None}, "pool_size"),
    ((DSN, 2.5), {}, "pool_size"),
    ((DSN,), {"pool": 2}, "'pool'"),
    ((DSN, 1, 2), {}, "at most 2"),
    ((DSN,), {"conn_str": DSN}, "'conn_str'"),
    ((), {"pool_size": 1}, "'conn_str'"),
    ((DSN.encode(),), {}, "conn_str"),
    ((DSN + "\udcff",), {}, "conn_str"),
])
def test_argument_mistakes_name_the_argument_and_never_echo_it(args, kwargs, names):
    with pytest.raises(TypeError) as err:
        z.PostgresCheckpointStore(*args, **kwargs)
    text = str(err.value) + repr(err.value)
    assert names in text and "PostgresCheckpointStore" in text
    assert SECRET not in text and "Invoked with" not in text


@pytest.mark.parametrize("password, shown", [
    ("pa@ss/wordlong", None),              # libpq takes "ss" for the host
    ("secretpart/portpiece", None),        # and "secretpart" for the port
    ("abcd@efgh/ijkl:mnop", None),
    ("0", '"127.0.0.1"'),                  # a one-character password masks nothing else
    ("7", "port 1 failed"),
])
def test_a_uri_password_is_masked_up_to_the_last_at(password, shown):
    with pytest.raises(RuntimeError) as err:
        z.PostgresCheckpointStore(f"postgresql://zelmarik:{password}@127.0.0.1:1/zelmarik?connect_timeout=2", 1)
    text = str(err.value)
    assert "PostgresCheckpointStore: cannot connect" in text
    pieces = [p for p in __import__("re").split(r"[@/:]", password) if len(p) > 1]
    for piece in [password] + pieces:
        assert f'"{piece}"' not in text and (len(piece) < 8 or piece not in text), text
    if shown:
        assert shown in text, text


def test_errors_after_connecting_never_show_the_password(postgres, proxy):
    _, password = tcp_parts(postgres)
    store = z.PostgresCheckpointStore(proxied_dsn(postgres, proxy), pool_size=1)
    proxy.rule = "stall"
    with pytest.raises(RuntimeError) as err:
        store.load_latest(new_thread())
    proxy.rule = None
    assert password not in str(err.value)
    assert postgres.tcp_dsn not in str(err.value)


def test_a_runs_cancel_ends_a_save_waiting_on_the_server(postgres, proxy):
    """Default deadlines (a minute): the run's own cancel ends the wait."""
    store = z.PostgresCheckpointStore(proxied_dsn(postgres, proxy, options="-c application_name=zk_cancel"),
                                      pool_size=1)

    class Step(z.GraphNode):
        def run(self, input):  # noqa: A002
            return [z.ChannelWrite("n", 1)]

    name = "pg_cancel_" + uuid.uuid4().hex[:8]
    z.NodeFactory.register_type(name, lambda n, config, ctx: Step(n))
    definition = {"schema_version": 1, "name": "g", "channels": {"n": {"default": 0}},
                  "nodes": [{"name": "a", "type": name}],
                  "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]}
    engine = z.GraphEngine.compile(definition, z.NodeContext(), store)
    token = z.CancelToken()
    config = z.RunConfig(new_thread(), {}, max_steps=5)
    config.cancel_token = token
    proxy.action = "stall"
    proxy.rule = "on_commit"
    # Cancelled once the save waits for its COMMIT's answer.
    canceller = threading.Thread(target=lambda: proxy.fired.wait(60) and token.cancel(), daemon=True)
    canceller.start()
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="PostgresCheckpointStore: interrupted"):
        engine.run(config)
    assert proxy.fired.is_set()
    assert time.monotonic() - started < ENDS_EARLY
    canceller.join(timeout=60)
