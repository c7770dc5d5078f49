"""Channel writes, sends, the start/end names, stream modes and graph events."""
import pytest

import zelmarik_engine as zk

CW = zk.ChannelWrite
Mode = zk.ChannelWrite.Mode
SM = zk.StreamMode
Type = zk.GraphEvent.Type


@pytest.mark.parametrize(
    "write, text",
    [
        (CW("messages", [1]), "<ChannelWrite channel=messages>"),
        (CW("messages", [1], CW.OVERWRITE), "<ChannelWrite channel=messages mode=OVERWRITE>"),
        (CW("messages", [1], mode=CW.REDUCE), "<ChannelWrite channel=messages>"),
        (CW("x", 1, Mode(7)), "<ChannelWrite channel=x>"),
        (CW(b"raw", None), "<ChannelWrite channel=raw>"),
        (CW("h\u00e9 \"q\"", None), "<ChannelWrite channel=h\u00e9 \"q\">"),
    ],
)
def test_channel_write_repr(write, text):
    assert repr(write) == text


def test_channel_write_mode_members():
    assert CW.REDUCE is Mode.REDUCE and CW.OVERWRITE is Mode.OVERWRITE
    w = CW("c", 1)
    assert w.mode == Mode.REDUCE and w.mode is not Mode.REDUCE
    assert w.mode != 0 and not (w.mode == 0)
    assert (Mode(7) == Mode(7)) and Mode(7).name == "???"
    assert CW("c", 1, Mode(7)).mode.name == "???"
    assert repr(Mode.OVERWRITE) == "<Mode.OVERWRITE: 1>" and str(Mode.REDUCE) == "Mode.REDUCE"
    assert list(Mode.__members__) == ["REDUCE", "OVERWRITE"]
    assert "Feed the value through the channel's reducer. The default." in Mode.__doc__
    with pytest.raises(TypeError):
        Mode.REDUCE < Mode.OVERWRITE
    with pytest.raises(TypeError):
        Mode(2**31)


@pytest.mark.parametrize("bad_mode", [1, 0, None, "OVERWRITE", SM.EVENTS, True])
def test_channel_write_refuses_non_mode(bad_mode):
    with pytest.raises(TypeError):
        CW("c", 1, bad_mode)
    w = CW("c", 1)
    with pytest.raises(TypeError):
        w.mode = bad_mode
    assert w.mode == Mode.REDUCE


def test_channel_write_members_copy_in_and_out():
    w = CW("c", None)
    assert w.value is None
    d = {"a": [1, 2]}
    w.value = d
    got = w.value
    got["a"].append(3)
    assert w.value == {"a": [1, 2]}
    assert w.value is not w.value
    w.channel = "other"
    w.mode = CW.OVERWRITE
    assert (w.channel, w.mode) == ("other", Mode.OVERWRITE)
    with pytest.raises(AttributeError):
        w.extra = 1
    assert CW("a", 1) != CW("a", 1)  # identity only


def test_text_members_store_bytes():
    assert CW(b"abc", 1).channel == "abc"
    assert CW(bytearray(b"abc"), 1).channel == "abc"
    bad = CW(b"\xff\xfe", 1)
    with pytest.raises(UnicodeDecodeError):
        bad.channel
    with pytest.raises(UnicodeDecodeError):
        repr(bad)
    with pytest.raises(TypeError):
        CW(5, 1)


def test_value_conversion_errors_leave_object_unchanged():
    w = CW("c", 1)
    with pytest.raises(ValueError, match="depth limit"):
        w.value = _self_containing()
    assert w.value == 1
    with pytest.raises(ValueError):
        zk.Send("t", _self_containing())


def _self_containing():
    x = []
    x.append(x)
    return x


def test_send():
    a, b = zk.Send("worker"), zk.Send("worker")
    assert a.input == {} and a.input is not b.input
    assert zk.Send("w", 5).input == 5
    s = zk.Send(target_node="w", input={"k": (1, 2)})
    assert s.input == {"k": [1, 2]} and s.target_node == "w"
    s.target_node = b"t"
    s.input = None
    assert (s.target_node, s.input) == ("t", None)
    with pytest.raises(TypeError):
        zk.Send(None)
    with pytest.raises(AttributeError):
        s.other = 1


def test_start_end_nodes():
    assert zk.START_NODE == "__start__" and zk.END_NODE == "__end__"


@pytest.mark.parametrize(
    "expr, value, name",
    [
        (lambda: SM.EVENTS | SM.TOKENS, 3, "???"),
        (lambda: (SM.EVENTS | SM.TOKENS) & SM.TOKENS, 2, "TOKENS"),
        (lambda: SM.EVENTS & SM.TOKENS, 0, "???"),
        (lambda: SM.ALL & SM.DEBUG, 16, "DEBUG"),
        (lambda: SM.ALL | SM.EVENTS, 255, "ALL"),
        (lambda: SM(255), 255, "ALL"),
        (lambda: SM(0), 0, "???"),
    ],
)
def test_stream_mode_values(expr, value, name):
    r = expr()
    assert isinstance(r, SM) and r.value == value and int(r) == value and r.name == name
    assert bool(r)  # every instance is truthy, 0 included
    assert r is not getattr(SM, name, None)


def test_stream_mode_rules():
    assert [(k, int(v)) for k, v in SM.__members__.items()] == [
        ("EVENTS", 1), ("TOKENS", 2), ("VALUES", 4), ("UPDATES", 8), ("DEBUG", 16), ("ALL", 255)]
    x = SM.EVENTS | SM.TOKENS
    assert repr(x) == "<StreamMode.???: 3>" and str(x) == "StreamMode.???"
    assert SM.TOKENS < x < SM.VALUES
    assert SM.ALL > SM.DEBUG and int(SM.ALL) == 255
    assert hash(SM.TOKENS) == hash(2)
    assert (SM.EVENTS == 1) is False and (SM.EVENTS != 1) is True
    assert SM(255) == SM.ALL and SM(255) is not SM.ALL
    assert SM.__doc__.startswith("Bitfield selecting which event types to emit during run_stream().")
    import pickle
    assert pickle.loads(pickle.dumps(x)) == x


@pytest.mark.parametrize(
    "op",
    [
        lambda: SM.EVENTS | 2,
        lambda: 2 | SM.EVENTS,
        lambda: SM.EVENTS & None,
        lambda: SM.EVENTS | Mode.REDUCE,
        lambda: SM(256),
        lambda: SM(-1),
        lambda: SM.EVENTS ^ SM.TOKENS,
        lambda: ~SM.EVENTS,
    ],
)
def test_stream_mode_refusals(op):
    with pytest.raises(TypeError):
        op()


@pytest.mark.parametrize("op", [lambda: SM.EVENTS < 2, lambda: SM.EVENTS >= None, lambda: SM.ALL > Mode.REDUCE])
def test_stream_mode_ordering_other_type(op):
    with pytest.raises(TypeError, match="^Expected an enumeration of matching type!$"):
        op()


def test_graph_event():
    e = zk.GraphEvent()
    assert e.type == Type.NODE_START and e.node_name == ""
    e.type = Type.LLM_TOKEN
    assert e.type == Type.LLM_TOKEN and e.type is not Type.LLM_TOKEN
    with pytest.raises(TypeError):
        e.type = 2
    assert e.type == Type.LLM_TOKEN
    assert not hasattr(zk.GraphEvent, "NODE_START")
    assert [int(v) for v in Type.__members__.values()] == [0, 1, 2, 3, 4, 5]
    assert repr(Type.ERROR) == "<Type.ERROR: 5>"
    e.data = {"a": 1}
    d = e.data
    d["b"] = 2
    assert e.data == {"a": 1}
    e.data = d
    assert e.data == {"a": 1, "b": 2}
    e.node_name = "n"
    assert e.node_name == "n"
    with pytest.raises(TypeError):
        zk.GraphEvent(type=Type.ERROR)
    with pytest.raises(TypeError):
        Type.NODE_START < Type.NODE_END
    with pytest.raises(AttributeError):
        e.extra = 1
