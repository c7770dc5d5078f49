"""PostgresCheckpointStore against the test server: pool, reconnects, secrets."""
import uuid

import pytest

import zelmarik_engine as z
from zelmarik_engine import _zelmarik_testkit as tk

from store_helpers import make_checkpoint, make_write

TABLES = {"zelmarik_checkpoints", "zelmarik_blobs", "zelmarik_checkpoint_values", "zelmarik_writes"}


def table_names(postgres):
    return set(postgres.psql("SELECT tablename FROM pg_tables WHERE tablename LIKE 'zelmarik%'").split())


def test_constructor_opens_the_pool_and_creates_the_tables(postgres):
    app = "zk_pool_" + uuid.uuid4().hex[:8]
    store = z.PostgresCheckpointStore(f"{postgres.dsn} application_name={app}")
    assert store.pool_size == 8 and store.reconnect_count == 0
    assert TABLES <= table_names(postgres)
    backends = postgres.psql(f"SELECT count(*) FROM pg_stat_activity WHERE application_name = '{app}'")
    assert backends == "8"
    small = z.PostgresCheckpointStore(conn_str=postgres.dsn, pool_size=1)
    assert small.pool_size == 1
    with pytest.raises(AttributeError):
        small.pool_size = 2
    with pytest.raises(AttributeError):
        small.reconnect_count = 0


@pytest.mark.parametrize("pool_size, error", [(0, ValueError), (-1, TypeError), (2.5, TypeError), ("8", TypeError),
                                              (None, TypeError)])
def test_bad_pool_size_is_refused(postgres, pool_size, error):
    with pytest.raises(error):
        z.PostgresCheckpointStore(postgres.dsn, pool_size)


SECRET = "s3cr3t-pa55-" + uuid.uuid4().hex


@pytest.mark.parametrize("conn_str", [
    f"postgresql://zelmarik:{SECRET}@127.0.0.1:1/zelmarik",
    f"host=127.0.0.1 port=1 user=zelmarik password={SECRET} dbname=zelmarik",
    f"postgresql://zelmarik:{SECRET}@127.0.0.1:1/zelmarik?bogus_option=1",
    f"host=127.0.0.1 password={SECRET} port",  # not libpq syntax
], ids=["URI", "keywords", "URI with a bad option", "not libpq syntax"])
def test_connection_errors_never_show_the_password(conn_str):
    with pytest.raises((RuntimeError, ValueError)) as err:
        z.PostgresCheckpointStore(conn_str, pool_size=1)
    text = str(err.value) + repr(err.value) + "".join(str(a) for a in err.value.args)
    assert SECRET not in text
    assert "PostgresCheckpointStore" in text


def test_wrong_password_on_a_real_server_is_not_echoed(postgres):
    if not postgres.tcp_dsn:
        pytest.skip("server without a password login")
    wrong = postgres.tcp_dsn.replace("@127.0.0.1", "-wrong@127.0.0.1")
    bad_secret = wrong.split(":")[2].split("@")[0]
    with pytest.raises(RuntimeError) as err:
        z.PostgresCheckpointStore(wrong, pool_size=1)
    assert bad_secret not in str(err.value)
    assert "password authentication failed" in str(err.value)
    good_secret = postgres.tcp_dsn.split(":")[2].split("@")[0]
    store = z.PostgresCheckpointStore(postgres.tcp_dsn, pool_size=1)
    assert good_secret not in repr(store) and good_secret not in str(store)
    store.save(make_checkpoint("t-" + uuid.uuid4().hex))


@pytest.mark.parametrize("operation", ["save", "load_latest", "put_writes", "list"])
def test_terminated_backends_are_replaced_and_the_operation_retried(postgres, operation):
    app = "zk_reconnect_" + uuid.uuid4().hex[:8]
    store = z.PostgresCheckpointStore(f"{postgres.dsn} application_name={app}", pool_size=2)
    tid = "t-" + uuid.uuid4().hex
    first = make_checkpoint(tid, {"n": 1})
    store.save(first)
    killed = postgres.psql(
        f"SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = '{app}'")
    assert killed == "2"
    if operation == "save":
        store.save(make_checkpoint(tid, {"n": 2}))
        assert store.load_latest(tid).channel_values == {"n": 2}
    elif operation == "load_latest":
        assert store.load_latest(tid).id == first.id
    elif operation == "put_writes":
        store.put_writes(tid, first.id, make_write("w"))
        assert [w.task_id for w in store.get_writes(tid, first.id)] == ["w"]
    else:
        assert [c.id for c in store.list(tid)] == [first.id]
    assert store.reconnect_count >= 1
    # Every slot is usable again, each replaced at most once.
    cps = [make_checkpoint(tid, {"i": i}) for i in range(16)]
    tk.save_concurrently(store, cps, 4)
    assert 1 <= store.reconnect_count <= 2
    assert {c.id for c in store.list(tid, 100)} >= {c.id for c in cps}


def test_sql_in_a_thread_id_leaves_every_table(postgres):
    store = z.PostgresCheckpointStore(postgres.dsn, pool_size=1)
    tid = "t'); DROP TABLE zelmarik_checkpoints; DROP TABLE zelmarik_blobs;--" + uuid.uuid4().hex
    cp = make_checkpoint(tid, {"k": "v"})
    store.save(cp)
    store.put_writes(tid, cp.id, make_write("'; TRUNCATE zelmarik_writes;--"))
    assert store.load_latest(tid).thread_id == tid
    store.delete_thread(tid)
    assert TABLES <= table_names(postgres)


def test_text_the_database_cannot_hold_is_an_error_not_a_truncation(postgres):
    store = z.PostgresCheckpointStore(postgres.dsn, pool_size=1)
    tid = "t-" + uuid.uuid4().hex
    with pytest.raises(RuntimeError, match="PostgresCheckpointStore"):
        store.put_writes(tid, "parent", make_write("task", node_name="n\0suffix"))
    assert store.get_writes(tid, "parent") == []
    store.save(make_checkpoint(tid))  # the connection is still fine
    assert store.reconnect_count == 0


# (Ids holding NUL are refused before any statement; other text is the
# server's to refuse.)
def _nul_node_put_writes(store, tid):
    store.put_writes(tid, "parent", make_write("task", node_name="node\0x"))


def _nul_path_put_writes(store, tid):
    store.put_writes(tid, "parent", make_write("task", task_path="path\0x"))


def _nul_parent_get_writes(store, tid):
    store.get_writes(tid, "parent\0x")


def _nul_thread_load(store, tid):
    store.load_latest(tid + "\0x")


@pytest.mark.asan
@pytest.mark.parametrize("failing", [_nul_node_put_writes, _nul_path_put_writes, _nul_parent_get_writes,
                                     _nul_thread_load])
def test_a_failing_statement_keeps_its_connection(postgres, failing):
    # The server refuses the statement: the store reports it and keeps the
    # connection (reading the error's SQLSTATE, which decides that, must not
    # touch freed memory: the sanitizer job runs this).
    store = z.PostgresCheckpointStore(postgres.dsn, pool_size=1)
    tid = "t-" + uuid.uuid4().hex
    for _ in range(3):
        with pytest.raises(RuntimeError, match="PostgresCheckpointStore: statement failed"):
            failing(store, tid)
    assert store.reconnect_count == 0
    cp = make_checkpoint(tid, {"after": "failure"})
    store.save(cp)
    assert store.load_latest(tid).channel_values == {"after": "failure"}
    assert store.reconnect_count == 0


def test_several_stores_share_one_database(postgres):
    a = z.PostgresCheckpointStore(postgres.dsn, pool_size=1)
    b = z.PostgresCheckpointStore(postgres.dsn, pool_size=1)
    tid = "t-" + uuid.uuid4().hex
    cp = make_checkpoint(tid, {"from": "a"})
    a.save(cp)
    a.put_writes(tid, cp.id, make_write("w"))
    assert b.load_latest(tid).channel_values == {"from": "a"}
    assert [w.task_id for w in b.get_writes(tid, cp.id)] == ["w"]
    b.delete_thread(tid)
    assert a.load_latest(tid) is None


def test_tables_made_before_the_channel_count_get_it_and_their_rows_still_read(postgres):
    # Rows written before the column existed have none (not checked); rows
    # saved after have theirs, so a lost channel row is a damaged row.
    schema = "zk_count_" + uuid.uuid4().hex[:10]
    postgres.psql(f"CREATE SCHEMA {schema}")
    dsn = f"{postgres.dsn} options='-c search_path={schema}'"
    try:
        old = make_checkpoint("t", {"a": 1, "b": 2})
        z.PostgresCheckpointStore(dsn, pool_size=1).save(old)
        postgres.psql(f"ALTER TABLE {schema}.zelmarik_checkpoints DROP COLUMN channel_count")
        store = z.PostgresCheckpointStore(dsn, pool_size=1)
        assert postgres.psql(f"SELECT count(*) FROM {schema}.zelmarik_checkpoints WHERE channel_count IS NULL") == "1"
        new = make_checkpoint("t", {"a": 1, "b": 3}, parent_id=old.id)
        store.save(new)
        assert store.load_by_id(old.id).channel_values == {"a": 1, "b": 2}
        assert store.load_latest("t").channel_values == {"a": 1, "b": 3}
        postgres.psql(f"DELETE FROM {schema}.zelmarik_checkpoint_values WHERE pos = 1")
        assert store.load_by_id(old.id).channel_values == {"a": 1}
        with pytest.raises(RuntimeError, match="position 1\\): a channel row is missing"):
            store.load_by_id(new.id)
        del store
    finally:
        postgres.psql(f"DROP SCHEMA {schema} CASCADE")


# A TCP front for the server's Unix socket that counts round trips: each time
# the client sends after the server has answered is one. It runs in a child
# process, so it keeps forwarding whatever the test process does; it prints
# its port, then the count for each line read.
TURN_COUNTER = r"""
import selectors, socket, sys, threading
path = sys.argv[1]
listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)
turns = 0
lock = threading.Lock()

def pump(client):
    global turns
    server = socket.socket(socket.AF_UNIX)
    server.connect(path)
    answered = True
    sel = selectors.DefaultSelector()
    sel.register(client, selectors.EVENT_READ, server)
    sel.register(server, selectors.EVENT_READ, client)
    while True:
        for key, _ in sel.select():
            data = key.fileobj.recv(65536)
            if not data:
                client.close(); server.close()
                return
            if key.fileobj is client:
                with lock:
                    turns += answered
                answered = False
            else:
                answered = True
            key.data.sendall(data)

def accept():
    while True:
        client, _ = listener.accept()
        threading.Thread(target=pump, args=(client,), daemon=True).start()

threading.Thread(target=accept, daemon=True).start()
for _ in sys.stdin:
    with lock:
        print(turns, flush=True)
"""


class TurnCounter:
    def __init__(self, socket_path):
        import os
        import subprocess
        import sys
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        self._child = subprocess.Popen([sys.executable, "-c", TURN_COUNTER, socket_path], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True, env=env)
        self.port = int(self._child.stdout.readline())

    @property
    def turns(self):
        self._child.stdin.write("\n")
        self._child.stdin.flush()
        return int(self._child.stdout.readline())

    def close(self):
        self._child.kill()
        self._child.wait(timeout=30)


@pytest.fixture
def counted_dsn(postgres):
    params = dict(item.split("=", 1) for item in postgres.dsn.split())
    proxy = TurnCounter(f"{params['host']}/.s.PGSQL.{params['port']}")
    yield proxy, (f"host=127.0.0.1 port={proxy.port} dbname={params['dbname']} user={params['user']} "
                  "sslmode=disable gssencmode=disable")
    proxy.close()


def test_a_save_is_one_round_trip(counted_dsn):
    proxy, dsn = counted_dsn
    store = z.PostgresCheckpointStore(dsn, pool_size=1)
    tid = "t-" + uuid.uuid4().hex
    parent = ""
    turns = []
    for step in range(6):
        cp = make_checkpoint(tid, {"step": step, "same": "x" * 500, "list": list(range(step))}, parent_id=parent)
        before = proxy.turns
        if step % 2:
            tk.save_with_writes(store, cp, [make_write(f"task-{step}")], True)
        else:
            store.save(cp)
        turns.append(proxy.turns - before)
        parent = cp.id
    assert turns == [1] * 6
    history = store.list(tid, 10)
    assert [c.channel_values["step"] for c in history] == list(range(5, -1, -1))
    assert [w.task_id for w in store.get_writes(tid, history[0].id)] == ["task-5"]


def test_a_run_step_is_one_round_trip(counted_dsn):
    proxy, dsn = counted_dsn

    class Tick(z.GraphNode):
        def run(self, input):  # noqa: A002
            count = input.state.get("count") + 1
            return [z.ChannelWrite("count", count), z.ChannelWrite("route", "again" if count < 8 else "stop")]

    name = "pg_turns_tick_" + uuid.uuid4().hex[:8]
    z.NodeFactory.register_type(name, lambda n, config, ctx: Tick(n))
    definition = {"schema_version": 1, "name": "loop",
                  "channels": {"count": {"default": 0}, "route": {}, "history": {}},
                  "nodes": [{"name": "tick", "type": name}],
                  "edges": [{"from": "__start__", "to": "tick"},
                            {"from": "tick", "condition": "route_channel",
                             "routes": {"again": "tick", "stop": "__end__"}}]}
    engine = z.GraphEngine.compile(definition, z.NodeContext(), z.PostgresCheckpointStore(dsn, pool_size=1))
    history = [{"turn": i, "text": "y" * 300} for i in range(100)]
    tid = "t-" + uuid.uuid4().hex
    engine.run(z.RunConfig("warm-" + tid, {"history": []}, max_steps=20))  # opens the writers' connection
    before = proxy.turns
    assert engine.run(z.RunConfig(tid, {"history": history}, max_steps=20)).output["count"] == 8
    # The input's checkpoint and one per step, and the run's hold of its
    # thread: taken and let go.
    assert proxy.turns - before == 1 + 8 + 2
    assert all(cp.channel_values["history"] == history for cp in engine.get_state_history(tid, 20))
