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
])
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
        store.save(make_checkpoint(tid + "\0suffix"))
    assert store.load_latest(tid) is None
    store.save(make_checkpoint(tid))  # the connection is still fine
    assert store.reconnect_count == 0


def _nul_thread_save(store, tid):
    store.save(make_checkpoint(tid + "\0x"))


def _nul_id_save(store, tid):
    store.save(make_checkpoint(tid, id="cp\0x"))


def _nul_task_put_writes(store, tid):
    store.put_writes(tid, "parent", make_write("task\0x"))


def _nul_parent_get_writes(store, tid):
    store.get_writes(tid, "parent\0x")


def _nul_thread_load(store, tid):
    store.load_latest(tid + "\0x")


@pytest.mark.asan
@pytest.mark.parametrize("failing", [_nul_thread_save, _nul_id_save, _nul_task_put_writes, _nul_parent_get_writes,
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
