"""Which files the SQLite context and receipt stores open: the file's
user_version is the layout of every zelmarik_ table in it, so a file of a
layout newer than the build's (or another program's number) is refused with
the file named and left exactly as it was, as the checkpoint store refuses
it; the layouts this build knows open, whichever store wrote the file."""
import re
import sqlite3

import pytest

import zelmarik_engine as zk
from rc_helpers import dispatch_receipt, history_chain
from sqlite_files import contents, set_user_version

FEED = zk.ContextStoreFeed("owner", "feed")


def write_own_row(cls, path):
    store = cls(path)
    if cls is zk.SQLiteContextStore:
        assert store.append_history(FEED, history_chain(1)[0], None) == zk.ContextStoreAppendResult.Appended
    else:
        assert store.persist(dispatch_receipt("d-1")) == zk.ProviderDispatchReceiptPutResult.Stored


def reads_own_row(store):
    if isinstance(store, zk.SQLiteContextStore):
        return store.history_head(FEED).sequence == 1
    return store.state("d-1") == zk.ProviderDispatchState.AdmittedPending


def make_file(kind, cls, path):
    """'own': the store's file with one row; 'shared': the same with a
    checkpoint store's tables beside them; 'empty': a file without tables."""
    if kind == "empty":
        sqlite3.connect(path).close()
        return
    write_own_row(cls, path)
    if kind == "shared":
        zk.SqliteCheckpointStore(path)


STORES = [zk.SQLiteContextStore, zk.SQLiteProviderDispatchReceiptStore]
NEWER = "the file is of layout {v} \\(user_version {v}\\), newer than this build's layout 3"
REFUSED = [
    ("own", 4, NEWER), ("own", 7, NEWER), ("shared", 4, NEWER), ("empty", 4, NEWER), ("empty", 2**31 - 1, NEWER),
    ("own", -1, "user_version -1 is not a layout of this store"),
    ("empty", -5, "user_version -5 is not a layout of this store"),
]


@pytest.mark.asan
@pytest.mark.parametrize("cls", STORES, ids=lambda c: c.__name__)
@pytest.mark.parametrize("kind, version, why", REFUSED, ids=[f"{k}-uv{v}" for k, v, _ in REFUSED])
def test_a_file_of_a_layout_this_build_does_not_know_is_refused_and_left_as_it_was(tmp_path, cls, kind, version,
                                                                                  why):
    path = str(tmp_path / "f.db")
    make_file(kind, cls, path)
    set_user_version(path, version)
    before = contents(path)
    for _ in range(2):
        with pytest.raises(RuntimeError) as caught:
            cls(path)
        message = str(caught.value)
        assert message.startswith(f"{cls.__name__}: ") and f"(database '{path}')" in message
        assert re.search(why.format(v=version), message), message
        assert contents(path) == before


@pytest.mark.parametrize("cls", STORES, ids=lambda c: c.__name__)
@pytest.mark.parametrize("kind, version", [("own", 0), ("own", 1), ("own", 2), ("own", 3), ("shared", 3),
                                           ("empty", 3)])
def test_a_file_of_a_known_layout_opens_and_keeps_its_user_version(tmp_path, cls, kind, version):
    path = str(tmp_path / "f.db")
    make_file(kind, cls, path)
    set_user_version(path, version)
    store = cls(path)
    assert kind == "empty" or reads_own_row(store)
    assert contents(path)["user_version"] == version
