"""Checkpoint stores written in Python, called from Python and from engine threads."""
import pytest

import zelmarik_engine as z
from zelmarik_engine import _zelmarik_testkit as tk

from store_helpers import make_checkpoint, make_write


class DictStore(z.CheckpointStore):
    """Only the five required operations."""

    def __init__(self):
        super().__init__()
        self.saved = []  # (thread, Checkpoint), oldest first
        self.calls = []

    def save(self, checkpoint):
        self.calls.append(("save", checkpoint.id))
        self.saved = [(t, c) for t, c in self.saved if not (t == checkpoint.thread_id and c.id == checkpoint.id)]
        self.saved.append((checkpoint.thread_id, checkpoint))

    def load_latest(self, thread_id):
        found = [c for t, c in self.saved if t == thread_id]
        return found[-1] if found else None

    def load_by_id(self, checkpoint_id):
        found = [c for _, c in self.saved if c.id == checkpoint_id]
        return found[-1] if found else None

    def list(self, thread_id, limit):
        self.calls.append(("list", limit))
        return [c for t, c in reversed(self.saved) if t == thread_id][:limit]

    def delete_thread(self, thread_id):
        self.saved = [(t, c) for t, c in self.saved if t != thread_id]


class WritesStore(DictStore):
    """All eight operations."""

    def __init__(self):
        super().__init__()
        self.writes = {}

    def put_writes(self, thread_id, parent_checkpoint_id, write):
        self.writes.setdefault((thread_id, parent_checkpoint_id), []).append(write)

    def get_writes(self, thread_id, parent_checkpoint_id):
        return (w for w in self.writes.get((thread_id, parent_checkpoint_id), []))

    def clear_writes(self, thread_id, parent_checkpoint_id):
        self.writes.pop((thread_id, parent_checkpoint_id), None)


def test_required_methods_suffice_and_pending_writes_are_kept():
    store = DictStore()
    cp = make_checkpoint("t", {"a": 1})
    store.save(cp)
    assert store.load_latest("t").id == cp.id
    assert store.load_latest("nobody") is None
    assert [c.id for c in z.CheckpointStore.list(store, "t")] == [cp.id]
    assert store.calls[-1] == ("list", 100)
    # Without its own pending-write methods the store still keeps them (in
    # process memory), so a resumed step can skip its finished tasks.
    store.put_writes("t", cp.id, make_write("task-a", writes=[["a", 2]]))
    store.put_writes("t", cp.id, make_write("task-b"))
    assert [w.task_id for w in store.get_writes("t", cp.id)] == ["task-a", "task-b"]
    assert store.get_writes("t", cp.id)[0].writes == [["a", 2]]
    store.clear_writes("t", cp.id)
    assert store.get_writes("t", cp.id) == []
    store.put_writes("t", cp.id, make_write("task-c"))
    z.CheckpointStore.delete_thread(store, "t")  # as the engine calls it
    assert store.get_writes("t", cp.id) == []
    assert tk.keeps_pending_writes(store)


@pytest.mark.asan
@pytest.mark.parametrize("cls", [DictStore, WritesStore])
def test_python_store_from_an_engine_thread(cls):
    store = cls()
    cp = make_checkpoint("t", {"x": [1, 2]}, next_nodes=["n"])
    latest, by_id, listed, writes, after_clear = tk.exercise_on_engine_thread(store, cp, make_write("w1"))
    assert latest.channel_values == {"x": [1, 2]} and by_id.next_nodes == ["n"]
    assert [c.id for c in listed] == [cp.id]
    assert [w.task_id for w in writes] == ["w1"] and after_clear == []
    # The store received a copy, not the caller's record.
    assert store.saved[0][1] is not cp
    if cls is WritesStore:
        assert store.writes == {}


def test_all_three_write_methods_are_used_when_defined():
    store = WritesStore()
    store.put_writes("t", "p", make_write("w"))
    assert list(store.writes) == [("t", "p")]
    assert [w.task_id for w in z.CheckpointStore.get_writes(store, "t", "p")] == ["w"]


class PartialWrites(DictStore):
    def put_writes(self, thread_id, parent_checkpoint_id, write):
        pass


@pytest.mark.parametrize("op", ["put_writes", "get_writes"])
def test_some_but_not_all_write_methods_is_an_error_naming_them(op):
    cp = make_checkpoint("t")
    with pytest.raises(RuntimeError, match="PartialWrites defines put_writes but not get_writes, clear_writes"):
        tk.call_on_engine_thread(PartialWrites(), op, cp)


class NoSave(z.CheckpointStore):
    def load_latest(self, thread_id):
        return None


@pytest.mark.parametrize("op, name", [("save", "save"), ("list", "list")])
def test_missing_required_method_is_a_pure_virtual_call(op, name):
    message = f'Tried to call pure virtual function "CheckpointStore::{name}"'
    with pytest.raises(RuntimeError) as err:
        tk.call_on_engine_thread(NoSave(), op, make_checkpoint("t"))
    assert str(err.value) == message
    with pytest.raises(RuntimeError, match="pure virtual"):
        getattr(NoSave(), op)(*(["t"] if op == "list" else [make_checkpoint("t")]))


def test_subclass_must_call_base_init():
    class Forgetful(DictStore):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match=r"CheckpointStore.__init__\(\) must be called when overriding __init__"):
        Forgetful()


def test_override_calling_super_reaches_the_pure_virtual_error():
    class Super(DictStore):
        def save(self, checkpoint):
            super().save(checkpoint)
            z.CheckpointStore.save(self, checkpoint)

    with pytest.raises(RuntimeError, match='pure virtual function "CheckpointStore::save"'):
        Super().save(make_checkpoint("t"))


class Odd(DictStore):
    def __init__(self, latest=None, listed=None):
        super().__init__()
        self.latest, self.listed = latest, listed

    def load_latest(self, thread_id):
        return self.latest

    def list(self, thread_id, limit):
        return self.listed


@pytest.mark.parametrize("listed, ok", [
    ((), True), ([], True), ("text", False), (None, False), ([1], False), (5, False)])
def test_list_results_convert_or_fail(listed, ok):
    store = Odd(listed=listed)
    if ok:
        assert z.CheckpointStore.list(store, "t") == []
    else:
        with pytest.raises(RuntimeError):
            tk.call_on_engine_thread(store, "list", make_checkpoint("t"))


def test_list_accepts_a_generator():
    cps = [make_checkpoint("t"), make_checkpoint("t")]
    store = Odd(listed=(c for c in cps))
    assert [c.id for c in z.CheckpointStore.list(store, "t")] == [c.id for c in cps]


@pytest.mark.parametrize("latest", [1, "x", [make_checkpoint("t")]])
def test_load_latest_wrong_result_is_a_cast_error(latest):
    with pytest.raises(RuntimeError):
        tk.call_on_engine_thread(Odd(latest=latest), "load_latest", make_checkpoint("t"))


def test_exception_from_an_override_comes_back_unchanged():
    marker = KeyError("from the store")

    class Failing(DictStore):
        def save(self, checkpoint):
            raise marker

    with pytest.raises(KeyError) as err:
        tk.call_on_engine_thread(Failing(), "save", make_checkpoint("t"))
    assert err.value is marker


def test_plain_base_store_refuses_to_lose_checkpoints():
    base = z.CheckpointStore()
    with pytest.raises(RuntimeError, match="keeps no checkpoints"):
        base.save(make_checkpoint("t"))
    with pytest.raises(RuntimeError, match="keeps no checkpoints"):
        base.load_latest("t")
    base.put_writes("t", "p", make_write("w"))
    assert base.get_writes("t", "p") == []
    assert not tk.keeps_pending_writes(base)


def test_store_methods_check_their_arguments():
    store = z.InMemoryCheckpointStore()
    with pytest.raises(TypeError):
        store.save(None)
    with pytest.raises(TypeError):
        store.put_writes("t", "p", z.Checkpoint())
    with pytest.raises(TypeError):
        z.InMemoryCheckpointStore(1)


# ---- a Python store that answers wrongly ------------------------------------------

class Answering(z.CheckpointStore):
    """Answers every read with what the test sets; saves nothing."""

    def __init__(self, latest=None, by_id=None, listed=(), writes=()):
        super().__init__()
        self.latest, self.by_id, self.listed, self.writes = latest, by_id, listed, writes

    def save(self, checkpoint):
        pass

    def load_latest(self, thread_id):
        return self.latest

    def load_by_id(self, checkpoint_id):
        return self.by_id

    def list(self, thread_id, limit):
        return self.listed

    def delete_thread(self, thread_id):
        pass

    def put_writes(self, thread_id, parent_checkpoint_id, write):
        pass

    def get_writes(self, thread_id, parent_checkpoint_id):
        return self.writes

    def clear_writes(self, thread_id, parent_checkpoint_id):
        pass


def _answering_engine(store, calls):
    import uuid

    class A(z.GraphNode):
        def run(self, input):
            calls.append("a")
            return z.ChannelWrite("x", 1)

    node_type = f"answering_{uuid.uuid4().hex}"
    z.NodeFactory.register_type(node_type, lambda name, config, ctx: A(name))
    engine = z.GraphEngine.compile({"schema_version": 1, "name": "g", "nodes": [{"name": "a", "type": node_type}],
                                    "edges": [{"from": "__start__", "to": "a"}]}, z.NodeContext())
    engine.set_checkpoint_store(store)
    return engine


def _paused(thread_id, values=None):
    return make_checkpoint(thread_id, values if values is not None else {"x": 0}, next_nodes=["a"],
                           interrupt_phase=z.CheckpointPhase.NodeInterrupt)


def test_resume_refuses_a_latest_checkpoint_of_another_thread():
    calls = []
    store = Answering(latest=_paused("other"))
    engine = _answering_engine(store, calls)
    for call in (lambda: engine.resume("mine", None), lambda: engine.get_state("mine"),
                 lambda: engine.update_state("mine", {"x": 2}),
                 lambda: engine.run(z.RunConfig(thread_id="mine", resume_if_exists=True))):
        with pytest.raises(ValueError, match="belongs to thread 'other', not to 'mine'.*load_latest"):
            call()
    assert calls == []


# Which store method answers wrongly, how the engine comes to call it, and
# the type the error names.
WRONG_ANSWERS = [
    ("load_latest", dict(latest=5), lambda e: e.get_state("t"), "a Checkpoint or None, got int"),
    ("load_latest", dict(latest="cp"), lambda e: e.resume("t", None), "a Checkpoint or None, got str"),
    ("load_by_id", dict(by_id=[1]), lambda e: e.resume_from(z.RunConfig(thread_id="t"), "some-id"),
     "a Checkpoint or None, got list"),
    ("list", dict(listed=5), lambda e: e.get_state_history("t"), "a list of Checkpoint, got int"),
    ("list", dict(listed=[1, 2]), lambda e: e.get_state_history("t"), "a list of Checkpoint, got list"),
    ("get_writes", dict(latest=_paused("t"), writes=7), lambda e: e.resume("t", None),
     "a list of PendingWrite, got int"),
]


@pytest.mark.parametrize("method, answers, call, expected", WRONG_ANSWERS,
                         ids=[f"{m} {i}" for i, (m, *_) in enumerate(WRONG_ANSWERS)])
def test_a_wrong_return_type_names_the_store_method_and_the_type(method, answers, call, expected):
    calls = []
    engine = _answering_engine(Answering(**answers), calls)
    with pytest.raises(RuntimeError) as info:
        call(engine)
    # The binding library's cast error, and our sentence as a note beside it.
    assert str(info.value).startswith("Unable to cast Python instance of type ")
    assert any(f"checkpoint store's {method}() must return {expected}" in n for n in info.value.__notes__)
    assert calls == []


@pytest.mark.parametrize("values", [[1, 2], "text", 5], ids=["list", "str", "int"])
def test_channel_values_that_are_not_a_dict_are_an_error_everywhere(values):
    calls = []
    engine = _answering_engine(Answering(latest=_paused("t", values)), calls)
    for call in (lambda: engine.get_state("t"), lambda: engine.update_state("t", {"x": 2}),
                 lambda: engine.resume("t", None), lambda: engine.fork("t", "u", "")):
        with pytest.raises(ValueError, match="holds channel values that are not a dict"):
            call()
    assert calls == []
