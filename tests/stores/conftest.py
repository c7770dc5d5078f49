import uuid

import pytest

import zelmarik_engine as z

STORE_KINDS = ["memory", "sqlite-memory", "sqlite-file", "postgres"]


def open_store(kind, request, tmp_path):
    if kind == "memory":
        return z.InMemoryCheckpointStore()
    if kind == "sqlite-memory":
        return z.SqliteCheckpointStore(":memory:")
    if kind == "sqlite-file":
        return z.SqliteCheckpointStore(str(tmp_path / "checkpoints.db"))
    # A schema of its own: the database is shared by every test process, and
    # what a test counts (stored values, rows) must be only its own.
    pg = request.getfixturevalue("postgres")
    schema = "zk_store_" + uuid.uuid4().hex[:12]
    pg.psql(f"CREATE SCHEMA {schema}")
    request.addfinalizer(lambda: pg.psql(f"DROP SCHEMA {schema} CASCADE"))
    return z.PostgresCheckpointStore(f"{pg.dsn} options='-c search_path={schema}'", pool_size=2)


@pytest.fixture(params=STORE_KINDS)
def store(request, tmp_path):
    return open_store(request.param, request, tmp_path)


@pytest.fixture
def thread_id():
    # The PostgreSQL database is shared by the whole run: every test writes
    # its own threads.
    return "t-" + uuid.uuid4().hex
