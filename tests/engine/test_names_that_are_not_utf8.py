"""Names that a node or a state update hands the engine as bytes (channels,
Send targets, Command gotos, update_state's as_node) must be UTF-8: the engine
keeps them in the thread's state and checkpoints and reads them back as text.
Bytes that are not are refused where the engine takes them, naming the node
(or the call) and the field, and the thread's earlier checkpoints still read."""

import pytest

import zelmarik_engine as zk

from engine_helpers import chain, compile_graph, node_type

pytestmark = pytest.mark.asan

BAD = b"\xff\xfe"


class Duck:
    """A write that is not a ChannelWrite: update_state reads its attributes."""

    def __init__(self, channel, value):
        self.channel, self.value = channel, value


def writing_engine(store, spoiled):
    """One node, n0, that writes count 1, or returns spoiled[0]() when set."""
    def count(node, input):
        if spoiled:
            return spoiled[0]()
        return zk.ChannelWrite("count", 1)

    engine = compile_graph(chain(node_type(count)))
    engine.set_checkpoint_store(store)
    return engine


def node_note(kind_and_field):
    return f"zelmarik: node 'n0' returned {kind_and_field} is not UTF-8 text"


NODE_RETURNS = {
    "a write": (lambda: zk.ChannelWrite(BAD, 1), node_note("a ChannelWrite whose channel")),
    "a write in a list": (lambda: [zk.ChannelWrite("count", 9), zk.ChannelWrite(BAD, 1)],
                          node_note("a ChannelWrite whose channel")),
    "a send target": (lambda: zk.Send(BAD, {}), node_note("a Send whose target_node")),
    "a send target in a result": (lambda: zk.NodeResult(sends=[zk.Send("n0"), zk.Send(BAD)]),
                                  node_note("a Send whose target_node")),
    "a command goto": (lambda: zk.Command(BAD), node_note("a Command whose goto_node")),
    "a command update": (lambda: zk.Command("__end__", [zk.ChannelWrite("count", 9), zk.ChannelWrite(BAD, 1)]),
                         node_note("a Command whose updates[1].channel")),
    "a result's write": (lambda: zk.NodeResult(writes=[zk.ChannelWrite(BAD, 1)]),
                         node_note("a ChannelWrite whose channel")),
    "a write whose bytes start well": (lambda: zk.ChannelWrite(b"count\xc3", 1), node_note("a ChannelWrite whose channel")),
}

UPDATES = {
    "a ChannelWrite's channel": (("t1", [zk.ChannelWrite(BAD, 1)]),
                                 "zelmarik: update_state() was given a ChannelWrite whose channel is not UTF-8 text"),
    "an attribute channel": (("t1", [Duck("count", 5), Duck(BAD, 1)]),
                             "zelmarik: update_state() was given a ChannelWrite whose channel is not UTF-8 text"),
    "as_node": (("t1", {"count": 5}, BAD), "zelmarik: update_state() was given an as_node that is not UTF-8 text"),
    "as_node with writes": (("t1", [zk.ChannelWrite("count", 5)], b"n0\x80"),
                            "zelmarik: update_state() was given an as_node that is not UTF-8 text"),
}

STORES = {"memory": lambda tmp: zk.InMemoryCheckpointStore(),
          "sqlite": lambda tmp: zk.SqliteCheckpointStore(str(tmp / "runs.db"))}


def assert_refused(caught, note):
    assert isinstance(caught, UnicodeDecodeError), repr(caught)
    assert note in getattr(caught, "__notes__", []), (caught, getattr(caught, "__notes__", None))


def checkpoint_ids(engine):
    return {c.id for c in engine.get_state_history("t1")}


def assert_thread_intact(engine, spoiled, earlier):
    """Every earlier checkpoint still reads, and the thread reads and runs on."""
    history = engine.get_state_history("t1")
    assert earlier <= {c.id for c in history}
    assert all(c.channel_values["count"] == 1 for c in history if c.id in earlier and c.step == 0)
    engine.get_state("t1")
    spoiled.clear()
    assert engine.run(zk.RunConfig("t1")).output["count"] == 1
    assert earlier < checkpoint_ids(engine)


def engine_with_history(tmp_path, store):
    spoiled = []
    engine = writing_engine(STORES[store](tmp_path), spoiled)
    for _ in range(3):
        engine.run(zk.RunConfig("t1"))
    return engine, spoiled, checkpoint_ids(engine)


@pytest.mark.parametrize("store", STORES)
@pytest.mark.parametrize("returns, note", NODE_RETURNS.values(), ids=NODE_RETURNS.keys())
def test_a_node_returning_a_name_that_is_not_utf8_is_refused(tmp_path, store, returns, note):
    engine, spoiled, history = engine_with_history(tmp_path, store)
    spoiled.append(returns)
    with pytest.raises(Exception) as caught:
        engine.run(zk.RunConfig("t1"))
    assert_refused(caught.value, note)
    assert any("node 'n0'" in n for n in caught.value.__notes__)
    assert_thread_intact(engine, spoiled, history)


@pytest.mark.parametrize("store", STORES)
@pytest.mark.parametrize("args, note", UPDATES.values(), ids=UPDATES.keys())
def test_a_state_update_with_a_name_that_is_not_utf8_is_refused(tmp_path, store, args, note):
    engine, spoiled, history = engine_with_history(tmp_path, store)
    with pytest.raises(Exception) as caught:
        engine.update_state(*args)
    assert_refused(caught.value, note)
    assert_thread_intact(engine, spoiled, history)


def test_names_given_as_utf8_bytes_are_taken():
    spoiled = [lambda: [zk.ChannelWrite(b"count", 7, zk.ChannelWrite.OVERWRITE), zk.Command(b"__end__")]]
    engine = writing_engine(zk.InMemoryCheckpointStore(), spoiled)
    assert engine.run(zk.RunConfig("t1")).output["count"] == 7
    engine.update_state(b"t1", [Duck(b"count", 8)], "n0".encode())
    assert engine.get_state("t1")["channels"]["count"]["value"] == 8


# Names and texts taken as arguments: bytes that are not UTF-8 and a str
# with a lone surrogate raise ValueError naming the argument, before
# anything is stored or looked up.
def _host(owner_scope):
    return zk.LocalProgramHost(zk.ProgramRegistryBuilder().build(), owner_scope, zk.ProgramRunBudget())


def _set(obj, field, value):
    setattr(obj, field, value)


ARGUMENTS = {
    "fork(checkpoint_id=)": (lambda e, bad: e.fork("t1", "t2", checkpoint_id=bad), "checkpoint_id"),
    "resume_from(checkpoint_id=)": (lambda e, bad: e.resume_from(zk.RunConfig("t1"), bad), "checkpoint_id"),
    "set_node_cache_enabled": (lambda e, bad: e.set_node_cache_enabled(bad, True), "node_name"),
    "set_node_retry_policy": (lambda e, bad: e.set_node_retry_policy(bad, zk.RetryPolicy()), "node_name"),
    "ProgramRegistryBuilder.add_registered_node": (
        lambda e, bad: zk.ProgramRegistryBuilder().add_registered_node(bad, "1.0.0", "sha256:x"), "type_name"),
    "NodeFactory.register_type": (lambda e, bad: zk.NodeFactory.register_type(bad, lambda *a: None), "type"),
    "ReducerRegistry.register_reducer": (
        lambda e, bad: zk.ReducerRegistry.register_reducer(bad, lambda a, b: b), "name"),
    "ConditionRegistry.register_condition": (
        lambda e, bad: zk.ConditionRegistry.register_condition(bad, lambda s: "x"), "name"),
    "ChatTool(name=)": (lambda e, bad: zk.ChatTool(bad), "name"),
    "ChatTool.name": (lambda e, bad: _set(zk.ChatTool(), "name", bad), "name"),
    "LocalProgramHost(owner_scope=)": (lambda e, bad: _host(bad), "owner_scope"),
    "ChatMessage(content=)": (lambda e, bad: zk.ChatMessage("user", bad), "content"),
    "ChatMessage.content": (lambda e, bad: _set(zk.ChatMessage(), "content", bad), "content"),
}

NOT_TEXT = {"bytes that are not UTF-8": (BAD, "bytes that are not UTF-8"),
            "a lone surrogate": ("a\udcff", "a str with a lone surrogate at index 1")}


@pytest.mark.parametrize("bad, got", NOT_TEXT.values(), ids=NOT_TEXT.keys())
@pytest.mark.parametrize("call, argument", ARGUMENTS.values(), ids=ARGUMENTS.keys())
def test_a_name_argument_that_is_not_text_raises_value_error_naming_it(call, argument, bad, got):
    engine = writing_engine(zk.InMemoryCheckpointStore(), [])
    with pytest.raises(ValueError) as caught:
        call(engine, bad)
    assert str(caught.value).startswith(f"{argument} must be UTF-8 text; got {got}"), str(caught.value)


def test_texts_given_as_utf8_bytes_read_back_as_the_same_text():
    tool = zk.ChatTool(b"weather")
    tool.name = "wé".encode()
    assert tool.name == "wé"
    message = zk.ChatMessage("user", "hé".encode())
    assert message.content == "hé"
    message.content = "wé".encode()
    assert message.content == "wé"
    assert _host(b"tenant").owner_scope == "tenant"
