"""SchemaProvider: each built-in schema round-trips a request and an answer
(tool calls included, whole and streamed) against a loopback server speaking
that vendor's format; custom schema files load or fail clearly."""

import json
import os
import re
import shutil

import pytest

import zelmarik_engine as zk

from _native_http import LoopbackServer

KEY = "key-for-schema-tests-42"
SCHEMA_DIR = os.path.join(os.path.dirname(zk.__file__), "schemas")
TOOL_PARAMS = {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}


@pytest.fixture
def server():
    s = LoopbackServer()
    yield s
    s.close()


def conversation(model):
    return zk.CompletionParams(
        model=model,
        messages=[
            zk.ChatMessage(role="system", content="sys"),
            zk.ChatMessage(role="user", content="what's the weather"),
            zk.ChatMessage(role="assistant", content="",
                           tool_calls=[zk.ToolCall(id="c1", name="get_weather", arguments='{"city":"Paris"}')]),
            zk.ChatMessage(role="tool", content="sunny", tool_call_id="c1"),
            zk.ChatMessage(role="user", content="thanks"),
        ],
        tools=[zk.ChatTool(name="get_weather", description="Weather by city", parameters=TOOL_PARAMS)])


def sse(event, data):
    return "event: %s\ndata: %s\n\n" % (event, json.dumps(data))


VENDORS = {
    "claude": dict(
        path="/v1/messages", stream_path="/v1/messages", auth=("x-api-key", KEY),
        headers={"anthropic-version": "2023-06-01"},
        body={"model": "claude-x", "system": "sys", "messages": [
            {"role": "user", "content": "what's the weather"},
            {"role": "assistant", "content": [
                {"type": "tool_use", "id": "c1", "name": "get_weather", "input": {"city": "Paris"}}]},
            {"role": "user", "content": [
                {"type": "tool_result", "tool_use_id": "c1", "content": "sunny"},
                {"type": "text", "text": "thanks"}]}],
            "tools": [{"name": "get_weather", "description": "Weather by city", "input_schema": TOOL_PARAMS}],
            "temperature": 0.7, "max_tokens": 4096},
        stream_flag={"stream": True},
        answer={"id": "msg_1", "type": "message", "role": "assistant", "content": [
            {"type": "text", "text": "Let me check."},
            {"type": "tool_use", "id": "toolu_1", "name": "get_weather", "input": {"city": "Rome"}}],
            "stop_reason": "tool_use", "usage": {"input_tokens": 10, "output_tokens": 7}},
        events=[
            sse("message_start", {"type": "message_start", "message": {"id": "msg_1", "usage": {
                "input_tokens": 10, "output_tokens": 1}}}),
            sse("content_block_start", {"type": "content_block_start", "index": 0,
                                        "content_block": {"type": "text", "text": ""}}),
            sse("content_block_delta", {"type": "content_block_delta", "index": 0,
                                        "delta": {"type": "text_delta", "text": "Let me"}}),
            "event: ping\ndata: {\"type\": \"ping\"}\n\n",
            sse("content_block_delta", {"type": "content_block_delta", "index": 0,
                                        "delta": {"type": "text_delta", "text": " check."}}),
            sse("content_block_stop", {"type": "content_block_stop", "index": 0}),
            sse("content_block_start", {"type": "content_block_start", "index": 1, "content_block": {
                "type": "tool_use", "id": "toolu_1", "name": "get_weather", "input": {}}}),
            sse("content_block_delta", {"type": "content_block_delta", "index": 1,
                                        "delta": {"type": "input_json_delta", "partial_json": "{\"city\": "}}),
            sse("content_block_delta", {"type": "content_block_delta", "index": 1,
                                        "delta": {"type": "input_json_delta", "partial_json": "\"Rome\"}"}}),
            sse("content_block_stop", {"type": "content_block_stop", "index": 1}),
            sse("message_delta", {"type": "message_delta", "delta": {"stop_reason": "tool_use"},
                                  "usage": {"output_tokens": 7}}),
            sse("message_stop", {"type": "message_stop"}),
        ],
        error_answer={"type": "error", "error": {"type": "invalid_request_error", "message": "bad model"}},
    ),
    "gemini": dict(
        path="/v1beta/models/gemini-x:generateContent",
        stream_path="/v1beta/models/gemini-x:streamGenerateContent?alt=sse",
        auth=("x-goog-api-key", KEY), headers={},
        body={"contents": [
            {"role": "user", "parts": [{"text": "what's the weather"}]},
            {"role": "model", "parts": [{"functionCall": {"name": "get_weather", "args": {"city": "Paris"}}}]},
            {"role": "user", "parts": [
                {"functionResponse": {"name": "get_weather", "response": {"content": "sunny"}}},
                {"text": "thanks"}]}],
            "systemInstruction": {"parts": [{"text": "sys"}]},
            "tools": [{"functionDeclarations": [
                {"name": "get_weather", "description": "Weather by city", "parameters": TOOL_PARAMS}]}],
            "generationConfig": {"temperature": 0.7}},
        stream_flag={},
        answer={"candidates": [{"content": {"role": "model", "parts": [
            {"text": "Let me check."},
            {"functionCall": {"name": "get_weather", "args": {"city": "Rome"}}}]}, "finishReason": "STOP"}],
            "usageMetadata": {"promptTokenCount": 10, "candidatesTokenCount": 7, "totalTokenCount": 17}},
        events=[
            {"candidates": [{"content": {"role": "model", "parts": [{"text": "Let me"}]}}]},
            {"candidates": [{"content": {"role": "model", "parts": [{"text": " check."}]}}]},
            {"candidates": [{"content": {"role": "model", "parts": [
                {"functionCall": {"name": "get_weather", "args": {"city": "Rome"}}}]}, "finishReason": "STOP"}],
             "usageMetadata": {"promptTokenCount": 10, "candidatesTokenCount": 7, "totalTokenCount": 17}},
        ],
        error_answer={"error": {"code": 400, "message": "bad model", "status": "INVALID_ARGUMENT"}},
    ),
    "openai-responses": dict(
        path="/v1/responses", stream_path="/v1/responses", auth=("authorization", "Bearer " + KEY), headers={},
        body={"model": "gpt-x", "instructions": "sys", "input": [
            {"role": "user", "content": "what's the weather"},
            {"type": "function_call", "call_id": "c1", "name": "get_weather", "arguments": "{\"city\":\"Paris\"}"},
            {"type": "function_call_output", "call_id": "c1", "output": "sunny"},
            {"role": "user", "content": "thanks"}],
            "tools": [{"type": "function", "name": "get_weather", "description": "Weather by city",
                       "parameters": TOOL_PARAMS}],
            "temperature": 0.7},
        stream_flag={"stream": True},
        answer={"id": "resp_1", "object": "response", "status": "completed", "output": [
            {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "Let me check."}]},
            {"type": "function_call", "call_id": "toolu_1", "name": "get_weather",
             "arguments": "{\"city\": \"Rome\"}"}],
            "usage": {"input_tokens": 10, "output_tokens": 7, "total_tokens": 17}},
        events=None,  # built below from the answer
        error_answer={"error": {"message": "bad model", "type": "invalid_request_error"}},
    ),
    "openai": dict(
        path="/v1/chat/completions", stream_path="/v1/chat/completions", auth=("authorization", "Bearer " + KEY),
        headers={},
        body={"model": "gpt-x", "messages": [
            {"role": "system", "content": "sys"},
            {"role": "user", "content": "what's the weather"},
            {"role": "assistant", "content": None, "tool_calls": [
                {"id": "c1", "type": "function", "function": {"name": "get_weather",
                                                              "arguments": "{\"city\":\"Paris\"}"}}]},
            {"role": "tool", "tool_call_id": "c1", "content": "sunny"},
            {"role": "user", "content": "thanks"}],
            "tools": [{"type": "function", "function": {"name": "get_weather", "description": "Weather by city",
                                                        "parameters": TOOL_PARAMS}}],
            "temperature": 0.7},
        stream_flag={"stream": True, "stream_options": {"include_usage": True}},
        answer={"choices": [{"index": 0, "finish_reason": "tool_calls", "message": {
            "role": "assistant", "content": "Let me check.", "tool_calls": [
                {"id": "toolu_1", "type": "function",
                 "function": {"name": "get_weather", "arguments": "{\"city\": \"Rome\"}"}}]}}],
            "usage": {"prompt_tokens": 10, "completion_tokens": 7, "total_tokens": 17}},
        events=[
            {"choices": [{"index": 0, "delta": {"role": "assistant", "content": "Let me"}}]},
            {"choices": [{"index": 0, "delta": {"content": " check."}}]},
            {"choices": [{"index": 0, "delta": {"tool_calls": [{"index": 0, "id": "toolu_1", "type": "function",
                                                                "function": {"name": "get_weather",
                                                                             "arguments": "{\"city\": "}}]}}]},
            {"choices": [{"index": 0, "delta": {"tool_calls": [{"index": 0, "function": {
                "arguments": "\"Rome\"}"}}]}}]},
            {"choices": [{"index": 0, "delta": {}, "finish_reason": "tool_calls"}]},
            {"choices": [], "usage": {"prompt_tokens": 10, "completion_tokens": 7, "total_tokens": 17}},
            "data: [DONE]\n\n",
        ],
        error_answer={"error": {"message": "bad model", "type": "invalid_request_error"}},
    ),
}

_responses = VENDORS["openai-responses"]
_responses["events"] = [
    sse("response.created", {"type": "response.created", "response": {"id": "resp_1", "status": "in_progress"}}),
    sse("response.output_text.delta", {"type": "response.output_text.delta", "output_index": 0, "delta": "Let me"}),
    sse("response.output_text.delta", {"type": "response.output_text.delta", "output_index": 0, "delta": " check."}),
    sse("response.output_item.added", {"type": "response.output_item.added", "output_index": 1, "item": {
        "type": "function_call", "call_id": "toolu_1", "name": "get_weather", "arguments": ""}}),
    sse("response.function_call_arguments.delta", {"type": "response.function_call_arguments.delta",
                                                   "output_index": 1, "delta": "{\"city\": \"Rome\"}"}),
    sse("response.completed", {"type": "response.completed", "response": _responses["answer"]}),
]

MODELS = {"claude": "claude-x", "gemini": "gemini-x", "openai-responses": "gpt-x", "openai": "gpt-x"}


def provider(name, server, **kw):
    return zk.SchemaProvider(name, api_key=KEY, base_url_override=server.url, allow_insecure_loopback=True, **kw)


def check_answer(c, streamed):
    assert c.message.role == "assistant"
    assert c.message.content == "Let me check."
    (call,) = c.message.tool_calls
    assert call.name == "get_weather"
    assert json.loads(call.arguments) == {"city": "Rome"}
    assert call.id in ("toolu_1", "call_0")
    assert c.stop_reason == "tool_calls"
    assert (c.usage.prompt_tokens, c.usage.completion_tokens, c.usage.total_tokens) == (10, 7, 17)


def check_request(req, v, stream):
    assert req.path == (v["stream_path"] if stream else v["path"])
    name, value = v["auth"]
    assert req.headers[name] == value
    for k, val in v["headers"].items():
        assert req.headers[k] == val
    expected = dict(v["body"])
    if stream:
        expected.update(v["stream_flag"])
    assert req.json == expected
    assert KEY.encode() not in req.raw and KEY not in req.path


@pytest.mark.parametrize("name", sorted(VENDORS))
def test_whole_round_trip(server, name):
    v = VENDORS[name]
    server.reply({"json": v["answer"]})
    p = provider(name, server)
    assert p.get_name() == name
    check_answer(p.complete(conversation(MODELS[name])), streamed=False)
    check_request(server.requests[0], v, stream=False)


@pytest.mark.parametrize("name", sorted(VENDORS))
def test_streamed_round_trip(server, name):
    v = VENDORS[name]
    server.reply({"sse": v["events"]})
    seen = []
    c = provider(name, server).complete_stream(conversation(MODELS[name]), seen.append)
    assert seen == ["Let me", " check."]
    check_answer(c, streamed=True)
    check_request(server.requests[0], v, stream=True)


@pytest.mark.parametrize("name", sorted(VENDORS))
def test_vendor_error_message(server, name):
    server.reply({"json": VENDORS[name]["error_answer"], "status": 400})
    with pytest.raises(RuntimeError, match="HTTP 400 .*bad model"):
        provider(name, server).complete(conversation(MODELS[name]))


def test_default_model_and_max_tokens(server):
    server.reply({"json": VENDORS["claude"]["answer"]})
    p = provider("claude", server, default_model="claude-default")
    p.complete(zk.CompletionParams(messages=[zk.ChatMessage(role="user", content="hi")], max_tokens=99))
    body = server.requests[0].json
    assert body["model"] == "claude-default" and body["max_tokens"] == 99
    assert "system" not in body and "tools" not in body


def test_claude_error_event_in_stream(server):
    server.reply({"sse": [sse("error", {"type": "error", "error": {"type": "overloaded_error",
                                                                  "message": "Overloaded"}})]})
    with pytest.raises(RuntimeError, match="Overloaded"):
        provider("claude", server).complete_stream(conversation("claude-x"), lambda s: None)


def test_auth_overrides_and_routing(server):
    server.reply({"json": VENDORS["openai"]["answer"]})
    p = provider("openai", server, auth_header_override="X-Api-Token", auth_prefix_override="Token ",
                 provider_routing={"only": ["a"]})
    p.complete(conversation("gpt-x"))
    req = server.requests[0]
    assert req.headers["x-api-token"] == "Token " + KEY
    assert "authorization" not in req.headers
    assert req.json["provider"] == {"only": ["a"]}


@pytest.mark.parametrize("name", ["openai", "openai-responses", "claude", "gemini"])
def test_builtin_schema_files_ship_with_the_package(name):
    path = os.path.join(SCHEMA_DIR, name + ".json")
    assert os.path.isfile(path)
    with open(path) as f:
        doc = json.load(f)
    assert doc["name"] == name
    assert zk.SchemaProvider(path).get_name() == name


# --- custom schemas ---------------------------------------------------------

def custom_schema(tmp_path, change):
    with open(os.path.join(SCHEMA_DIR, "openai.json")) as f:
        doc = json.load(f)
    change(doc)
    path = tmp_path / "custom.json"
    path.write_text(json.dumps(doc))
    return str(path)


def test_custom_schema_file(server, tmp_path):
    def change(doc):
        doc["name"] = "house-model"
        doc["endpoint"] = "/generate"
        doc["auth"] = {"header": "X-House-Key", "prefix": ""}
        doc["request"]["body"]["seed"] = 7
        doc["request"]["body"]["note"] = "$$literal"

    path = custom_schema(tmp_path, change)
    server.reply({"json": VENDORS["openai"]["answer"]})
    p = zk.SchemaProvider(path, api_key=KEY, base_url_override=server.url, allow_insecure_loopback=True)
    assert p.get_name() == "house-model"
    check_answer(p.complete(conversation("gpt-x")), streamed=False)
    req = server.requests[0]
    assert req.path == "/generate" and req.headers["x-house-key"] == KEY
    assert req.json["seed"] == 7 and req.json["note"] == "$literal"


@pytest.mark.parametrize("change, text", [
    (lambda d: d.update(colour="blue"), 'unknown key "colour"'),
    (lambda d: d["request"]["body"].update(x="$nope"), 'unknown variable "\\$nope"'),
    (lambda d: d.pop("endpoint"), 'missing "endpoint"'),
    (lambda d: d.update(format="other/2"), "unsupported format"),
    (lambda d: d["response"].update(text="choices"), "list of extractors"),
    (lambda d: d["request"]["messages"].pop("tool_result"), 'missing "tool_result"'),
    (lambda d: d["request"]["body"].update(t={"$if": "tools"}), 'needs "\\$then"'),
    (lambda d: d.update(headers={"X-A": "1\r\nX-B: 2"}), "line breaks"),
])
def test_malformed_schema_is_a_clear_error(tmp_path, change, text):
    path = custom_schema(tmp_path, change)
    with pytest.raises(RuntimeError, match=text):
        zk.SchemaProvider(path)


def test_missing_and_unparsable_files(tmp_path):
    with pytest.raises(RuntimeError, match="not found"):
        zk.SchemaProvider(str(tmp_path / "absent.json"))
    bad = tmp_path / "bad.json"
    bad.write_text("{not json")
    with pytest.raises(RuntimeError, match="not valid JSON"):
        zk.SchemaProvider(str(bad))
    with pytest.raises(RuntimeError, match='unknown schema "mistral".*openai'):
        zk.SchemaProvider("mistral")


def openai_schema_text():
    with open(os.path.join(SCHEMA_DIR, "openai.json")) as f:
        return f.read()


DEEP = 200_000


@pytest.mark.parametrize("text, message", [
    # A request template nested without end overflowed the stack.
    pytest.param(lambda: '{"format": "zelmarik.provider-schema/1", "request": {"body": {"x": %s}}}'
                 % ("[" * DEEP + "]" * DEEP),
                 "is nested deeper than 128 levels", marks=pytest.mark.asan, id="deep body"),
    pytest.param(lambda: "[" * DEEP, "is nested deeper than 128 levels", marks=pytest.mark.asan, id="deep open"),
    pytest.param(lambda: openai_schema_text().replace('"body": {', '"body": {"x": 1e400,', 1),
                 r"is not valid JSON: a number is beyond the double range \(at byte \d+\)", id="1e400"),
    pytest.param(lambda: openai_schema_text().encode().replace(b'"body": {', b'"body": {"x": "\xff",', 1),
                 r"is not valid JSON: not valid UTF-8 \(at byte \d+\)", id="not UTF-8"),
    pytest.param(lambda: "{" + ",".join('"k%05d":0' % i for i in range(90_000)) + "}", "unknown|missing|unsupported",
                 id="90k members"),
])
def test_hostile_schema_files_are_refused_naming_the_file(tmp_path, text, message):
    content = text()
    path = tmp_path / "hostile.json"
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    with pytest.raises(RuntimeError) as info:
        zk.SchemaProvider(str(path))
    assert re.search(message, str(info.value)), str(info.value)
    # Linear in the file's bytes: a small multiple of what Python's reader
    # takes for as many (looking up 90k members one by one took seconds).
    from scaling import against, python_json_read

    def refused():
        with pytest.raises(RuntimeError):
            zk.SchemaProvider(str(path))
    ratio = against(refused, python_json_read(len(content)))
    assert ratio < 20, ratio
    assert str(path) in str(info.value)


def test_schema_without_base_url_needs_an_override(tmp_path):
    path = custom_schema(tmp_path, lambda d: d.pop("base_url"))
    with pytest.raises(ValueError, match="no base URL"):
        zk.SchemaProvider(path)
    zk.SchemaProvider(path, base_url_override="https://models.example")


def test_websocket_needs_a_websocket_section():
    with pytest.raises(ValueError, match="no websocket section"):
        zk.SchemaProvider("claude", use_websocket=True)
