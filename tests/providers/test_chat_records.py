"""Chat records: tool calls, messages, tool definitions, completion parameters
and completions."""

import gc
import weakref

import pytest

import zelmarik_engine as zk

F32_07 = 0.699999988079071


@pytest.mark.parametrize(
    "obj, expected",
    [
        (zk.ToolCall(id="c1", name="search", arguments="{}"), "<ToolCall id=c1 name=search>"),
        (zk.ToolCall(), "<ToolCall id= name=>"),
        (zk.ChatMessage(role="user", content="hi"), "<ChatMessage role=user content=hi>"),
        (zk.ChatMessage(role="user", content="x" * 5000), "<ChatMessage role=user content=" + "x" * 5000 + ">"),
    ],
)
def test_reprs(obj, expected):
    assert repr(obj) == expected


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: zk.ToolCall(), {"id": "", "name": "", "arguments": ""}),
        (lambda: zk.ToolCall("", "", ""), {"id": "", "name": "", "arguments": ""}),
        (lambda: zk.ChatMessage(), {"role": "", "content": "", "tool_call_id": "", "tool_name": "", "image_urls": []}),
        (lambda: zk.ChatTool(), {"name": "", "description": "", "parameters": None}),
        (lambda: zk.ChatTool(name="t"), {"name": "t", "description": "", "parameters": {}}),
        (lambda: zk.CompletionParams(), {"model": "", "temperature": F32_07, "max_tokens": -1, "timeout_seconds": -1}),
        (lambda: zk.CompletionParams(model="m"), {"model": "m", "temperature": F32_07, "max_tokens": -1}),
        (lambda: zk.ChatCompletion(), {"stop_reason": "unknown"}),
        (lambda: zk.ChatCompletion.Usage(), {"prompt_tokens": 0, "completion_tokens": 0, "total_tokens": 0}),
    ],
)
def test_defaults(make, expected):
    obj = make()
    for name, value in expected.items():
        assert getattr(obj, name) == value, name


def test_empty_lists_and_nested_defaults():
    assert len(zk.ChatMessage().tool_calls) == 0
    p = zk.CompletionParams()
    assert len(p.messages) == 0 and len(p.tools) == 0
    c = zk.ChatCompletion()
    assert c.message.content == "" and c.message.role == ""
    assert (c.usage.prompt_tokens, c.usage.completion_tokens, c.usage.total_tokens) == (0, 0, 0)
    assert not hasattr(zk, "Usage") and zk.ChatCompletion.Usage.__qualname__ == "ChatCompletion.Usage"


@pytest.mark.parametrize("value, expected", [(0.7, F32_07), (0.1, 0.10000000149011612), (1e39, float("inf")),
                                             (-1e39, float("-inf")), (True, 1.0), (3, 3.0)])
def test_temperature_is_float32(value, expected):
    p = zk.CompletionParams()
    p.temperature = value
    assert p.temperature == expected
    assert zk.CompletionParams(temperature=value).temperature == expected


def test_temperature_nan_and_refusals():
    p = zk.CompletionParams()
    p.temperature = float("nan")
    assert p.temperature != p.temperature
    for bad in ["0.5", None]:
        with pytest.raises(TypeError):
            p.temperature = bad


@pytest.mark.parametrize("field", ["max_tokens", "timeout_seconds"])
@pytest.mark.parametrize("value, ok", [(-2**31, True), (2**31 - 1, True), (2**31, False), (-2**31 - 1, False),
                                       (3.0, False), ("3", False), (True, True)])
def test_int32_fields(field, value, ok):
    p = zk.CompletionParams()
    if ok:
        setattr(p, field, value)
        assert getattr(p, field) == int(value)
        assert getattr(zk.CompletionParams(**{field: value}), field) == int(value)
    else:
        with pytest.raises(TypeError):
            setattr(p, field, value)
        with pytest.raises(TypeError):
            zk.CompletionParams(**{field: value})
        assert getattr(p, field) == -1


@pytest.mark.parametrize(
    "make",
    [
        lambda: zk.CompletionParams(cancel_token=None),
        lambda: zk.CompletionParams(messages=(zk.ChatMessage(),)),
        lambda: zk.CompletionParams(messages=None),
        lambda: zk.CompletionParams(messages=[zk.ChatTool()]),
        lambda: zk.ChatMessage(tool_calls=(zk.ToolCall(),)),
        lambda: zk.ChatMessage(tool_calls=None),
        lambda: zk.ChatMessage(image_urls="abc"),
        lambda: zk.ChatMessage(role=1),
        lambda: zk.ToolCall(id=1.5),
    ],
)
def test_constructor_type_rules(make):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        make()


@pytest.mark.parametrize(
    "obj, attr, value",
    [
        (zk.ChatMessage(), "tool_calls", (zk.ToolCall(),)),
        (zk.ChatMessage(), "tool_calls", None),
        (zk.ChatMessage(), "image_urls", "abc"),
        (zk.ChatMessage(), "content", 5),
        (zk.ChatCompletion(), "message", {"role": "user"}),
        (zk.ChatCompletion(), "usage", None),
        (zk.CompletionParams(), "tools", [zk.ChatMessage()]),
    ],
)
def test_setter_type_rules(obj, attr, value):
    with pytest.raises(TypeError):
        setattr(obj, attr, value)


def test_no_dynamic_attributes():
    for obj in [zk.ToolCall(), zk.ChatMessage(), zk.ChatTool(), zk.CompletionParams(), zk.ChatCompletion(),
                zk.ChatCompletion.Usage()]:
        with pytest.raises(AttributeError):
            obj.no_such_member = 1


def test_text_fields_take_bytes_and_decode_strictly():
    m = zk.ChatMessage(role=bytearray(b"user"), content=b"hi")
    assert (m.role, m.content) == ("user", "hi")
    m.role = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        m.role
    with pytest.raises(UnicodeDecodeError):
        repr(m)
    with pytest.raises(TypeError):
        zk.ChatMessage(role="\udc80")  # a lone surrogate has no UTF-8 form
    for bad in (b"\xff", "\udc80"):  # content is checked where it enters
        with pytest.raises(ValueError, match="^content must be UTF-8 text"):
            zk.ChatMessage(content=bad)


def test_tool_calls_list_is_a_live_view():
    m = zk.ChatMessage()
    calls = m.tool_calls
    calls.append(zk.ToolCall(id="a"))
    assert len(m.tool_calls) == 1 and m.tool_calls is calls
    m.tool_calls = [zk.ToolCall(id="b")]
    assert [c.id for c in calls] == ["b"]
    ref = weakref.ref(m)
    del m
    gc.collect()
    assert ref() is not None and calls[0].id == "b"
    del calls
    gc.collect()
    assert ref() is None


def test_constructor_copies_lists():
    calls = zk.ToolCallList([zk.ToolCall(id="a")])
    m = zk.ChatMessage(tool_calls=calls)
    calls.append(zk.ToolCall(id="b"))
    assert len(m.tool_calls) == 1
    assert len(zk.ChatMessage(tool_calls=[zk.ToolCall()]).tool_calls) == 1
    msgs = zk.ChatMessageList([zk.ChatMessage()])
    p = zk.CompletionParams(messages=msgs)
    msgs.append(zk.ChatMessage())
    assert len(p.messages) == 1


def test_image_urls_copy_both_ways():
    m = zk.ChatMessage(image_urls=("a", b"b"))
    assert m.image_urls == ["a", "b"]
    m.image_urls.append("c")
    assert m.image_urls == ["a", "b"]
    m.image_urls = {"x"}
    assert m.image_urls == ["x"]
    m.image_urls = (u for u in ["g1", "g2"])
    assert m.image_urls == ["g1", "g2"]


def test_chat_tool_parameters_convert_every_time():
    t = zk.ChatTool(name="search", parameters={"type": "object"})
    d = t.parameters
    d["extra"] = 1
    assert t.parameters == {"type": "object"} and t.parameters is not t.parameters
    t.parameters = {1: [1, 2.5, None]}
    assert t.parameters == {"1": [1, 2.5, None]}
    with pytest.raises(Exception):
        t.parameters = {"x": 10**400}
    assert t.parameters == {"1": [1, 2.5, None]}


def test_completion_message_and_usage_views():
    c = zk.ChatCompletion()
    view = c.message
    assert c.message is view
    m = zk.ChatMessage(role="assistant", content="answer")
    c.message = m
    m.content = "later"
    assert view.content == "answer" and c.message.content == "answer"
    c.usage.total_tokens = 9
    assert c.usage.total_tokens == 9
    u = zk.ChatCompletion.Usage()
    u.prompt_tokens = 4
    c.usage = u
    u.prompt_tokens = 5
    assert (c.usage.prompt_tokens, c.usage.total_tokens) == (4, 0)
    c.message = c.message  # assigning the message to itself changes nothing
    assert c.message.content == "answer"


@pytest.mark.asan
def test_message_view_keeps_its_completion_alive():
    c = zk.ChatCompletion()
    c.message.tool_calls.append(zk.ToolCall(id="t"))
    ref = weakref.ref(c)
    msg = c.message
    calls = msg.tool_calls
    del c, msg
    gc.collect()
    assert ref() is not None and calls[0].id == "t"
    del calls
    gc.collect()
    assert ref() is None


@pytest.mark.asan
def test_assigning_a_message_detaches_views_of_its_old_tool_calls():
    c = zk.ChatCompletion()
    c.message.tool_calls = [zk.ToolCall(id="old")]
    calls = c.message.tool_calls
    old = calls[0]
    c.message = zk.ChatMessage(tool_calls=[zk.ToolCall(id="n1"), zk.ToolCall(id="n2")] * 50)
    assert old.id == "old" and len(calls) == 100 and calls[0].id == "n1"


def test_params_lists_are_live_views():
    p = zk.CompletionParams()
    msgs, tools = p.messages, p.tools
    assert p.messages is msgs and p.tools is tools
    p.messages.append(zk.ChatMessage(role="user"))
    p.tools.append(zk.ChatTool(name="t"))
    assert len(p.messages) == 1 and len(tools) == 1
    p.messages = [zk.ChatMessage(role="a"), zk.ChatMessage(role="b")]
    assert [m.role for m in msgs] == ["a", "b"]


def test_records_are_identity_compared_and_not_picklable():
    import copy
    import pickle
    a, b = zk.ToolCall(id="x"), zk.ToolCall(id="x")
    assert a != b and a == a
    with pytest.raises(TypeError):
        pickle.dumps(a)
    with pytest.raises(TypeError):
        copy.copy(zk.ChatMessage())
