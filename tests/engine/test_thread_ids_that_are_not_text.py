"""Thread ids, Store keys and Store namespaces are UTF-8 text: the engine keeps
them and hands them back as str. One that is not (bytes that are not UTF-8,
a str with a lone surrogate) is refused where it enters, with ValueError
naming the argument, before any store is touched, whatever the store; the
other threads of the store read and run on as before."""

import asyncio
import uuid

import pytest

import zelmarik_engine as zk

from engine_helpers import chain, compile_graph, node_type, write

BAD_IDS = {"bytes": b"\xff\xfe", "bytes cut short": b"t1\xc3", "a lone surrogate": "t1\udcff"}


class DictStore(zk.CheckpointStore):
    """A checkpoint store written in Python."""

    def __init__(self):
        super().__init__()
        self.saved = []

    def save(self, checkpoint):
        self.saved.append((checkpoint.thread_id, checkpoint))

    def load_latest(self, thread_id):
        found = [c for t, c in self.saved if t == thread_id]
        return found[-1] if found else None

    def load_by_id(self, checkpoint_id):
        found = [c for _, c in self.saved if c.id == checkpoint_id]
        return found[-1] if found else None

    def list(self, thread_id, limit):
        return [c for t, c in reversed(self.saved) if t == thread_id][:limit]

    def delete_thread(self, thread_id):
        self.saved = [(t, c) for t, c in self.saved if t != thread_id]


@pytest.fixture(params=["memory", "sqlite", "postgres", "python"])
def store(request, tmp_path):
    if request.param == "memory":
        return zk.InMemoryCheckpointStore()
    if request.param == "sqlite":
        return zk.SqliteCheckpointStore(str(tmp_path / "runs.db"))
    if request.param == "postgres":
        return zk.PostgresCheckpointStore(request.getfixturevalue("postgres").dsn)
    return DictStore()


def counting_engine(store):
    """An engine writing count 1; `engine.good` is a thread id of its own
    (the PostgreSQL database is shared by the tests)."""
    def count(node, input):
        return write("count", 1)

    engine = compile_graph(chain(node_type(count)))
    engine.set_checkpoint_store(store)
    engine.good = f"t-{uuid.uuid4().hex}"
    return engine


STATE_CALLS = {
    "run": (lambda e, bad: e.run(zk.RunConfig(bad)), "thread_id"),
    "run_stream": (lambda e, bad: e.run_stream(zk.RunConfig(thread_id=bad), lambda event: None), "thread_id"),
    "a RunConfig's thread_id set": (lambda e, bad: setattr(zk.RunConfig(), "thread_id", bad), "thread_id"),
    "resume": (lambda e, bad: e.resume(bad, "yes"), "thread_id"),
    "resume_async": (lambda e, bad: asyncio.run(e.resume_async(bad, "yes")), "thread_id"),
    "resume_from": (lambda e, bad: e.resume_from(zk.RunConfig(bad), "cp"), "thread_id"),
    "update_state": (lambda e, bad: e.update_state(bad, {"count": 5}), "thread_id"),
    "update_state with writes": (lambda e, bad: e.update_state(bad, [zk.ChannelWrite("count", 5)]), "thread_id"),
    "fork from": (lambda e, bad: e.fork(bad, "t2"), "source_thread_id"),
    "fork to": (lambda e, bad: e.fork(e.good, bad), "new_thread_id"),
    "get_state": (lambda e, bad: e.get_state(bad), "thread_id"),
    "get_state_history": (lambda e, bad: e.get_state_history(bad), "thread_id"),
}


def history_of(engine, thread_id=None):
    return [(c.id, c.thread_id) for c in engine.get_state_history(thread_id or engine.good)]


@pytest.mark.parametrize("bad", BAD_IDS.values(), ids=BAD_IDS.keys())
@pytest.mark.parametrize("call, argument", STATE_CALLS.values(), ids=STATE_CALLS.keys())
def test_a_thread_id_that_is_not_text_is_refused_by_every_state_call(store, call, argument, bad):
    engine = counting_engine(store)
    engine.run(zk.RunConfig(engine.good))
    before = history_of(engine)
    with pytest.raises(ValueError, match=f"^{argument} must be UTF-8 text; got ") as caught:
        call(engine, bad)
    assert not isinstance(caught.value, UnicodeError)
    # The store's other threads are as they were, and run on.
    assert history_of(engine) == before and all(t == engine.good for _, t in before)
    assert engine.run(zk.RunConfig(engine.good)).output["count"] == 1
    assert len(history_of(engine)) > len(before)


STORE_CALLS = {
    "load_latest": lambda s, bad: s.load_latest(bad),
    "list": lambda s, bad: s.list(bad),
    "delete_thread": lambda s, bad: s.delete_thread(bad),
    "put_writes": lambda s, bad: s.put_writes(bad, "p", zk.PendingWrite()),
    "get_writes": lambda s, bad: s.get_writes(bad, "p"),
    "clear_writes": lambda s, bad: s.clear_writes(bad, "p"),
    "a Checkpoint's thread_id set": lambda s, bad: setattr(zk.Checkpoint(), "thread_id", bad),
}


@pytest.mark.parametrize("bad", BAD_IDS.values(), ids=BAD_IDS.keys())
@pytest.mark.parametrize("call", STORE_CALLS.values(), ids=STORE_CALLS.keys())
def test_a_thread_id_that_is_not_text_is_refused_by_the_stores_themselves(store, call, bad):
    if isinstance(store, DictStore):
        pytest.skip("a store written in Python takes what its own methods take")
    engine = counting_engine(store)
    engine.run(zk.RunConfig(engine.good))
    before = history_of(engine)
    with pytest.raises(ValueError, match="^thread_id must be UTF-8 text; got "):
        call(store, bad)
    assert history_of(engine) == before


def test_the_refusal_says_what_is_wrong():
    engine = counting_engine(zk.InMemoryCheckpointStore())
    with pytest.raises(ValueError, match=r"^thread_id must be UTF-8 text; got bytes that are not UTF-8 \(at byte 2\)$"):
        engine.get_state(b"t1\xc3")
    with pytest.raises(ValueError, match=r"^thread_id must be UTF-8 text; got a str with a lone surrogate at index 2$"):
        engine.get_state("t1\udcff")
    with pytest.raises(TypeError):  # not text at all: the usual wrong-type error
        engine.get_state(7)


def test_thread_ids_given_as_utf8_bytes_are_taken(store):
    engine = counting_engine(store)
    good = engine.good + "ü"
    engine.run(zk.RunConfig(good.encode()))
    assert history_of(engine, good) and all(t == good for _, t in history_of(engine, good))
    assert zk.RunConfig(b"t1").thread_id == "t1"


# ---- the long-term Store -------------------------------------------------------------

BAD_TEXT = {"bytes": b"\xff", "a lone surrogate": "k\udc80"}

STORE_ITEM_CALLS = {
    "put's key": (lambda s, bad: s.put(["users"], bad, 1), "key"),
    "put's namespace": (lambda s, bad: s.put(["users", bad], "k", 1), "ns"),
    "get's key": (lambda s, bad: s.get(["users"], bad), "key"),
    "get's namespace": (lambda s, bad: s.get([bad], "k"), "ns"),
    "delete_item's key": (lambda s, bad: s.delete_item(["users"], bad), "key"),
    "delete_item's namespace": (lambda s, bad: s.delete_item([bad], "k"), "ns"),
    "search's prefix": (lambda s, bad: s.search([bad]), "ns_prefix"),
    "list_namespaces' prefix": (lambda s, bad: s.list_namespaces([bad]), "prefix"),
    "a StoreItem's key set": (lambda s, bad: setattr(zk.StoreItem(), "key", bad), "key"),
    "a StoreItem's namespace set": (lambda s, bad: setattr(zk.StoreItem(), "ns", [bad]), "ns"),
}


@pytest.mark.parametrize("bad", BAD_TEXT.values(), ids=BAD_TEXT.keys())
@pytest.mark.parametrize("call, argument", STORE_ITEM_CALLS.values(), ids=STORE_ITEM_CALLS.keys())
def test_a_store_key_or_namespace_that_is_not_text_is_refused(call, argument, bad):
    store = zk.InMemoryStore()
    store.put(["users"], "k", {"n": 1})
    with pytest.raises(ValueError, match=f"^{argument} must be UTF-8 text; got "):
        call(store, bad)
    assert len(store) == 1 and store.get(["users"], "k").value == {"n": 1}
    assert [i.key for i in store.search(["users"])] == ["k"]


@pytest.mark.parametrize("bad", BAD_TEXT.values(), ids=BAD_TEXT.keys())
@pytest.mark.parametrize("where", ["key", "namespace"])
def test_a_node_putting_a_key_that_is_not_text_fails_cleanly(where, bad):
    store = zk.InMemoryStore()

    def remember(node, input):
        if where == "key":
            input.ctx.store.put(["users"], bad, 1)
        else:
            input.ctx.store.put([bad], "k", 1)
        return write("count", 1)

    engine = compile_graph(chain(node_type(remember)))
    engine.set_store(store)
    with pytest.raises(ValueError, match="must be UTF-8 text") as caught:
        engine.run(zk.RunConfig())
    assert not isinstance(caught.value, UnicodeError)
    assert len(store) == 0


def test_store_keys_given_as_utf8_bytes_are_taken():
    store = zk.InMemoryStore()
    store.put([b"users"], "kü".encode(), 1)
    item = store.get(["users"], "kü")
    assert (item.ns, item.key, item.value) == (["users"], "kü", 1)
