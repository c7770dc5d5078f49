"""What the native providers make of answers they cannot use: the key never
shows in an error, not even in part; answers that are not completions, nest
too deep or are not UTF-8 fail with the provider's error (RuntimeError)
naming the provider and the host; a rate-limit give-up says how often the
call was retried."""

import json

import pytest

import zelmarik_engine as zk

from _native_http import LoopbackServer, LoopbackWebSocketServer, openai_answer

# 26 characters, none of them the filler's.
KEY = "sk-Q7zW4mT9pL2vX8nR5kJ3hB6"
HOST = r"127\.0\.0\.1:\d+"


@pytest.fixture(scope="module")
def server():
    s = LoopbackServer()
    yield s
    s.close()


def user(text="hi"):
    return zk.CompletionParams(messages=[zk.ChatMessage(role="user", content=text)])


def provider(url, schema="openai", **kw):
    kw.setdefault("api_key", KEY)
    kw.setdefault("timeout_seconds", 5)
    if schema == "openai":
        return zk.OpenAIProvider(base_url=url, allow_insecure_loopback=True, **kw)
    return zk.SchemaProvider(schema, base_url_override=url, allow_insecure_loopback=True, **kw)


def call(p, stream):
    if stream:
        return p.complete_stream(user(), lambda piece: None)
    return p.complete(user())


def pieces_of_key(text, shortest=6):
    """The pieces of KEY (at least `shortest` characters) found in text."""
    return [KEY[i:i + n] for n in range(shortest, len(KEY) + 1) for i in range(len(KEY) - n + 1)
            if KEY[i:i + n] in text]


# --- the key, whole or in part, never appears --------------------------------

ECHO_HEAD = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + KEY + "\r\n\r\n"


def text_body(filler, status):
    return {"raw": ("x" * filler + ECHO_HEAD).encode(), "status": status, "headers": {"Content-Type": "text/plain"}}


def json_body(filler, status):
    return {"json": {"error": {"message": "x" * filler + ECHO_HEAD}}, "status": status}


def event_body(filler, status):
    return {"sse": [{"error": {"message": "x" * filler + ECHO_HEAD}}]}


# (body, status, streamed): every way server text reaches an error message.
ECHOES = {
    "text, HTTP 400": (text_body, 400, False),
    "text, HTTP 400, streamed": (text_body, 400, True),
    "JSON, HTTP 401": (json_body, 401, False),
    "JSON, HTTP 401, streamed": (json_body, 401, True),
    "text, HTTP 200 (not JSON)": (text_body, 200, False),
    "text, HTTP 200, streamed (not an event stream)": (text_body, 200, True),
    "JSON error, HTTP 200": (json_body, 200, False),
    "error event, streamed": (event_body, 200, True),
}


@pytest.mark.parametrize("echo", list(ECHOES))
def test_no_piece_of_the_key_at_any_cut(server, echo):
    make, status, stream = ECHOES[echo]
    p = provider(server.url)
    # The messages quote up to 500 bytes of server text: move the key across
    # that cut one character at a time (it starts 75 bytes into the echo).
    assert ECHO_HEAD.index(KEY) == 75
    for filler in [0, 200] + list(range(395, 430)) + [500, 2000]:
        server.reply(make(filler, status))
        with pytest.raises(RuntimeError) as info:
            call(p, stream)
        text = str(info.value)
        assert not pieces_of_key(text), (filler, text)
        assert "127.0.0.1" in text


@pytest.mark.parametrize("cut", [3, 5, 7, 8, 13, 25])
@pytest.mark.parametrize("where", ["end", "start"])
def test_a_cut_key_in_the_server_text_is_hidden(server, cut, where):
    piece = KEY[:cut] if where == "end" else KEY[-cut:]
    text = "the key was " + piece if where == "end" else piece + " was the key"
    server.reply({"json": {"error": {"message": text}}, "status": 403})
    with pytest.raises(RuntimeError, match=r"HTTP 403 from %s: " % HOST) as info:
        provider(server.url).complete(user())
    assert piece not in str(info.value)
    assert "***" in str(info.value)


def test_pieces_of_the_key_are_hidden_but_other_text_is_kept(server):
    text = "key " + KEY[2:14] + " and " + KEY[10:24] + " rejected; short x%sx kept" % KEY[5:9]
    server.reply({"json": {"error": {"message": text}}, "status": 401})
    with pytest.raises(RuntimeError) as info:
        provider(server.url).complete(user())
    assert str(info.value).endswith(": key *** and *** rejected; short x%sx kept" % KEY[5:9])


def test_websocket_refusal_hides_the_key():
    ws = LoopbackWebSocketServer()
    try:
        ws.status = 401
        for filler in (440, 470, 480, 490):
            ws.body = ("x" * filler + ECHO_HEAD).encode()
            p = zk.SchemaProvider("openai-responses", api_key=KEY, base_url_override=ws.url, use_websocket=True,
                                  allow_insecure_loopback=True, timeout_seconds=5)
            with pytest.raises(RuntimeError, match="HTTP 401") as info:
                p.complete(user())
            assert not pieces_of_key(str(info.value))
    finally:
        ws.close()


# --- answers that are not completions ------------------------------------------

DEEP_OBJECT = b"{\"a\":" * 200000 + b"1" + b"}" * 200000
DEEP_EVENT = b"{\"a\":" * 10000 + b"1" + b"}" * 10000  # within one stream line
DEEP_ARRAY = b"[" * 1000 + b"]" * 1000

# name: (raw body, expected message)
NOT_COMPLETIONS = {
    "nested arrays": (b"[[[[1]]]]", "is not a completion: \\[\\[\\[\\[1\\]\\]\\]\\]"),
    "1000-deep array": (DEEP_ARRAY, "nests deeper than 512 levels"),
    "200k-deep object": (DEEP_OBJECT, "nests deeper than 512 levels"),
    "deep error message": (b'{"error":{"message":' + DEEP_ARRAY + b"}}", "nests deeper than 512 levels"),
    "empty object": (b"{}", "is not a completion: \\{\\}"),
    "another API's answer": (b'{"data":[{"embedding":[0.1]}]}', "is not a completion"),
    "a number": (b"42", "is not a completion: 42"),
    "a string": (b'"hello"', "is not a completion"),
    "null": (b"null", "is not a completion"),
}


@pytest.mark.parametrize("schema", ["openai", "openai-responses", "claude", "gemini"])
@pytest.mark.parametrize("answer", list(NOT_COMPLETIONS))
@pytest.mark.parametrize("stream", [False, True], ids=["complete", "complete_stream answered whole"])
def test_an_answer_that_is_not_a_completion_fails(server, schema, answer, stream):
    body, text = NOT_COMPLETIONS[answer]
    server.reply({"raw": body, "headers": {"Content-Type": "application/json"}})
    label = "OpenAIProvider" if schema == "openai" else r"SchemaProvider\(%s\)" % schema
    with pytest.raises(RuntimeError, match=r"^%s: the response from %s %s" % (label, HOST, text)):
        call(provider(server.url, schema), stream)


# name: (body, content type, expected message)
NOT_EVENT_STREAMS = {
    "plain text": (b"hello world, no events here", "text/plain",
                   "is not an event stream \\(content-type text/plain\\): hello world, no events here"),
    "plain text called an event stream": (b"hello world\n\n", "text/event-stream", "is not an event stream"),
    "empty": (b"", "text/event-stream", "is not an event stream"),
    "only the end marker": (b"data: [DONE]\n\n", "text/event-stream", "holds no completion"),
    "empty events": (b"data: {}\n\ndata: {}\n\n", "text/event-stream", "holds no completion"),
    "nested arrays": (b"data: [[[1]]]\n\n", "text/event-stream", "holds no completion"),
}


@pytest.mark.parametrize("answer", list(NOT_EVENT_STREAMS))
def test_a_stream_without_a_completion_fails(server, answer):
    body, content_type, text = NOT_EVENT_STREAMS[answer]
    server.reply({"raw": body, "headers": {"Content-Type": content_type}})
    chunks = []
    with pytest.raises(RuntimeError, match=r"^OpenAIProvider: the streamed response from %s %s" % (HOST, text)):
        provider(server.url).complete_stream(user(), chunks.append)
    assert chunks == []


@pytest.mark.parametrize("deep", [DEEP_ARRAY, DEEP_EVENT], ids=["1000-deep array", "10k-deep object"])
def test_a_deep_streamed_event_fails(server, deep):
    server.reply({"raw": b"data: " + deep + b"\n\n", "headers": {"Content-Type": "text/event-stream"}})
    with pytest.raises(RuntimeError, match=r"^OpenAIProvider: a streamed event from %s nests deeper than 512" % HOST):
        provider(server.url).complete_stream(user(), lambda piece: None)


# name: (WebSocket messages, expected message)
WEBSOCKET_ANSWERS = {
    "deep message": ([{"raw": DEEP_ARRAY}], r"a WebSocket message from %s nests deeper than 512 levels" % HOST),
    "invalid UTF-8": ([{"raw": b'{"type":"response.output_text.delta","delta":"\xc0\xaf"}'}],
                      r"a WebSocket message from %s is not valid UTF-8" % HOST),
    "terminal event without an answer": ([{"type": "response.completed", "response": {}}],
                                         r"the WebSocket answer from %s holds no completion" % HOST),
    "terminal event with a non-answer": ([{"type": "response.completed", "response": [[1]]}],
                                         r"the WebSocket answer from %s holds no completion" % HOST),
}


@pytest.mark.parametrize("answer", list(WEBSOCKET_ANSWERS))
@pytest.mark.parametrize("stream", [False, True], ids=["complete", "complete_stream"])
def test_a_websocket_answer_that_is_not_a_completion_fails(answer, stream):
    messages, text = WEBSOCKET_ANSWERS[answer]
    ws = LoopbackWebSocketServer()
    try:
        ws.messages = messages
        p = zk.SchemaProvider("openai-responses", api_key=KEY, base_url_override=ws.url, use_websocket=True,
                              allow_insecure_loopback=True, timeout_seconds=5)
        with pytest.raises(RuntimeError, match=r"^SchemaProvider\(openai-responses\): " + text):
            call(p, stream)
    finally:
        ws.close()


# name: (answer, streamed?) — completions with nothing to say are still completions.
EMPTY_COMPLETIONS = {
    "empty text, stop reason": ({"json": openai_answer("", usage=(0, 0, 0))}, False),
    "null text, stop reason": ({"json": {"choices": [{"message": {"content": None}, "finish_reason": "length"}]}}, False),
    "usage only": ({"json": {"choices": [], "usage": {"prompt_tokens": 1, "completion_tokens": 0}}}, False),
    "streamed role and stop": ({"sse": [{"choices": [{"delta": {"role": "assistant"}, "finish_reason": "stop"}]},
                                        "data: [DONE]\n\n"]}, True),
}


@pytest.mark.parametrize("answer", list(EMPTY_COMPLETIONS))
def test_an_empty_completion_is_still_accepted(server, answer):
    reply, stream = EMPTY_COMPLETIONS[answer]
    server.reply(reply)
    assert call(provider(server.url), stream).message.content == ""


# --- invalid UTF-8 ---------------------------------------------------------------

# name: (reply, streamed, expected message)
BAD_UTF8 = {
    "completion text": ({"raw": b'{"choices":[{"message":{"content":"caf\xe9"}}]}',
                         "headers": {"Content-Type": "application/json"}}, False,
                        r"^OpenAIProvider: the response from %s is not valid UTF-8 \(byte 0xE9 at offset 38\)$" % HOST),
    "answered whole to a stream": ({"raw": b'{"choices":[{"message":{"content":"\xff"}}]}',
                                    "headers": {"Content-Type": "application/json"}}, True,
                                   r"^OpenAIProvider: the response from %s is not valid UTF-8 \(byte 0xFF" % HOST),
    "streamed event": ({"raw": b'data: {"choices":[{"delta":{"content":"\xed\xa0\x80"}}]}\n\n',
                        "headers": {"Content-Type": "text/event-stream"}}, True,
                       r"^OpenAIProvider: a streamed event from %s is not valid UTF-8 \(byte 0xED" % HOST),
    "error status": ({"raw": b"bad \xe9 body", "status": 500, "headers": {"Content-Type": "text/plain"}}, False,
                     r"^OpenAIProvider: HTTP 500 from %s: bad \\xe9 body$" % HOST),
    "error status, cut inside a character": (
        {"raw": b"x" * 499 + "\u00e9".encode(), "status": 500, "headers": {"Content-Type": "text/plain"}}, False,
        r"^OpenAIProvider: HTTP 500 from %s: x{499}\.\.\.$" % HOST),
    "error event": ({"raw": b'data: {"error":{"message":"no\\u00e9 \xc3"}}\n\n',
                     "headers": {"Content-Type": "text/event-stream"}}, True, "is not valid UTF-8"),
    "not JSON": ({"raw": b"\x80\x81 oops", "headers": {"Content-Type": "application/json"}}, False,
                 r"^OpenAIProvider: the response from %s is not valid UTF-8 \(byte 0x80 at offset 0\)$" % HOST),
}


@pytest.mark.parametrize("case", list(BAD_UTF8))
def test_invalid_utf8_gives_the_providers_error_and_says_where(server, case):
    reply, stream, text = BAD_UTF8[case]
    server.reply(reply)
    with pytest.raises(RuntimeError, match=text) as info:
        call(provider(server.url), stream)
    assert not isinstance(info.value, UnicodeError)


def test_invalid_utf8_in_an_llm_call_node(server):
    server.reply({"raw": b'{"choices":[{"message":{"content":"caf\xe9"}}]}',
                  "headers": {"Content-Type": "application/json"}})
    defn = {"schema_version": 1, "name": "g", "nodes": [{"name": "ask", "type": "llm_call"}],
            "edges": [{"from": "__start__", "to": "ask"}, {"from": "ask", "to": "__end__"}],
            "channels": {"messages": {"reducer": "append", "default": []}}}
    engine = zk.GraphEngine.compile(defn, zk.NodeContext(provider=provider(server.url), model="m"))
    with pytest.raises(Exception) as info:
        engine.run(zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]}))
    assert not isinstance(info.value, UnicodeError)
    assert "OpenAIProvider" in str(info.value) and "is not valid UTF-8" in str(info.value)
    assert "127.0.0.1:%d" % server.port in str(info.value)


# --- retries of the rate-limit wrapper are the only ones, and they show -------

@pytest.mark.parametrize("retries, suffix", [(0, "slow down"), (1, "slow down (gave up after 1 retry)"),
                                             (3, "slow down (gave up after 3 retries)")])
@pytest.mark.parametrize("stream", [False, True], ids=["complete", "complete_stream"])
def test_a_rate_limit_give_up_says_how_often_it_retried(retries, suffix, stream):
    s = LoopbackServer()
    try:
        s.reply({"json": {"error": {"message": "slow down"}}, "status": 429, "headers": {"Retry-After": "0"}})
        p = zk.RateLimitedProvider(provider(s.url), max_retries=retries)
        with pytest.raises(RuntimeError, match="HTTP 429") as info:
            call(p, stream)
        assert str(info.value).endswith(suffix)
        assert len(s.requests) == retries + 1
    finally:
        s.close()


# --- token counts out of range ----------------------------------------------------

# Usage counts are 32-bit; a count out of range is held to it, never wrapped.
# A count is a whole number from 0 up: a negative one or a fraction counts as
# 0, so that no server's number lowers a total or defeats a budget.
INT32_MAX = 2**31 - 1


@pytest.mark.parametrize(
    "sent, kept",
    [(7, 7), (7.0, 7), (7.9, 0), (1e300, INT32_MAX), (-1e300, 0), (-5, 0), (-(2**63), 0), (2**64 - 1, INT32_MAX),
     (2**40, INT32_MAX), ('"7"', 0)],
    ids=["int", "whole float", "fraction", "huge float", "huge negative float", "negative", "int64 min",
         "past int64", "past int32", "string"],
)
def test_token_counts_out_of_range_are_held_to_the_usage_range(server, sent, kept):
    text = '{"choices":[{"message":{"content":"ok"}}],"usage":{"prompt_tokens":%s,"completion_tokens":1,' \
           '"total_tokens":1}}' % (sent if isinstance(sent, str) else repr(sent))
    server.reply({"raw": text.encode(), "headers": {"Content-Type": "application/json"}})
    assert call(provider(server.url), False).usage.prompt_tokens == kept


# A key with '/', '+' and '=' echoed back in the encodings a server writes
# text in: the error quotes the body as it came, and is read decoded.
SLASHED_KEY = "sk-Ab3/Cd4+Ef5=Gh6/Ij7+Kl8=Mn9"


def _json_escaped(text, slash=True, every=False):
    out = json.dumps(text, ensure_ascii=True)[1:-1]
    if slash:
        out = out.replace("/", "\\/")
    if every:
        out = "".join("\\u%04x" % ord(c) for c in text)
    return out


def _percent(text):
    from urllib.parse import quote
    return quote(text, safe="")


ENCODINGS = {
    "as sent": lambda k: k,
    "JSON \\/": lambda k: _json_escaped(k),
    "JSON \\u": lambda k: _json_escaped(k, every=True),
    "percent": _percent,
    "percent in JSON \\u": lambda k: _json_escaped(_percent(k), every=True),
    "percent, lower case": lambda k: _percent(k).replace("%2F", "%2f").replace("%2B", "%2b"),
}


@pytest.mark.parametrize("encoding", sorted(ENCODINGS))
@pytest.mark.parametrize("where", ["raw body", "error message"])
def test_a_key_echoed_in_any_encoding_is_masked(server, encoding, where):
    echoed = "Authorization: Bearer " + ENCODINGS[encoding](SLASHED_KEY) + " was refused"
    if where == "raw body":
        # written into the body as is, escapes and all
        server.reply({"raw": ('{"error": {"message": "' + echoed + '"}}').encode(), "status": 401,
                      "headers": {"Content-Type": "application/json"}})
    else:
        server.reply({"raw": ("refused: " + echoed).encode(), "status": 401,
                      "headers": {"Content-Type": "text/plain"}})
    with pytest.raises(RuntimeError) as info:
        provider(server.url, api_key=SLASHED_KEY).complete(user())
    text = str(info.value)
    assert "***" in text and "was refused" in text, text
    # no 8 characters of the key, written any of these ways, are left
    for enc in ENCODINGS.values():
        shown = enc(SLASHED_KEY)
        pieces = [shown[i:i + 8] for i in range(len(shown) - 7)]
        assert not [p for p in pieces if p in text], (encoding, text)
