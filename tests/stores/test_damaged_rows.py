"""Stored rows are outside input: a SQLite checkpoint file changed by hand
reads back as it was written or fails with an error naming the store, the
table, the thread and the checkpoint -- never another value, a missing
channel, a crash or a library's text."""
import sqlite3

import pytest

import zelmarik_engine as z

from store_helpers import make_checkpoint, make_write

THREAD = "t"


def fnv(data):
    h = 1469598103934665603
    for b in data:
        h = ((h ^ b) * 1099511628211) & (2**64 - 1)
    return h - 2**64 if h >= 2**63 else h


NAME = "x" * 100  # kept in zelmarik_blobs; 120 is small enough to stay in the row
ENCODED = {"amount": b"\x18\x78", "name": b"\x78\x64" + NAME.encode()}


@pytest.fixture
def filled(tmp_path):
    """A file with a thread of two checkpoints (the latest holding 120 under
    "amount", kept in its row, and NAME under "name", kept as a value row)
    and a pending write; returns (path, latest id)."""
    path = str(tmp_path / "cp.db")
    store = z.SqliteCheckpointStore(path)
    first = make_checkpoint(THREAD, {"amount": 7, "name": NAME}, next_nodes=["a"], metadata={"m": 1})
    store.save(first)
    cp = make_checkpoint(THREAD, {"amount": 120, "name": NAME}, parent_id=first.id, next_nodes=["a", "b"],
                         barrier_state={"j": {"a"}}, channel_versions={"amount": 2}, metadata={"m": 2})
    store.save(cp)
    store.put_writes(THREAD, cp.id, make_write("task-1", writes=[["amount", 1]], sends=[], command=None))
    del store
    return path, cp.id


def set_blob(con, channel, data):
    """Replaces the stored value of `channel` (hash kept right)."""
    con.execute("UPDATE zelmarik_blobs SET data = ?, hash = ? WHERE data = ?", (data, fnv(data), ENCODED[channel]))


def replace_in_row(old, new):
    """Replaces bytes in the latest checkpoint's channel list."""
    def tamper(con):
        row = con.execute("SELECT seq, channels FROM zelmarik_checkpoints ORDER BY seq DESC LIMIT 1").fetchone()
        assert old in row[1]
        con.execute("UPDATE zelmarik_checkpoints SET channels = ? WHERE seq = ?", (row[1].replace(old, new), row[0]))
    return tamper


def cbor_text(s):
    b = s if isinstance(s, bytes) else s.encode()
    return bytes([0x60 + len(b)]) + b


def channel_list(*pairs):
    """A channels column: CBOR [[name, blob id], ...] (short names, small ids)."""
    out = bytes([0x80 + len(pairs)])
    for name, blob in pairs:
        out += b"\x82" + cbor_text(name) + (bytes([blob]) if 0 <= blob < 24 else b"\x39" + (-1 - blob).to_bytes(2, "big"))
    return out


def inline_entry(name, data):
    """A channels column of one value kept in the row: [[name, hash, bytes]]."""
    h = fnv(data)
    head = (b"\x1b" + h.to_bytes(8, "big")) if h >= 0 else (b"\x3b" + (-1 - h).to_bytes(8, "big"))
    return b"\x81\x83" + cbor_text(name) + head + bytes([0x40 + len(data)]) + data


def blob_id(con, channel):
    return con.execute("SELECT blob_id FROM zelmarik_blobs WHERE data = ?", (ENCODED[channel],)).fetchone()[0]


def set_channels(make):
    return lambda con: latest("channels", make(con))(con)


def latest(column, value):
    return lambda con: con.execute(f"UPDATE zelmarik_checkpoints SET {column} = ? WHERE seq = "
                                   "(SELECT max(seq) FROM zelmarik_checkpoints)", (value,))


DEEP = b"\x81" * 200_000 + b"\x00"  # a list in a list ... 200k deep

CHECKPOINT_CASES = {
    # values
    "flipped value byte": (lambda con: con.execute("UPDATE zelmarik_blobs SET data = ? WHERE data = ?",
                                                   (ENCODED["name"][:-1] + b"y", ENCODED["name"])),
                           "zelmarik_blobs", "channel 'name'", "does not match its hash"),
    "flipped byte of a value in the row": (replace_in_row(b"\x42\x18\x78", b"\x42\x18\x79"),
                                           "zelmarik_checkpoints", "channel 'amount'", "does not match its hash"),
    "byte string in the row": (latest("channels", inline_entry("amount", b"\x41a")), "zelmarik_checkpoints",
                               "channel 'amount'", "byte string"),
    "byte string value": (lambda con: set_blob(con, "name", b"\x43abc"), "zelmarik_blobs", "channel 'name'",
                          "byte string"),
    "deep value": (lambda con: set_blob(con, "name", DEEP), "zelmarik_blobs", "channel 'name'",
                   "nested deeper than"),
    "value not UTF-8": (lambda con: set_blob(con, "name", b"\x62\xff\xfe"), "zelmarik_blobs", "channel 'name'",
                        "not UTF-8"),
    "truncated value": (lambda con: set_blob(con, "name", b"\x78\x10ab"), "zelmarik_blobs", "channel 'name'",
                        "ends early"),
    "empty value": (lambda con: set_blob(con, "name", b""), "zelmarik_blobs", "channel 'name'", "empty value"),
    "trailing bytes": (lambda con: set_blob(con, "name", b"\x00\x00"), "zelmarik_blobs", "channel 'name'",
                       "bytes after the value"),
    "tagged value": (lambda con: set_blob(con, "name", b"\xc1\x00"), "zelmarik_blobs", "channel 'name'", "tagged"),
    "indefinite list": (lambda con: set_blob(con, "name", b"\x9f\xff"), "zelmarik_blobs", "channel 'name'",
                        "indefinite"),
    "huge negative": (lambda con: set_blob(con, "name", b"\x3b" + b"\xff" * 8), "zelmarik_blobs",
                      "channel 'name'", "out of range"),
    "hash column retyped": (lambda con: con.execute("UPDATE zelmarik_blobs SET hash = 'x'"), "zelmarik_blobs",
                            "column hash", "not an integer"),
    "value of another thread": (lambda con: con.execute("UPDATE zelmarik_blobs SET thread_id = 'other'"),
                                "zelmarik_blobs", "channel 'name'", "another thread"),
    "deleted value rows": (lambda con: con.execute("DELETE FROM zelmarik_blobs"), "zelmarik_checkpoints",
                           "channel 'name'", "value row is missing"),
    "dropped values table": (lambda con: con.execute("DROP TABLE zelmarik_blobs"), "zelmarik_checkpoints",
                             "channel 'name'", "value row is missing"),
    # the channel list in the checkpoint's row
    "dangling value id": (set_channels(lambda con: channel_list(("name", 23))),
                          "zelmarik_checkpoints", "channel 'name'", "value row is missing"),
    "channel listed twice": (set_channels(lambda con: channel_list(("name", blob_id(con, "name")),
                                                                   ("name", blob_id(con, "name")))),
                             "zelmarik_checkpoints", "channel 'name'", "appears twice"),
    "negative value id": (set_channels(lambda con: channel_list(("amount", -5))), "zelmarik_checkpoints",
                          "column channels", "not a list of channels"),
    "channel list a map": (latest("channels", b"\xa0"), "zelmarik_checkpoints", "column channels",
                           "not a list of channels"),
    "channel list deep": (latest("channels", DEEP), "zelmarik_checkpoints", "column channels",
                          "nested deeper than"),
    "channel list as integer": (latest("channels", 5), "zelmarik_checkpoints", "column channels",
                                "not a list of channels"),
    "channel name not UTF-8": (set_channels(lambda con: channel_list((b"\xff", blob_id(con, "name")))),
                               "zelmarik_checkpoints", "column channels", "not UTF-8"),
    # the checkpoint row
    "values_kind 7": (latest("values_kind", 7), "zelmarik_checkpoints", "column values_kind", "7 is out of range"),
    "values_kind null with rows": (latest("values_kind", 0), "zelmarik_checkpoints", "column values_kind",
                                   "but channel rows"),
    "values_kind whole with rows": (latest("values_kind", 2), "zelmarik_checkpoints", "column values_kind",
                                    "not one unnamed channel row"),
    "phase out of range": (latest("phase", 9), "zelmarik_checkpoints", "column phase", "out of range"),
    "phase as text": (latest("phase", "x"), "zelmarik_checkpoints", "column phase", "not an integer"),
    "step as text": (latest("step", "one"), "zelmarik_checkpoints", "column step", "not an integer"),
    "step as float": (latest("step", 1.5), "zelmarik_checkpoints", "column step", "not an integer"),
    "schema_version as text": (latest("schema_version", "4 (four)"), "zelmarik_checkpoints", "column schema_version",
                               "not an integer"),
    "schema_version past 32 bits": (latest("schema_version", 4294967300), "zelmarik_checkpoints",
                                    "column schema_version", "out of range"),
    "negative schema_version": (latest("schema_version", -1), "zelmarik_checkpoints", "column schema_version",
                                "out of range"),
    "current_node not UTF-8": (lambda con: con.execute(
        "UPDATE zelmarik_checkpoints SET current_node = CAST(x'c0af' AS TEXT)"), "zelmarik_checkpoints",
        "column current_node", "not UTF-8"),
    "next_nodes an object": (latest("next_nodes", b"\xa1\x61a\x01"), "zelmarik_checkpoints", "column next_nodes",
                             "not a list of names"),
    "next_nodes deep": (latest("next_nodes", DEEP), "zelmarik_checkpoints", "column next_nodes",
                        "nested deeper than"),
    "next_nodes as integer": (latest("next_nodes", 3), "zelmarik_checkpoints", "column next_nodes",
                              "not an encoded value"),
    "barrier_state a list": (latest("barrier_state", b"\x80"), "zelmarik_checkpoints", "column barrier_state",
                             "not a map of name lists"),
    "barrier_state deep": (latest("barrier_state", b"\xa1\x61j" + DEEP), "zelmarik_checkpoints",
                           "column barrier_state", "nested deeper than"),
    "metadata deep": (latest("metadata", DEEP), "zelmarik_checkpoints", "column metadata", "nested deeper than"),
    "metadata json text": (latest("metadata", b'{"m": 2}'), "zelmarik_checkpoints", "column metadata",
                           "ends early"),
    "channel_versions deep": (latest("channel_versions", DEEP), "zelmarik_checkpoints", "column channel_versions",
                              "nested deeper than"),
    "channel_versions a byte string": (latest("channel_versions", b"\x41a"), "zelmarik_checkpoints",
                                       "column channel_versions", "byte string"),
}


@pytest.mark.asan
@pytest.mark.parametrize("case", CHECKPOINT_CASES)
def test_damaged_checkpoint_rows_are_named(filled, case):
    path, cp_id = filled
    tamper, table, where, why = CHECKPOINT_CASES[case]
    with sqlite3.connect(path) as con:
        tamper(con)
    store = z.SqliteCheckpointStore(path)
    head = f"SqliteCheckpointStore: damaged row in {table} (thread 't', checkpoint '{cp_id}', {where}): "
    for read in (lambda: store.load_latest(THREAD), lambda: store.load_by_id(cp_id),
                 lambda: store.list(THREAD, 10)):
        with pytest.raises(RuntimeError) as info:
            read()
        assert str(info.value).startswith(head), str(info.value)
        assert why in str(info.value)


WRITE_CASES = {
    "deep writes": ("writes", DEEP, "column writes", "nested deeper than"),
    "byte string sends": ("sends", b"\x41a", "column sends", "byte string"),
    "command json text": ("command", b"null", "column command", "ends early"),
    "step as text": ("step", "x", "column step", "not an integer"),
    "node_name not UTF-8": ("node_name", sqlite3.Binary(b"\xff"), "column node_name", "not UTF-8"),
}


@pytest.mark.asan
@pytest.mark.parametrize("case", WRITE_CASES)
def test_damaged_write_rows_are_named(filled, case):
    path, cp_id = filled
    column, value, where, why = WRITE_CASES[case]
    with sqlite3.connect(path) as con:
        con.execute(f"UPDATE zelmarik_writes SET {column} = ?", (value,))
    store = z.SqliteCheckpointStore(path)
    with pytest.raises(RuntimeError) as info:
        store.get_writes(THREAD, cp_id)
    assert str(info.value).startswith(f"SqliteCheckpointStore: damaged row in zelmarik_writes (thread 't', "
                                      f"checkpoint '{cp_id}', "), str(info.value)
    assert where in str(info.value) and why in str(info.value)


def test_names_in_the_message_are_excerpts(tmp_path):
    """A hostile id is quoted cut and as valid UTF-8 (the message reaches Python)."""
    path = str(tmp_path / "cp.db")
    store = z.SqliteCheckpointStore(path)
    store.save(make_checkpoint("x" * 400, {"a": 1}))
    with sqlite3.connect(path) as con:
        con.execute("UPDATE zelmarik_checkpoints SET checkpoint_id = CAST(x'41ff42' AS TEXT), step = 'no'")
    with pytest.raises(RuntimeError) as info:
        store.load_latest("x" * 400)
    assert "column checkpoint_id): text is not UTF-8" in str(info.value)
    assert len(str(info.value)) < 400


def test_untouched_rows_still_read(filled):
    """One damaged checkpoint does not hide the others from load_by_id."""
    path, cp_id = filled
    store = z.SqliteCheckpointStore(path)
    first = store.list(THREAD, 10)[1]
    with sqlite3.connect(path) as con:
        latest("phase", 9)(con)
    assert store.load_by_id(first.id).channel_values == {"amount": 7, "name": NAME}


@pytest.mark.parametrize("field", ["thread_id", "id", "parent_id"])
def test_ids_past_the_limit_are_refused(tmp_path, field):
    store = z.SqliteCheckpointStore(str(tmp_path / "cp.db"))
    cp = make_checkpoint("t", {"a": 1})
    setattr(cp, field, "i" * 513)
    with pytest.raises(ValueError, match=r"SqliteCheckpointStore: \w+( id)? is 513 bytes long; ids longer than 512 "
                                         r"bytes are refused"):
        store.save(cp)
    setattr(cp, field, "i" * 512)
    store.save(cp)
    with pytest.raises(ValueError, match="task_id is 600 bytes long"):
        store.put_writes("t", cp.id, make_write("k" * 600))


# Each way an id holding a NUL byte reaches a SQL store: (what names it in
# the error, the call).
NUL_IDS = {
    "thread_id": ("thread_id", lambda store, cp: store.save(make_checkpoint("a\x00b", {"a": 1}))),
    "checkpoint id": ("checkpoint id", lambda store, cp: store.save(make_checkpoint(cp.thread_id, {"a": 1},
                                                                                   id="c\x00"))),
    "parent_id": ("parent_id", lambda store, cp: store.save(make_checkpoint(cp.thread_id, {"a": 1},
                                                                           parent_id="\x00"))),
    "task_id of a write": ("task_id", lambda store, cp: store.put_writes(cp.thread_id, cp.id, make_write("k\x00"))),
    "parent of a write": ("checkpoint_id", lambda store, cp: store.put_writes(cp.thread_id, "p\x00",
                                                                             make_write("k"))),
}


@pytest.mark.asan
@pytest.mark.parametrize("case", NUL_IDS)
@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_ids_holding_nul_are_refused_before_any_statement(request, tmp_path, kind, case):
    """PostgreSQL text cannot hold NUL; SQLite refuses it too, so that a
    thread can move between them. Refused as ValueError, nothing written,
    and the store goes on (no failed statement on a PostgreSQL connection)."""
    if kind == "sqlite":
        store = z.SqliteCheckpointStore(str(tmp_path / "cp.db"))
        name = "SqliteCheckpointStore"
    else:
        store = z.PostgresCheckpointStore(request.getfixturevalue("postgres").dsn, pool_size=1)
        name = "PostgresCheckpointStore"
    import uuid
    cp = make_checkpoint("nul-" + uuid.uuid4().hex, {"a": 1})
    store.save(cp)
    what, call = NUL_IDS[case]
    with pytest.raises(ValueError, match=f"^{name}: {what} holds a NUL byte \\(byte \\d+\\); ids must not hold NUL$"):
        call(store, cp)
    assert [c.id for c in store.list(cp.thread_id, 10)] == [cp.id]
    assert store.get_writes(cp.thread_id, cp.id) == [] and store.load_latest("a") is None
    if kind == "postgres":
        assert store.reconnect_count == 0
        store.delete_thread(cp.thread_id)


# The PostgreSQL store reads through the same checks; each case gets a schema
# of its own (the tampering retypes columns).
PG_CASES = {
    "flipped value byte": ("UPDATE zelmarik_blobs SET data = '\\x1879'::bytea WHERE data = '\\x1878'::bytea",
                           "zelmarik_blobs", "channel 'amount'", "does not match its hash"),
    "deleted value rows": ("DELETE FROM zelmarik_blobs", "zelmarik_checkpoint_values", "channel 'amount'",
                           "value row is missing"),
    "last channel row deleted": ("DELETE FROM zelmarik_checkpoint_values WHERE pos = 1 AND seq = (SELECT seq FROM "
                                 "zelmarik_checkpoints WHERE checkpoint_id = '{cp}')",
                                 "zelmarik_checkpoint_values", "position 1", "a channel row is missing"),
    "every channel row deleted": ("DELETE FROM zelmarik_checkpoint_values WHERE seq = (SELECT seq FROM "
                                  "zelmarik_checkpoints WHERE checkpoint_id = '{cp}')",
                                  "zelmarik_checkpoint_values", "position 0", "a channel row is missing"),
    "channel row added": ("INSERT INTO zelmarik_checkpoint_values (seq, pos, channel, blob_id) SELECT seq, pos + 1, "
                          "'extra', blob_id FROM zelmarik_checkpoint_values WHERE pos = 1 AND seq = (SELECT seq "
                          "FROM zelmarik_checkpoints WHERE checkpoint_id = '{cp}')",
                          "zelmarik_checkpoint_values", "position 2", "a channel row past the checkpoint's channels"),
    "values_kind 7": ("UPDATE zelmarik_checkpoints SET values_kind = 7 WHERE checkpoint_id = '{cp}'", "zelmarik_checkpoints",
                      "column values_kind", "7 is out of range"),
    "schema_version past 32 bits": ("UPDATE zelmarik_checkpoints SET schema_version = 4294967300 "
                                    "WHERE checkpoint_id = '{cp}'",
                                    "zelmarik_checkpoints", "column schema_version", "out of range"),
    "phase retyped SMALLINT": ("ALTER TABLE zelmarik_checkpoints ALTER COLUMN phase TYPE SMALLINT",
                               "zelmarik_checkpoints", "column phase", "not an integer"),
    "step retyped NUMERIC": ("ALTER TABLE zelmarik_checkpoints ALTER COLUMN step TYPE NUMERIC",
                             "zelmarik_checkpoints", "column step", "not an integer"),
    "deep metadata": ("UPDATE zelmarik_checkpoints SET metadata = decode(repeat('81', 200000) || '00', 'hex') "
                      "WHERE checkpoint_id = '{cp}'",
                      "zelmarik_checkpoints", "column metadata", "nested deeper than"),
    "next_nodes an object": ("UPDATE zelmarik_checkpoints SET next_nodes = '\\xa1616101'::bytea "
                             "WHERE checkpoint_id = '{cp}'",
                             "zelmarik_checkpoints", "column next_nodes", "not a list of names"),
}


@pytest.mark.asan
@pytest.mark.parametrize("case", PG_CASES)
def test_damaged_postgres_rows_are_named(postgres, case):
    import uuid
    schema = "zk_damaged_" + uuid.uuid4().hex[:10]
    postgres.psql(f"CREATE SCHEMA {schema}")
    try:
        store = z.PostgresCheckpointStore(f"{postgres.dsn} options='-c search_path={schema}'", pool_size=1)
        thread = "t"
        first = make_checkpoint(thread, {"amount": 7, "name": "x"})
        store.save(first)
        cp = make_checkpoint(thread, {"amount": 120, "name": "x"}, parent_id=first.id)
        store.save(cp)
        sql, table, where, why = PG_CASES[case]
        postgres.psql(f"SET search_path = {schema}; " + sql.format(cp=cp.id))
        head = f"PostgresCheckpointStore: damaged row in {table} (thread 't', checkpoint '{cp.id}', {where}): "
        # A damaged checkpoint fails the history with its name; the others
        # still read one by one.
        for read in (lambda: store.load_latest(thread), lambda: store.load_by_id(cp.id),
                     lambda: store.list(thread, 10)):
            with pytest.raises(RuntimeError) as info:
                read()
            assert str(info.value).startswith(head), str(info.value)
            assert why in str(info.value)
        if "ALTER" not in sql and "blobs" not in sql:
            assert store.load_by_id(first.id).channel_values == {"amount": 7, "name": "x"}
        del store
    finally:
        postgres.psql(f"DROP SCHEMA {schema} CASCADE")


def test_postgres_refuses_the_same_long_ids(postgres):
    store = z.PostgresCheckpointStore(postgres.dsn, pool_size=1)
    cp = make_checkpoint("l" * 3000, {"a": 1})
    with pytest.raises(ValueError, match="PostgresCheckpointStore: thread_id is 3000 bytes long; ids longer than "
                                         "512 bytes are refused"):
        store.save(cp)
    cp.thread_id = "l" * 512
    cp.id = "c" * 512
    store.save(cp)
    store.put_writes(cp.thread_id, cp.id, make_write("k" * 512))
    assert store.load_by_id(cp.id).thread_id == cp.thread_id
    store.delete_thread(cp.thread_id)


@pytest.mark.asan
@pytest.mark.parametrize("tamper, message", [
    ("UPDATE zelmarik_blobs SET data = x'{deep}', hash = {hash} WHERE length(data) > 64",
     r"SqliteCheckpointStore: damaged row in zelmarik_blobs \(thread 'r', checkpoint '[^']+', channel 'amount'\): "
     "nested deeper than 1040 levels"),
    ("UPDATE zelmarik_checkpoints SET schema_version = 99",
     "checkpoint '[^']+' has layout version 99; this build reads versions up to 4"),
])
def test_a_paused_run_over_damaged_rows_fails_cleanly(tmp_path, tamper, message):
    import durable_graph
    path = str(tmp_path / "run.db")
    engine = durable_graph.engine(durable_graph.APPROVAL, "sqlite", path)
    assert engine.run(z.RunConfig("r", {"amount": [120] * 40})).interrupted  # a value row of its own
    deep = DEEP[-2001:]  # 2000 levels: past the bound, well within the stack
    with sqlite3.connect(path) as con:
        con.execute(tamper.format(deep=deep.hex(), hash=fnv(deep)))
    for call in (lambda: engine.resume("r", "yes"), lambda: engine.get_state("r") and engine.resume("r", "yes")):
        with pytest.raises(RuntimeError, match=message):
            call()
