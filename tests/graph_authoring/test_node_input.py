"""Node inputs, graph state views and run contexts lent to a Python call."""
import pytest

import zelmarik_engine as zk
from zelmarik_engine import _zelmarik_testkit as tk


@pytest.mark.parametrize("cls", [zk.RunContext, zk.GraphState, zk.NodeInput])
def test_not_constructible(cls):
    with pytest.raises(TypeError, match=r"^zelmarik_engine\._zelmarik\.%s: No constructor defined!$" % cls.__name__):
        cls()


def test_state_reads():
    channels = {"messages": [], "count": 3, "doc": {"k": [1, "x"]}}

    def node(inp):
        s = inp.state
        return {
            "same": s is inp.state,
            "type": type(s) is zk.GraphState,
            "get": [s.get("count"), s.get("doc"), s.get("missing")],
            "names": s.channel_names(),
            "versions": [s.channel_version("count"), s.channel_version("missing")],
            "global": s.global_version(),
            "snap": s.serialize(),
        }

    out, _ = tk.lend_node_input(node, channels)
    assert out["same"] and out["type"]
    assert out["get"] == [3, {"k": [1, "x"]}, None]
    assert out["names"] == ["messages", "count", "doc"]
    assert out["versions"] == [1, 0] and out["global"] == 3
    assert out["snap"] == {
        "channels": channels,
        "versions": {"messages": 1, "count": 1, "doc": 1},
        "global_version": 3,
    }


def test_state_values_are_copies():
    def node(inp):
        d = inp.state.get("doc")
        d["x"] = 1
        return inp.state.get("doc")

    out, _ = tk.lend_node_input(node, {"doc": {}})
    assert out == {}


def test_run_context_fields():
    token, budget, store = zk.CancelToken(), zk.CancelToken(), zk.InMemoryStore()
    ctx = {
        "cancel_token": token, "budget_cancel_token": budget, "store": store, "step": 4,
        "thread_id": "t-1", "run_id": "r-\u00e9", "trace_id": "tr", "model_token_budget": 2**63 + 5,
        "stream_mode": 255, "resume_value": False,
    }

    def node(inp):
        c = inp.ctx
        assert c is inp.ctx
        return {
            "tokens": (c.cancel_token is token, c.budget_cancel_token is budget, c.store is store),
            "values": (c.step, c.thread_id, c.run_id, c.trace_id, c.model_token_budget, c.stream_mode),
            "resume": c.resume_value, "deadline": (c.has_deadline, c.deadline_remaining_ms),
        }

    out, _ = tk.lend_node_input(node, None, ctx)
    assert out["tokens"] == (True, True, True)
    assert out["values"] == (4, "t-1", "r-\u00e9", "tr", 2**63 + 5, 255)
    assert out["resume"] is False and out["deadline"] == (False, None)


def test_run_context_defaults():
    def node(inp):
        c = inp.ctx
        return (c.cancel_token, c.budget_cancel_token, c.store, c.resume_value, c.step, c.thread_id)

    out, _ = tk.lend_node_input(node, None, {})
    assert out == (None, None, None, None, 0, "")
    out, _ = tk.lend_node_input(lambda inp: inp.ctx.resume_value, None, {"resume_value": None})
    assert out is None


def test_run_context_cancel_reaches_callers_token():
    token = zk.CancelToken()
    tk.lend_node_input(lambda inp: inp.ctx.cancel_token.cancel(), None, {"cancel_token": token})
    assert token.is_cancelled()


def test_run_context_properties_are_read_only():
    def node(inp):
        with pytest.raises(AttributeError):
            inp.ctx.step = 3
        with pytest.raises(AttributeError):
            inp.state = None
        return True

    assert tk.lend_node_input(node, None, {})[0]


@pytest.mark.parametrize(
    "offset_ns, expected",
    [(1_000_000, 1), (999_999, 0), (1_999_999, 1), (0, 0), (-5_000_000, 0), (2_500_000_000, 2500)],
)
def test_deadline_remaining_ms(offset_ns, expected):
    assert tk.deadline_remaining_ms(offset_ns) == expected


def test_deadline_set():
    out, _ = tk.lend_node_input(
        lambda inp: (inp.ctx.has_deadline, inp.ctx.deadline_remaining_ms), None, {"deadline_in_ms": -10})
    assert out == (True, 0)
    out, _ = tk.lend_node_input(
        lambda inp: inp.ctx.deadline_remaining_ms, None, {"deadline_in_ms": 60_000})
    assert 0 < out <= 60_000


def test_missing_parts_read_as_none():
    out, _ = tk.lend_node_input(
        lambda inp: (inp.state, inp.ctx, inp.stream_cb), {"a": 1}, {}, with_state=False, with_ctx=False)
    assert out == (None, None, None)


def test_stream_cb_delivers_events():
    def node(inp):
        cb1, cb2 = inp.stream_cb, inp.stream_cb
        assert cb1 is not cb2
        e = zk.GraphEvent()
        e.type = zk.GraphEvent.Type.LLM_TOKEN
        e.node_name = "n"
        e.data = {"token": "hi"}
        assert cb1(e) is None
        e.data = "second"
        cb2(e)
        with pytest.raises(TypeError):
            cb1(None)
        return True

    out, events = tk.lend_node_input(node, None, None, stream="sink")
    assert out is True
    assert events == [(2, "n", {"token": "hi"}), (2, "n", "second")]


def test_stream_cb_without_target_raises():
    def node(inp):
        with pytest.raises(RuntimeError, match="bad_function_call"):
            inp.stream_cb(zk.GraphEvent())
        return True

    assert tk.lend_node_input(node, None, None, stream="empty")[0]


def _use(kind, obj):
    if kind == "input.state":
        return obj.state
    if kind == "input.ctx":
        return obj.ctx
    if kind == "input.stream_cb":
        return obj.stream_cb
    if kind == "state.get":
        return obj.get("a")
    if kind == "state.serialize":
        return obj.serialize()
    if kind == "ctx.step":
        return obj.step
    if kind == "ctx.store":
        return obj.store
    if kind == "stream_cb()":
        return obj(zk.GraphEvent())
    raise AssertionError(kind)


@pytest.mark.asan
@pytest.mark.parametrize(
    "kind, pick",
    [
        ("input.state", lambda i: i),
        ("input.ctx", lambda i: i),
        ("input.stream_cb", lambda i: i),
        ("state.get", lambda i: i.state),
        ("state.serialize", lambda i: i.state),
        ("ctx.step", lambda i: i.ctx),
        ("ctx.store", lambda i: i.ctx),
        ("stream_cb()", lambda i: i.stream_cb),
    ],
)
def test_views_kept_after_the_call_raise(kind, pick):
    kept = []

    def node(inp):
        kept.append(pick(inp))
        _use(kind, kept[0])  # fine during the call
        return None

    tk.lend_node_input(node, {"a": [1, 2, 3]}, {"step": 2, "store": zk.InMemoryStore()}, stream="sink")
    with pytest.raises(ReferenceError, match="only valid during the call that received it"):
        _use(kind, kept[0])


@pytest.mark.asan
def test_values_read_during_the_call_stay_valid():
    token = zk.CancelToken()

    def node(inp):
        return inp.ctx.cancel_token, inp.state.get("a"), inp.ctx.thread_id

    (t, a, tid), _ = tk.lend_node_input(node, {"a": {"x": 1}}, {"cancel_token": token, "thread_id": "th"})
    assert t is token and a == {"x": 1} and tid == "th"
    t.cancel()
    assert token.is_cancelled()


@pytest.mark.asan
def test_lent_state_for_a_condition():
    kept = []

    def cond(state):
        kept.append(state)
        return state.get("route")

    assert tk.lend_state(cond, {"route": "left"}) == "left"
    with pytest.raises(ReferenceError):
        kept[0].channel_names()


@pytest.mark.asan
def test_exception_in_callback_still_revokes():
    kept = []

    def node(inp):
        kept.append(inp)
        raise KeyError("boom")

    with pytest.raises(KeyError):
        tk.lend_node_input(node, {"a": 1}, {})
    with pytest.raises(ReferenceError):
        kept[0].state


@pytest.mark.asan
def test_many_lent_calls_release_their_views():
    import gc
    import weakref

    refs = []

    def node(inp):
        refs.append(weakref.ref(inp.state))
        refs.append(weakref.ref(inp.ctx))
        return None

    for _ in range(50):
        tk.lend_node_input(node, {"a": 1}, {})
    gc.collect()
    assert all(r() is None for r in refs)


def test_get_messages():
    msgs = [
        {"role": "user", "content": "hi"},
        {"role": "assistant", "content": None,
         "tool_calls": [{"id": "c1", "name": "search", "arguments": "{\"q\": 1}"},
                        {"id": "c2", "type": "function", "function": {"name": "calc", "arguments": {"x": 2}}}]},
        {"role": "tool", "content": "42", "tool_call_id": "c2", "tool_name": "calc"},
        {"role": "tool", "content": "x", "tool_call_id": "c1", "name": "search", "extra": "ignored"},
    ]

    def node(inp):
        got = inp.state.get_messages()
        assert isinstance(got, zk.ChatMessageList)
        got[0].content = "changed"
        got.append(zk.ChatMessage(role="user", content="more"))
        again = inp.state.get_messages()
        return [(m.role, m.content, [(c.id, c.name, c.arguments) for c in m.tool_calls], m.tool_call_id,
                 m.tool_name) for m in again], inp.state.get("messages")

    out, _ = tk.lend_node_input(node, {"messages": msgs})
    parsed, raw = out
    assert parsed == [
        ("user", "hi", [], "", ""),
        ("assistant", "", [("c1", "search", "{\"q\": 1}"), ("c2", "calc", "{\"x\":2}")], "", ""),
        ("tool", "42", [], "c2", "calc"),
        ("tool", "x", [], "c1", "search"),
    ]
    assert raw == msgs


@pytest.mark.parametrize("channels", [{}, {"messages": None}, {"messages": []}])
def test_get_messages_empty(channels):
    out, _ = tk.lend_node_input(lambda inp: len(inp.state.get_messages()), channels)
    assert out == 0


@pytest.mark.parametrize(
    "value, text",
    [("text", "must be a list"), ([1], "expected an object"), ([{"role": 5}], "\"role\" must be a string"),
     ([{"role": "user"}, {"tool_calls": {}}], "item 1")],
)
def test_get_messages_refuses_other_shapes(value, text):
    def node(inp):
        with pytest.raises(ValueError, match=text):
            inp.state.get_messages()
        return True

    assert tk.lend_node_input(node, {"messages": value})[0]


def test_messages_channel_layout_round_trips():
    m = zk.ChatMessage(role="assistant", content="c", tool_calls=[zk.ToolCall(id="i", name="n", arguments="{}")])
    t = zk.ChatMessage(role="tool", content="r", tool_call_id="i", tool_name="n")
    raw = tk.messages_to_json([m, zk.ChatMessage(role="user"), t])
    assert raw == [
        {"role": "assistant", "content": "c", "tool_calls": [{"id": "i", "name": "n", "arguments": "{}"}]},
        {"role": "user", "content": ""},
        {"role": "tool", "content": "r", "tool_call_id": "i", "tool_name": "n"},
    ]
    assert [list(item) for item in raw] == [["role", "content", "tool_calls"], ["role", "content"],
                                             ["role", "content", "tool_call_id", "tool_name"]]
    assert list(raw[0]["tool_calls"][0]) == ["id", "name", "arguments"]
    out, _ = tk.lend_node_input(lambda inp: tk.messages_to_json(inp.state.get_messages()), {"messages": raw})
    assert out == raw
