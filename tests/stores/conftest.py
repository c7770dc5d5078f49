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
    pg = request.getfixturevalue("postgres")
    return z.PostgresCheckpointStore(pg.dsn, pool_size=2)


@pytest.fixture(params=STORE_KINDS)
def store(request, tmp_path):
    return open_store(request.param, request, tmp_path)


@pytest.fixture
def thread_id():
    # The PostgreSQL database is shared by the whole run: every test writes
    # its own threads.
    return "t-" + uuid.uuid4().hex
