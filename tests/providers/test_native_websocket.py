"""SchemaProvider's WebSocket transport ("openai-responses" with
use_websocket=True) against a loopback WebSocket server."""

import pytest

import zelmarik_engine as zk

from _native_http import LoopbackWebSocketServer

KEY = "ws-key-0000-secret"

ANSWER = {"id": "resp_1", "status": "completed", "output": [
    {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "Hi there"}]},
    {"type": "function_call", "call_id": "fc_1", "name": "lookup", "arguments": "{\"q\": 1}"}],
    "usage": {"input_tokens": 4, "output_tokens": 3, "total_tokens": 7}}

EVENTS = [
    {"type": "response.created", "response": {"id": "resp_1", "status": "in_progress"}},
    {"type": "response.output_text.delta", "output_index": 0, "delta": "Hi"},
    {"fragments": {"type": "response.output_text.delta", "output_index": 0, "delta": " there"}},
    {"type": "response.completed", "response": ANSWER},
]


@pytest.fixture
def ws():
    s = LoopbackWebSocketServer()
    yield s
    s.close()


def provider(ws, **kw):
    return zk.SchemaProvider("openai-responses", api_key=KEY, base_url_override=ws.url,
                             allow_insecure_loopback=True, use_websocket=True, **kw)


def params():
    return zk.CompletionParams(model="gpt-ws", messages=[zk.ChatMessage(role="system", content="sys"),
                                                         zk.ChatMessage(role="user", content="hello")])


def check(c):
    assert c.message.content == "Hi there"
    assert [(t.id, t.name, t.arguments) for t in c.message.tool_calls] == [("fc_1", "lookup", '{"q": 1}')]
    assert c.stop_reason == "tool_calls"
    assert (c.usage.prompt_tokens, c.usage.completion_tokens, c.usage.total_tokens) == (4, 3, 7)


@pytest.mark.parametrize("stream", [False, True])
def test_round_trip(ws, stream):
    ws.messages = EVENTS
    seen = []
    p = provider(ws)
    c = p.complete_stream(params(), seen.append) if stream else p.complete(params())
    check(c)
    assert seen == (["Hi", " there"] if stream else [])
    (req,) = ws.requests
    assert req.method == "GET" and req.path == "/v1/responses"
    assert req.headers["authorization"] == "Bearer " + KEY
    assert req.headers["upgrade"].lower() == "websocket"
    (msg,) = ws.received
    assert msg == {"type": "response.create", "model": "gpt-ws", "instructions": "sys",
                   "input": [{"role": "user", "content": "hello"}], "temperature": 0.7}


def test_refused_upgrade_is_a_rate_limit_for_the_wrapper(ws):
    ws.status = 429
    ws.headers = {"Retry-After": "0"}
    ws.body = b'{"error": {"message": "too many sockets"}}'
    with pytest.raises(RuntimeError, match="HTTP 429.*too many sockets"):
        provider(ws).complete(params())
    with pytest.raises(RuntimeError, match="HTTP 429"):
        zk.RateLimitedProvider(provider(ws), max_retries=2).complete(params())
    assert len(ws.requests) == 4


@pytest.mark.parametrize("messages, kw, text", [
    ([{"payload_bytes": 5000}], {"ws_max_frame_payload_bytes": 1024}, "ws_max_frame_payload_bytes"),
    ([{"fragments": {"type": "x", "pad": "y" * 3000}}], {"ws_max_message_payload_bytes": 1024},
     "ws_max_message_payload_bytes"),
    ([{"type": "response.created"}, {"close": True}], {}, "closed the WebSocket before"),
    ([{"type": "error", "message": "socket says no"}], {}, "socket says no"),
])
def test_limits_and_failures(ws, messages, kw, text):
    ws.messages = messages
    with pytest.raises(RuntimeError, match=text):
        provider(ws, **kw).complete(params())


def test_handshake_limit(ws):
    ws.extra_head = "X-Filler: %s\r\n" % ("f" * 4000)
    ws.messages = EVENTS
    with pytest.raises(RuntimeError, match="ws_max_handshake_bytes"):
        provider(ws, ws_max_handshake_bytes=1024).complete(params())


def test_silent_server_hits_the_timeout(ws):
    ws.messages = [{"hang": 5}]
    with pytest.raises(RuntimeError, match="timed out after 1 s"):
        provider(ws, timeout_seconds=1).complete(params())


def test_plain_ws_needs_the_flag(ws):
    with pytest.raises(ValueError, match="allow_insecure_loopback"):
        zk.SchemaProvider("openai-responses", base_url_override=ws.url, use_websocket=True)


def test_key_not_in_errors(ws):
    ws.status = 401
    ws.body = ('{"error": {"message": "bad key %s"}}' % KEY).encode()
    with pytest.raises(RuntimeError) as info:
        provider(ws).complete(params())
    assert KEY not in str(info.value) and "***" in str(info.value)
