"""The native providers over real HTTP: constructors, completions, streaming
with byte limits, loopback rules, rate limiting, time limits, and the rule
that the API key appears nowhere but in the auth header."""

import gc
import threading
import time
import weakref

import pytest

import zelmarik_engine as zk
from zelmarik_engine import _zelmarik_testkit as tk

from _native_http import LoopbackServer, openai_answer, openai_stream, wait_until

KEY = "sk-test-0123456789-secret"


@pytest.fixture
def server():
    s = LoopbackServer()
    yield s
    s.close()


def openai(server, **kw):
    kw.setdefault("api_key", KEY)
    return zk.OpenAIProvider(base_url=server.url, allow_insecure_loopback=True, **kw)


def user(text="hi"):
    return zk.CompletionParams(messages=[zk.ChatMessage(role="user", content=text)])


# --- constructors ---------------------------------------------------------

def test_rate_limited_docstrings():
    doc = zk.RateLimitedProvider.__doc__
    assert doc.startswith("Wrap a provider so a 429 backs off and retries THE CALL \u2014 not the whole graph.\n\n"
                          "    provider = RateLimitedProvider(OpenAIProvider(...), max_retries=5)\n")
    assert doc.endswith("gives up entirely once ``max_total_wait_seconds`` of sleeping has accumulated "
                        "(0 = no total cap).")
    assert "Wrap `provider`." in zk.RateLimitedProvider.__init__.__doc__


def test_openai_and_schema_docstrings():
    assert zk.OpenAIProvider.__doc__.startswith("OpenAI-compatible HTTP provider.")
    assert zk.OpenAIProvider.__doc__.endswith("anything serving the /v1/chat/completions shape.")
    doc = zk.SchemaProvider.__doc__
    assert doc.startswith("Schema-driven multi-vendor provider.")
    assert doc.endswith("Pass a file path to use a custom schema.")
    for name in ("openai", "openai-responses", "claude", "gemini"):
        assert '"%s"' % name in doc


@pytest.mark.parametrize("cls, expected", [
    (zk.OpenAIProvider, ["api_key: str = ''", "base_url: str = 'https://api.openai.com'",
                         "default_model: str = 'gpt-4o-mini'", "timeout_seconds: typing.SupportsInt | typing.SupportsIndex = 60",
                         "provider_routing: object = None", "allow_insecure_loopback: bool = False",
                         "max_stream_line_bytes: typing.SupportsInt | typing.SupportsIndex = 65536",
                         "max_stream_response_bytes: typing.SupportsInt | typing.SupportsIndex = 16777216"]),
    (zk.SchemaProvider, ["schema_path: str,", "use_websocket: bool = False", "prefer_libcurl: bool = False",
                         "auth_header_override: str = ''", "ws_max_handshake_bytes: typing.SupportsInt | typing.SupportsIndex = 65536",
                         "ws_max_message_payload_bytes: typing.SupportsInt | typing.SupportsIndex = 16777216"]),
    (zk.RateLimitedProvider, ["max_retries: typing.SupportsInt | typing.SupportsIndex = 3",
                              "default_wait_seconds: typing.SupportsInt | typing.SupportsIndex = 30",
                              "max_wait_seconds: typing.SupportsInt | typing.SupportsIndex = 120",
                              "max_total_wait_seconds: typing.SupportsInt | typing.SupportsIndex = 0"]),
])
def test_constructor_defaults(cls, expected):
    sig = cls.__init__.__doc__
    for part in expected:
        assert part in sig


def test_default_openai_provider_needs_no_network():
    p = zk.OpenAIProvider()
    assert isinstance(p, zk.Provider)
    assert p.get_name() == "openai"


@pytest.mark.parametrize("make", [
    lambda: zk.OpenAIProvider(timeout_seconds=1.5),
    lambda: zk.OpenAIProvider(max_stream_line_bytes=-1),
    lambda: zk.OpenAIProvider(max_stream_response_bytes=-1),
    lambda: zk.OpenAIProvider(api_key=5),
    lambda: zk.SchemaProvider(),
    lambda: zk.SchemaProvider("openai", ws_max_frame_payload_bytes=-1),
    lambda: zk.RateLimitedProvider(zk.OpenAIProvider(), max_retries=1.0),
    lambda: zk.RateLimitedProvider("not a provider"),
])
def test_constructor_type_errors(make):
    with pytest.raises(TypeError):
        make()


@pytest.mark.parametrize("make, text", [
    (lambda: zk.RateLimitedProvider(None), "needs a provider"),
    (lambda: zk.RateLimitedProvider(zk.OpenAIProvider(), max_retries=-1), "max_retries"),
    (lambda: zk.OpenAIProvider(timeout_seconds=0), "timeout_seconds"),
    (lambda: zk.OpenAIProvider(max_stream_line_bytes=0), "max_stream_line_bytes"),
    (lambda: zk.OpenAIProvider(base_url="ftp://127.0.0.1"), "scheme"),
    (lambda: zk.OpenAIProvider(base_url="not a url"), "URL"),
])
def test_constructor_value_errors(make, text):
    with pytest.raises(ValueError, match=text):
        make()


def test_provider_routing_must_convert():
    with pytest.raises(Exception):
        zk.OpenAIProvider(provider_routing={"x": 10 ** 400})


def test_rate_limited_keeps_python_provider_alive():
    calls = []

    class Echo(zk.Provider):
        def complete(self, params):
            calls.append(params.messages[0].content)
            c = zk.ChatCompletion()
            c.message.content = "echo:" + params.messages[0].content
            return c

        def get_name(self):
            return "echo"

    inner = Echo()
    ref = weakref.ref(inner)
    wrapper = zk.RateLimitedProvider(inner)
    del inner
    gc.collect()
    assert ref() is not None
    assert wrapper.complete(user("x")).message.content == "echo:x"
    assert wrapper.get_name() == "echo"
    assert calls == ["x"]
    del wrapper
    gc.collect()
    assert ref() is None


# --- loopback rules -------------------------------------------------------

def test_plain_http_needs_the_flag(server):
    with pytest.raises(ValueError, match="allow_insecure_loopback"):
        zk.OpenAIProvider(base_url=server.url)
    assert server.requests == []


@pytest.mark.parametrize("url", ["http://example.com", "http://10.1.2.3:8080", "http://[2001:db8::1]"])
def test_plain_http_only_to_loopback(url):
    with pytest.raises(ValueError, match="loopback"):
        zk.OpenAIProvider(base_url=url, allow_insecure_loopback=True)


@pytest.mark.parametrize("url", ["https://api.example.com", "http://localhost:1", "http://127.0.0.2:1",
                                 "http://[::1]:1"])
def test_accepted_base_urls(url):
    zk.OpenAIProvider(base_url=url, allow_insecure_loopback=True)


# --- completions ----------------------------------------------------------

def test_completion_round_trip(server):
    server.reply({"json": openai_answer("the answer")})
    routing = {"order": ["alpha", "beta"], "allow_fallbacks": False}
    p = openai(server, provider_routing=routing, default_model="m-default")
    c = p.complete(user("question"))
    assert c.message.role == "assistant"
    assert c.message.content == "the answer"
    assert c.stop_reason == "stop"
    assert (c.usage.prompt_tokens, c.usage.completion_tokens, c.usage.total_tokens) == (3, 5, 8)

    (req,) = server.requests
    assert req.method == "POST" and req.path == "/v1/chat/completions"
    assert req.headers["authorization"] == "Bearer " + KEY
    body = req.json
    assert body["model"] == "m-default"
    assert body["provider"] == routing
    assert body["messages"] == [{"role": "user", "content": "question"}]
    assert body["temperature"] == 0.7
    assert "max_tokens" not in body and "tools" not in body and "stream" not in body


def test_completion_with_tools_and_explicit_model(server):
    server.reply({"json": openai_answer(None, tool_calls=[("call_9", "search", '{"q": "x"}')],
                                        finish="tool_calls")})
    p = openai(server)
    params = zk.CompletionParams(
        model="m-explicit", max_tokens=32, temperature=0.0,
        messages=[
            zk.ChatMessage(role="system", content="be brief"),
            zk.ChatMessage(role="user", content="find x"),
            zk.ChatMessage(role="assistant", content="",
                           tool_calls=[zk.ToolCall(id="c1", name="search", arguments='{"q":"y"}')]),
            zk.ChatMessage(role="tool", content="found y", tool_call_id="c1", tool_name="search"),
        ],
        tools=[zk.ChatTool(name="search", description="web search",
                           parameters={"type": "object", "properties": {"q": {"type": "string"}}})])
    c = p.complete(params)
    assert c.message.content == ""
    assert c.stop_reason == "tool_calls"
    (call,) = c.message.tool_calls
    assert (call.id, call.name, call.arguments) == ("call_9", "search", '{"q": "x"}')
    body = server.requests[0].json
    assert body["model"] == "m-explicit" and body["max_tokens"] == 32 and body["temperature"] == 0.0
    assert body["messages"][0] == {"role": "system", "content": "be brief"}
    assert body["messages"][2] == {"role": "assistant", "content": None, "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "search", "arguments": '{"q":"y"}'}}]}
    assert body["messages"][3] == {"role": "tool", "tool_call_id": "c1", "content": "found y"}
    assert body["tools"] == [{"type": "function", "function": {
        "name": "search", "description": "web search",
        "parameters": {"type": "object", "properties": {"q": {"type": "string"}}}}}]


def test_image_urls_become_content_parts(server):
    server.reply({"json": openai_answer("a cat")})
    msg = zk.ChatMessage(role="user", content="what is it", image_urls=["https://img.example/cat.png"])
    openai(server).complete(zk.CompletionParams(messages=[msg]))
    assert server.requests[0].json["messages"][0]["content"] == [
        {"type": "text", "text": "what is it"},
        {"type": "image_url", "image_url": {"url": "https://img.example/cat.png"}}]


def test_base_url_ending_in_v1_is_not_doubled(server):
    server.reply({"json": openai_answer()})
    zk.OpenAIProvider(base_url=server.url + "/v1/", allow_insecure_loopback=True).complete(user())
    assert server.requests[0].path == "/v1/chat/completions"


def test_no_key_sends_no_auth_header(server):
    server.reply({"json": openai_answer()})
    zk.OpenAIProvider(base_url=server.url, allow_insecure_loopback=True).complete(user())
    assert "authorization" not in server.requests[0].headers


def test_http_error_status(server):
    server.reply({"json": {"error": {"message": "model not found", "type": "invalid_request_error"}},
                  "status": 404})
    with pytest.raises(RuntimeError, match=r"HTTP 404 from 127\.0\.0\.1:\d+: model not found"):
        openai(server).complete(user())


@pytest.mark.parametrize("reply, text", [
    ({"raw": b"not json", "headers": {"Content-Type": "application/json"}}, "not valid JSON"),
    ({"json": {"error": {"message": "quota gone"}}}, "quota gone"),
])
def test_bad_answers_fail_cleanly(server, reply, text):
    server.reply(reply)
    with pytest.raises(RuntimeError, match=text):
        openai(server).complete(user())


def test_connection_refused_is_reported():
    s = LoopbackServer()
    url = s.url
    s.close()
    p = zk.OpenAIProvider(base_url=url, allow_insecure_loopback=True, api_key=KEY)
    with pytest.raises(RuntimeError, match="failed") as info:
        p.complete(user())
    assert KEY not in str(info.value)


def test_response_size_limit(server):
    server.reply({"json": openai_answer("x" * 5000)})
    with pytest.raises(RuntimeError, match="max_stream_response_bytes"):
        openai(server, max_stream_response_bytes=1000).complete(user())


# --- streaming ------------------------------------------------------------

def test_streaming_delivers_chunks_in_order(server):
    pieces = ["Hel", "lo", ", ", "wor", "ld"]
    server.reply({"sse": openai_stream(pieces)})
    seen = []
    c = openai(server).complete_stream(user(), seen.append)
    assert seen == pieces
    assert c.message.content == "Hello, world"
    assert c.stop_reason == "stop"
    assert c.usage.total_tokens == 8
    body = server.requests[0].json
    assert body["stream"] is True and body["stream_options"] == {"include_usage": True}


def test_streamed_tool_call_is_assembled(server):
    deltas = [
        {"choices": [{"index": 0, "delta": {"tool_calls": [
            {"index": 0, "id": "call_1", "type": "function", "function": {"name": "lookup", "arguments": ""}}]}}]},
        {"choices": [{"index": 0, "delta": {"tool_calls": [{"index": 0, "function": {"arguments": '{"k":'}}]}}]},
        {"choices": [{"index": 0, "delta": {"tool_calls": [{"index": 0, "function": {"arguments": ' 1}'}}]}}]},
        {"choices": [{"index": 0, "delta": {"tool_calls": [
            {"index": 1, "id": "call_2", "function": {"name": "other", "arguments": "{}"}}]}}]},
        {"choices": [{"index": 0, "delta": {}, "finish_reason": "tool_calls"}]},
        "data: [DONE]\n\n",
    ]
    server.reply({"sse": deltas})
    seen = []
    c = openai(server).complete_stream(user(), seen.append)
    assert seen == []
    assert [(t.id, t.name, t.arguments) for t in c.message.tool_calls] == [
        ("call_1", "lookup", '{"k": 1}'), ("call_2", "other", "{}")]
    assert c.stop_reason == "tool_calls"


def test_sse_framing_variants(server):
    # CRLF line ends, comments, an event split over two data lines, no final blank line.
    raw = (": keep-alive\r\n\r\n"
           'data: {"choices":[{"index":0,"delta":{"content":"a"}}]}\r\n\r\n'
           'data: {"choices":[{"index":0,\n'
           'data: "delta":{"content":"b"}}]}\n\n'
           'data: {"choices":[{"index":0,"delta":{"content":"c"},"finish_reason":"stop"}]}')
    server.reply({"sse": [raw]})
    seen = []
    c = openai(server).complete_stream(user(), seen.append)
    assert seen == ["a", "b", "c"]
    assert c.message.content == "abc"


def test_server_ignoring_the_stream_flag(server):
    server.reply({"json": openai_answer("whole")})
    seen = []
    c = openai(server).complete_stream(user(), seen.append)
    assert seen == ["whole"] and c.message.content == "whole"


def test_over_long_stream_line_fails_cleanly(server):
    server.reply({"sse": openai_stream(["ok", "y" * 3000])})
    seen = []
    with pytest.raises(RuntimeError, match="max_stream_line_bytes"):
        openai(server, max_stream_line_bytes=1024).complete_stream(user(), seen.append)
    assert seen == ["ok"]
    # The provider stays usable.
    server.reply({"sse": openai_stream(["fine"])})
    assert openai(server, max_stream_line_bytes=1024).complete_stream(user(), seen.append).message.content == "fine"


def test_streamed_response_size_limit(server):
    server.reply({"sse": openai_stream(["z" * 200] * 20)})
    with pytest.raises(RuntimeError, match="max_stream_response_bytes"):
        openai(server, max_stream_response_bytes=2048).complete_stream(user(), lambda s: None)


def test_stream_error_event(server):
    server.reply({"sse": [{"error": {"message": "overloaded"}}]})
    with pytest.raises(RuntimeError, match="overloaded"):
        openai(server).complete_stream(user(), lambda s: None)


def test_exception_in_chunk_callback_propagates(server):
    server.reply({"sse": openai_stream(["a", "b"])})

    def boom(piece):
        raise KeyError("stop here")

    with pytest.raises(KeyError, match="stop here"):
        openai(server).complete_stream(user(), boom)


# --- rate limits ----------------------------------------------------------

def too_many(retry_after="1"):
    return {"json": {"error": {"message": "slow down"}}, "status": 429, "headers": {"Retry-After": retry_after}}


def test_rate_limited_provider_retries_the_call(server):
    server.reply(too_many(), too_many(), {"json": openai_answer("finally")})
    p = zk.RateLimitedProvider(openai(server), max_retries=3)
    assert p.complete(user()).message.content == "finally"
    assert len(server.requests) == 3
    assert all(r.json == server.requests[0].json for r in server.requests)


def test_rate_limited_provider_gives_up(server):
    server.reply(too_many(), too_many(), {"json": openai_answer("never")})
    p = zk.RateLimitedProvider(openai(server), max_retries=1)
    with pytest.raises(RuntimeError, match="HTTP 429.*slow down"):
        p.complete(user())
    assert len(server.requests) == 2


def test_total_wait_cap_stops_early(server):
    server.reply(too_many(), too_many(), {"json": openai_answer()})
    p = zk.RateLimitedProvider(openai(server), max_retries=5, max_total_wait_seconds=1)
    with pytest.raises(RuntimeError, match="HTTP 429"):
        p.complete(user())
    assert len(server.requests) == 2


def test_503_with_retry_after_is_a_rate_limit(server):
    busy = {"json": {"error": {"message": "busy"}}, "status": 503, "headers": {"Retry-After": "0"}}
    server.reply(busy, {"json": openai_answer("ok")})
    assert zk.RateLimitedProvider(openai(server)).complete(user()).message.content == "ok"
    assert len(server.requests) == 2


def test_503_without_retry_after_is_not_retried(server):
    server.reply({"json": {"error": {"message": "down"}}, "status": 503}, {"json": openai_answer()})
    with pytest.raises(RuntimeError, match="HTTP 503"):
        zk.RateLimitedProvider(openai(server)).complete(user())
    assert len(server.requests) == 1


def test_max_wait_caps_a_long_retry_after(server):
    server.reply(too_many("3600"), {"json": openai_answer("soon")})
    p = zk.RateLimitedProvider(openai(server), max_wait_seconds=0)
    assert p.complete(user()).message.content == "soon"


def test_rate_limited_streaming_retries_before_any_chunk(server):
    server.reply(too_many("0"), {"sse": openai_stream(["x", "y"])})
    seen = []
    c = zk.RateLimitedProvider(openai(server)).complete_stream(user(), seen.append)
    assert seen == ["x", "y"] and c.message.content == "xy"


def test_python_rate_limit_error_is_retried():
    attempts = []

    class Flaky(zk.Provider):
        def complete(self, params):
            attempts.append(1)
            if len(attempts) < 3:
                raise zk.RateLimitError("busy", retry_after_seconds=0)
            c = zk.ChatCompletion()
            c.message.content = "done"
            return c

        def get_name(self):
            return "flaky"

    assert zk.RateLimitedProvider(Flaky()).complete(user()).message.content == "done"
    assert len(attempts) == 3


@pytest.mark.asan
def test_rate_limit_wait_ends_when_cancelled(server):
    server.reply(too_many("60"))
    p = zk.RateLimitedProvider(openai(server), max_retries=3)
    token = zk.CancelToken()

    def cancel_once_asked():
        # Once the server has the request (a fixed delay can end before the
        # call even starts on a busy host, and then nothing is sent).
        wait_until(lambda: len(server.requests) == 1, 60)
        token.cancel()
    threading.Thread(target=cancel_once_asked).start()
    with pytest.raises(RuntimeError, match="cancelled"):
        tk.native_complete_with_token(p, user(), token)
    assert len(server.requests) == 1


@pytest.mark.asan
@pytest.mark.parametrize("how", ["run", "run_stream", "blocking call"])
def test_a_cancel_ends_the_rate_limit_back_off_at_once(server, how):
    # The back-off is woken by the cancel itself: the call ends right after
    # it, not at the next look at the token.
    server.reply(too_many("5"))
    provider = zk.RateLimitedProvider(openai(server), max_retries=3)
    token = zk.CancelToken()
    outcome = []

    def call():
        try:
            if how == "blocking call":
                tk.native_complete_with_token(provider, user(), token)
            else:
                engine = zk.GraphEngine.compile(
                    {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                     "nodes": [{"name": "ask", "type": "llm_call"}], "edges": [{"from": "__start__", "to": "ask"}]},
                    zk.NodeContext(provider=provider))
                cfg = zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]})
                cfg.cancel_token = token
                engine.run(cfg) if how == "run" else engine.run_stream(cfg, lambda event: None)
        except Exception as e:  # noqa: BLE001
            outcome.append(e)
        outcome.append(time.monotonic())

    worker = threading.Thread(target=call)
    worker.start()
    assert wait_until(lambda: len(server.requests) == 1)
    time.sleep(0.23)  # well into the back-off, at no round number of milliseconds
    cancelled_at = time.monotonic()
    token.cancel()
    worker.join(10)
    assert not worker.is_alive(), "the back-off outlived the cancel"
    error, ended = outcome
    assert isinstance(error, RuntimeError) and "cancelled" in str(error)
    print("%s: ended %.1f ms after the cancel" % (how, (ended - cancelled_at) * 1000))
    # A back-off that the cancel did not wake would end with its 5 s, some
    # 4.7 s after the cancel: half of that is the bound, which a busy host's
    # late wake-up does not reach.
    assert ended - cancelled_at < 2.4
    assert len(server.requests) == 1


# --- time limits and cancellation -----------------------------------------

def test_server_that_never_answers_hits_the_timeout(server):
    server.reply({"hang": 5})
    with pytest.raises(RuntimeError, match="timed out after 1 s"):
        openai(server, timeout_seconds=1).complete(user())


@pytest.mark.asan
def test_http_call_is_cancelled_by_its_token(server):
    server.reply({"hang": 5})
    token = zk.CancelToken()
    threading.Timer(0.2, token.cancel).start()
    with pytest.raises(RuntimeError, match="cancelled"):
        tk.native_complete_with_token(openai(server, timeout_seconds=30), user(), token)


def test_already_cancelled_token_sends_nothing(server):
    token = zk.CancelToken()
    token.cancel()
    with pytest.raises(RuntimeError, match="cancelled"):
        tk.native_complete_with_token(openai(server), user(), token)
    assert server.requests == []


@pytest.mark.asan
def test_complete_releases_the_interpreter_lock(server):
    server.reply({"hang": 1}, {"json": openai_answer()})
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(1)
            done.wait(0.01)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        with pytest.raises(RuntimeError):
            openai(server, timeout_seconds=1).complete(user())
    finally:
        done.set()
        t.join()
    assert len(ticks) > 5


@pytest.mark.asan
@pytest.mark.parametrize("stream", [False, True])
def test_awaitable_forms(server, stream):
    server.reply(too_many("0"), {"sse": openai_stream(["p", "q"])} if stream else {"json": openai_answer("aw")})
    p = zk.RateLimitedProvider(openai(server))
    c, chunks = tk.native_complete_async(p, user(), stream)
    assert c.message.content == ("pq" if stream else "aw")
    assert chunks == (["p", "q"] if stream else [])


# --- the key stays in the auth header ----------------------------------------

def test_key_never_leaks(server):
    echo = {"json": {"error": {"message": "invalid key " + KEY}}, "status": 401}
    server.reply(echo)
    p = openai(server)
    texts = [repr(p), str(p)]
    with pytest.raises(RuntimeError) as info:
        p.complete(user())
    texts.append(str(info.value))
    assert "***" in str(info.value)
    server.reply({"json": {"error": {"message": KEY}}, "status": 429, "headers": {"Retry-After": "0"}})
    with pytest.raises(RuntimeError) as info:
        zk.RateLimitedProvider(p, max_retries=0).complete(user())
    texts.append(str(info.value))
    server.reply({"sse": [{"error": {"message": "bad " + KEY}}]})
    with pytest.raises(RuntimeError) as info:
        p.complete_stream(user(), lambda s: None)
    texts.append(str(info.value))
    server.reply({"hang": 3})
    with pytest.raises(RuntimeError) as info:
        openai(server, timeout_seconds=1).complete(user())
    texts.append(str(info.value))
    for t in texts:
        assert KEY not in t
    for r in server.requests:
        assert KEY not in r.path and KEY.encode() not in r.raw
        assert r.headers["authorization"] == "Bearer " + KEY


@pytest.mark.parametrize("make", [
    lambda key: zk.OpenAIProvider(api_key=key),
    lambda key: zk.SchemaProvider("claude", api_key=key),
    lambda key: zk.SchemaProvider("openai-responses", api_key=key, use_websocket=True),
], ids=["openai", "claude", "openai-responses over WebSocket"])
@pytest.mark.parametrize("bad", ["sk-1\r\nX-Evil: 1", "sk-2\n", "sk-abc\0INJ", "\0"],
                         ids=["CR LF", "LF", "NUL inside", "NUL alone"])
def test_key_with_line_breaks_or_nul_is_refused_without_echo(make, bad):
    # A NUL cut the key short: the server saw "Bearer sk-abc".
    with pytest.raises(ValueError) as info:
        make(bad)
    assert str(info.value) == "api_key must not contain line breaks or NUL"


@pytest.mark.asan
def test_one_provider_from_many_threads(server):
    server.reply({"json": openai_answer("same")})
    p = openai(server)
    results, errors = [], []

    def worker():
        try:
            for _ in range(5):
                results.append(p.complete(user()).message.content)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and results == ["same"] * 40
    assert len(server.requests) == 40
