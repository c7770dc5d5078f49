"""get_state, get_state_history, update_state and fork."""
import collections
import textwrap
import types

import pytest

import zelmarik_engine as zk

from engine_helpers import chain
from resume_helpers import STORE_KINDS, ask_graph, compile_with, counting, fan_out_of_three, make_store, new_thread
from slowness import SLOW

Phase = zk.CheckpointPhase
Mode = zk.ChannelWrite.Mode

CHANNELS = {"count": {"default": 0}, "log": {"reducer": "append", "default": []}}


@pytest.fixture(params=STORE_KINDS)
def store(request):
    return make_store(request.param)


def counter_engine(store):
    a, _ = counting("a")
    return compile_with(chain(a, channels=CHANNELS), store)


def channels(engine, thread):
    return {name: c["value"] for name, c in engine.get_state(thread)["channels"].items()}


def test_state_calls_without_a_store():
    engine = counter_engine(None)
    assert engine.get_state("t") is None
    assert engine.get_state_history("t") == []
    with pytest.raises(RuntimeError, match="update_state needs a checkpoint store"):
        engine.update_state("t", {"count": 1})
    with pytest.raises(RuntimeError, match="fork needs a checkpoint store"):
        engine.fork("t", "u")


def test_unknown_thread(store):
    engine = counter_engine(store)
    assert engine.get_state("nobody") is None
    assert engine.get_state_history("nobody") == []


@pytest.mark.parametrize("limit, expected", [(0, 0), (1, 1), (2, 2), (100, 3)])
def test_history_limit(store, limit, expected):
    engine = counter_engine(store)
    thread = new_thread()
    engine.run(zk.RunConfig(thread))
    engine.update_state(thread, {"count": 7})
    history = engine.get_state_history(thread, limit)
    assert len(history) == expected
    if history:
        assert history[0].interrupt_phase == Phase.Updated


def test_history_limit_is_checked():
    engine = counter_engine(zk.InMemoryCheckpointStore())
    with pytest.raises(ValueError, match="^get_state_history: limit must be non-negative$"):
        engine.get_state_history("t", -1)
    for bad in (1.5, 2 ** 31, None):
        with pytest.raises(TypeError):
            engine.get_state_history("t", bad)


_NO_MODE = object()


def write_like(channel, value, mode=_NO_MODE):
    """A duck-typed write: any object with channel and value (and mode)."""
    obj = types.SimpleNamespace(channel=channel, value=value)
    if mode is not _NO_MODE:
        obj.mode = mode
    return obj


Pair = collections.namedtuple("Pair", "channel value")


@pytest.mark.parametrize("edit, expected", [
    ({"count": 5, "log": ["x"]}, {"count": 5, "log": ["a0", "x"]}),
    (collections.OrderedDict(count=5), {"count": 5, "log": ["a0"]}),
    ([zk.ChannelWrite("log", ["x"]), zk.ChannelWrite("count", 9)], {"count": 9, "log": ["a0", "x"]}),
    ((zk.ChannelWrite("log", ["y"], Mode.OVERWRITE),), {"count": 1, "log": ["y"]}),
    ([write_like("log", ["z"]), Pair("count", 4)], {"count": 4, "log": ["a0", "z"]}),
    ([write_like("log", ["z"], Mode.OVERWRITE)], {"count": 1, "log": ["z"]}),
    ([write_like("count", 1), write_like("count", 2)], {"count": 2, "log": ["a0"]}),
    ([write_like(b"count", 3)], {"count": 3, "log": ["a0"]}),
    ({"new": {"nested": [1]}}, {"count": 1, "log": ["a0"], "new": {"nested": [1]}}),
])
def test_update_state_shapes(store, edit, expected):
    a = counting("a")[0]
    engine = compile_with(chain(a, channels=CHANNELS), store)
    thread = new_thread()
    engine.run(zk.RunConfig(thread, {"log": ["a0"]}))
    before = engine.get_state_history(thread)[0]
    assert engine.update_state(thread, edit) is None
    latest = engine.get_state_history(thread)[0]
    assert channels(engine, thread) == expected
    assert (latest.interrupt_phase, latest.parent_id, latest.step) == (Phase.Updated, before.id, before.step)
    assert latest.metadata["source"] == "update"


@pytest.mark.parametrize("edit", [[], ()])
def test_update_state_with_no_writes_saves_the_same_state(edit):
    engine = counter_engine(zk.InMemoryCheckpointStore())
    thread = new_thread()
    engine.run(zk.RunConfig(thread))
    engine.update_state(thread, edit)
    history = engine.get_state_history(thread)
    assert len(history) == 3 and history[0].channel_values == history[1].channel_values


def test_update_state_as_node_is_recorded_and_checked():
    engine = counter_engine(zk.InMemoryCheckpointStore())
    thread = new_thread()
    engine.run(zk.RunConfig(thread))
    engine.update_state(thread, {"count": 2}, as_node="n0")
    latest = engine.get_state_history(thread)[0]
    assert latest.current_node == "n0" and latest.metadata["writer"] == "n0"
    with pytest.raises(ValueError, match="as_node 'ghost' is not a node"):
        engine.update_state(thread, {"count": 3}, "ghost")
    assert channels(engine, thread)["count"] == 2


@pytest.mark.parametrize("edit, error, message", [
    (None, TypeError, "update_state: channel_writes must be a dict {channel_name: value} or a list of "
                      "ChannelWrite; got NoneType$"),
    ({"count"}, TypeError, "got set$"),
    (zk.ChannelWrite("count", 1), TypeError, "got ChannelWrite$"),
    (iter([zk.ChannelWrite("count", 1)]), TypeError, "got list_iterator$"),
    ([zk.ChannelWrite("count", 1), {"channel": "count", "value": 2}], TypeError,
     r"update_state: list items must be ChannelWrite \(or expose .channel / .value attributes\); got dict$"),
    ([zk.ChannelWrite("count", 1), write_like(7, 1)], RuntimeError, "^Unable to cast Python instance of type "),
    ([zk.ChannelWrite("count", 1), write_like("count", 1, 1)], RuntimeError, "^Unable to cast Python instance"),
    ([zk.ChannelWrite("count", 1), write_like("count", 1, None)], TypeError, None),
    ([zk.ChannelWrite("count", 1), zk.ChannelWrite("", 2)], RuntimeError, "empty name"),
    ({"count": 1, "_zelmarik": 2}, RuntimeError, "reserved channel '_zelmarik'"),
    ([zk.ChannelWrite("count", 1), write_like("count", "\ud800")], RuntimeError, None),
])
def test_refused_edits_leave_the_state_unchanged(edit, error, message):
    store = zk.InMemoryCheckpointStore()
    engine = counter_engine(store)
    thread = new_thread()
    engine.run(zk.RunConfig(thread))
    before = engine.get_state(thread)
    with pytest.raises(error, match=message):
        engine.update_state(thread, edit)
    assert engine.get_state(thread) == before and len(engine.get_state_history(thread)) == 2


def test_update_state_on_the_opaque_write_list_is_refused():
    lst = zk.NodeResult().writes
    engine = counter_engine(zk.InMemoryCheckpointStore())
    with pytest.raises(TypeError, match="got ChannelWriteList$"):
        engine.update_state("t", lst)


def test_update_state_seeds_a_new_thread_that_a_run_continues():
    engine = counter_engine(zk.InMemoryCheckpointStore())
    thread = new_thread()
    engine.update_state(thread, {"count": 40, "log": ["seed"]})
    seeded = engine.get_state_history(thread)
    assert len(seeded) == 1 and seeded[0].parent_id == "" and seeded[0].step == -1
    result = engine.run(zk.RunConfig(thread, resume_if_exists=True))
    assert result.output == {"count": 41, "log": ["seed"]}


def test_edit_while_paused_then_resume():
    definition, calls = ask_graph()
    engine = compile_with(definition, zk.InMemoryCheckpointStore())
    thread = new_thread()
    engine.run(zk.RunConfig(thread))
    engine.update_state(thread, {"prepared": 10})
    assert engine.get_state(thread)["next"] == ["ask"]
    done = engine.resume(thread, "ok")
    assert done.output == {"answer": "ok", "prepared": 10, "finished": 1}
    assert calls["prep"] == ["prep"]


def test_an_edit_of_a_paused_fan_out_keeps_the_finished_siblings():
    definition, calls = fan_out_of_three()
    engine = compile_with(definition, zk.InMemoryCheckpointStore())
    thread = new_thread()
    engine.run(zk.RunConfig(thread))
    engine.update_state(thread, {"note": "edited"})
    done = engine.resume(thread, "go")
    assert calls == {"a": 1, "b": 2, "c": 1, "join": 1}
    assert done.output["note"] == "edited"


def test_update_state_goes_through_python_reducers():
    zk.ReducerRegistry.register_reducer("keep_max", lambda current, incoming: max(current or 0, incoming))
    a, _ = counting("a", "top")
    engine = compile_with(chain(a, channels={"top": {"reducer": "keep_max", "default": 0}}),
                          zk.InMemoryCheckpointStore())
    thread = new_thread()
    engine.run(zk.RunConfig(thread))
    engine.update_state(thread, {"top": 0})
    assert channels(engine, thread)["top"] == 1
    engine.update_state(thread, [zk.ChannelWrite("top", 0, Mode.OVERWRITE)])
    assert channels(engine, thread)["top"] == 0


# ---- fork --------------------------------------------------------------------------


def test_fork_copies_the_latest_checkpoint(store):
    engine = counter_engine(store)
    source, copy = new_thread(), new_thread()
    engine.run(zk.RunConfig(source, {"log": ["s"]}))
    new_id = engine.fork(source, copy)
    assert isinstance(new_id, str) and new_id
    forked = engine.get_state_history(copy)
    assert len(forked) == 1 and forked[0].id == new_id and forked[0].thread_id == copy
    assert forked[0].interrupt_phase == Phase.Updated and forked[0].parent_id == ""
    assert forked[0].metadata["forked_from"] == {"thread_id": source,
                                                 "checkpoint_id": engine.get_state_history(source)[0].id}
    assert channels(engine, copy) == channels(engine, source)

    # The two threads go their own ways.
    engine.run(zk.RunConfig(copy, {"log": ["c"]}, resume_if_exists=True))
    assert channels(engine, copy) == {"count": 2, "log": ["s", "c"]}
    assert channels(engine, source) == {"count": 1, "log": ["s"]}
    assert len(engine.get_state_history(source)) == 2


def test_fork_of_an_older_checkpoint_and_onto_an_existing_thread():
    engine = counter_engine(zk.InMemoryCheckpointStore())
    source, target = new_thread(), new_thread()
    engine.run(zk.RunConfig(source, {"count": 5}))
    oldest = engine.get_state_history(source)[-1]
    engine.run(zk.RunConfig(target))
    target_latest = engine.get_state_history(target)[0].id
    new_id = engine.fork(source, target, oldest.id)
    assert engine.get_state_history(target)[0].parent_id == target_latest
    assert channels(engine, target)["count"] == 5 and engine.get_state(target)["checkpoint_id"] == new_id


def test_a_forked_interrupt_resumes_on_its_own():
    definition, calls = fan_out_of_three()
    engine = compile_with(definition, zk.InMemoryCheckpointStore())
    source, copy = new_thread(), new_thread()
    engine.run(zk.RunConfig(source))
    engine.fork(source, copy)
    assert engine.resume(copy, "go").output["done"] == ["a", "b", "c", "join"]
    assert calls == {"a": 1, "b": 2, "c": 1, "join": 1}  # the fork took the pending writes along
    assert engine.resume(source, "go").output["done"] == ["a", "b", "c", "join"]


@pytest.mark.parametrize("args, message", [
    (("nobody", "x"), "thread 'nobody' has no checkpoint"),
    (("SRC", "x", "nope"), "no checkpoint 'nope'"),
    (("SRC", "x", "OTHER"), "belongs to thread"),
    (("", "x"), "needs a thread id"),
    (("SRC", ""), "needs a thread id"),
])
def test_fork_refuses_bad_arguments(args, message):
    engine = counter_engine(zk.InMemoryCheckpointStore())
    src, other = new_thread(), new_thread()
    engine.run(zk.RunConfig(src))
    engine.run(zk.RunConfig(other))
    names = {"SRC": src, "OTHER": engine.get_state_history(other)[0].id}
    with pytest.raises(ValueError, match=message):
        engine.fork(*[names.get(a, a) for a in args])
    assert engine.get_state_history("x") == []


def test_fork_argument_types():
    engine = counter_engine(zk.InMemoryCheckpointStore())
    with pytest.raises(TypeError):
        engine.fork("a", None)
    with pytest.raises(TypeError):
        engine.update_state(None, {})


# ---- Python code that a state call runs ---------------------------------------------
#
# A state call works on the store the engine has installed; Python code that
# the call runs (a Python store's method, a Python reducer) replacing that
# store is refused, and the call fails with that error. Each row runs in a
# child: the old fault is a crash (the call went on with the freed store).

SWAP_PRELUDE = textwrap.dedent("""
    import zelmarik_engine as zk
    class N(zk.GraphNode):
        def run(self, input): return []
    zk.NodeFactory.register_type("nop", lambda name, config, ctx: N(name))
    def engine_of(channels, store):
        return zk.GraphEngine.compile({
            "schema_version": 1, "name": "g", "channels": channels, "nodes": [{"name": "a", "type": "nop"}],
            "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]}, zk.NodeContext(), store)
    swapping = False
    class Store(zk.CheckpointStore):
        # A Python store whose load_latest drops the engine's store while swapping.
        def __init__(self):
            super().__init__()
            self.saved = []
        def save(self, cp): self.saved.append(cp)
        def load_latest(self, thread_id):
            if swapping:
                engine.set_checkpoint_store(None)
            return next((c for c in reversed(self.saved) if c.thread_id == thread_id), None)
        def load_by_id(self, checkpoint_id): return None
        def list(self, thread_id, limit): return []
        def delete_thread(self, thread_id): pass
""")

SWAP_CASES = {
    "python reducer in update_state": """
        def swap(current, incoming):
            if swapping:
                engine.set_checkpoint_store(zk.InMemoryCheckpointStore())
            return incoming
        zk.ReducerRegistry.register_reducer("swaps_the_store", swap)
        engine = engine_of({"x": {"reducer": "swaps_the_store", "default": 0}}, zk.InMemoryCheckpointStore())
        engine.run(zk.RunConfig("t"))
        call = lambda: engine.update_state("t", {"x": 1})
    """,
    "python store in update_state": """
        engine = engine_of({"x": {}}, None)
        engine.set_checkpoint_store(Store())
        engine.run(zk.RunConfig("t", {"x": 0}))
        call = lambda: engine.update_state("t", {"x": 1})
    """,
    "python store in fork": """
        engine = engine_of({"x": {}}, None)
        engine.set_checkpoint_store(Store())
        engine.run(zk.RunConfig("t", {"x": 0}))
        call = lambda: engine.fork("t", "u")
    """,
}

SWAP_CHECK = textwrap.dedent("""
    installed = id(engine._pycheckpointstore)  # no reference kept: the engine's is the only one
    swapping = True
    try:
        call()
    except RuntimeError as e:
        assert "set_checkpoint_store() called while" in str(e), e
    else:
        raise AssertionError("the store was replaced under the call")
    swapping = False
    assert id(engine._pycheckpointstore) == installed
    assert engine.get_state("t")["channels"]["x"]["value"] == 0
    print("ok")
""")


@pytest.mark.asan
@pytest.mark.parametrize("case", SWAP_CASES.values(), ids=SWAP_CASES.keys())
def test_python_code_of_a_state_call_cannot_replace_its_store(run_py, case):
    done = run_py(SWAP_PRELUDE + textwrap.dedent(case) + SWAP_CHECK, timeout=60 * SLOW)
    assert done.returncode == 0 and done.stdout.strip() == "ok", (done.returncode, done.stderr[-2000:])


# ---- update_state's duck-typed writes -------------------------------------------------


class _Unreadable:
    """A write whose attribute `broken` raises when read."""
    channel, value, mode = "log", ["b"], Mode.REDUCE
    broken = None

    def __getattribute__(self, name):
        if name == type(self).broken:
            raise LookupError(f"cannot read {name}")
        return object.__getattribute__(self, name)


@pytest.mark.parametrize("broken", ["channel", "value", "mode"])
def test_a_write_attribute_that_fails_to_read_fails_the_update(broken):
    engine = counter_engine(zk.InMemoryCheckpointStore())
    thread = new_thread()
    engine.run(zk.RunConfig(thread, {"log": ["a"]}))
    write = type("Write", (_Unreadable,), {"broken": broken})()
    with pytest.raises(LookupError, match=f"cannot read {broken}"):
        engine.update_state(thread, [write])
    assert channels(engine, thread)["log"] == ["a"]
