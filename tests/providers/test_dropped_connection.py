"""The engine's HTTP client never sends a request twice on its own.

A proxy passes the request to the server, swallows the answer and closes the
connection: the server has done the work, so the call must fail, name the
dropped connection, and leave the server with exactly one copy. Providers,
the MCP HTTP client and the A2A client share that client; each is a row of
the table. Every call has a time limit of a few seconds."""

import datetime
import re
import threading

import pytest

import zelmarik_engine as zk

from _drop_proxy import DropProxy, RawAnswerServer
from _native_http import LoopbackServer, openai_answer, openai_stream

KEY = "sk-drop-0123456789abcdef"
DROPPED = r"request to 127\.0\.0\.1:\d+ failed: the connection was dropped after the request was sent, before any answer"


def user(text="hi"):
    return zk.CompletionParams(messages=[zk.ChatMessage(role="user", content=text)])


def mcp_reply(rec):
    msg = rec.json or {}
    if rec.method != "POST" or "id" not in msg:
        return {"raw": b"", "status": 202}
    if msg["method"] == "initialize":
        result = {"protocolVersion": msg["params"]["protocolVersion"], "capabilities": {"tools": {}},
                  "serverInfo": {"name": "upstream", "version": "1"}}
    else:
        result = {"content": [{"type": "text", "text": "3"}]}
    return {"json": {"jsonrpc": "2.0", "id": msg["id"], "result": result}}


def a2a_reply(rec):
    msg = rec.json
    task = {"kind": "task", "id": "task-1", "contextId": "ctx-1", "status": {"state": "completed"}}
    return {"json": {"jsonrpc": "2.0", "id": msg["id"], "result": task}}


CLAUDE_ANSWER = {"content": [{"type": "text", "text": "hi"}], "stop_reason": "end_turn",
                 "usage": {"input_tokens": 1, "output_tokens": 1}}


def openai(url):
    return zk.OpenAIProvider(base_url=url, api_key=KEY, allow_insecure_loopback=True, timeout_seconds=5)


def mcp_client(url):
    config = zk.mcp.MCPClientConfig()
    config.request_timeout = datetime.timedelta(seconds=5)
    return zk.mcp.MCPClient(url, config)


def a2a_client(url):
    c = zk.a2a.A2AClient(url)
    c.set_timeout(5)
    return c


# name: (upstream reply, client factory, one call, marker of the call's request,
#        whether the client keeps its connection between calls)
TARGETS = {
    "openai complete": ({"json": openai_answer("hi")}, openai, lambda p: p.complete(user()), b'"messages"', True),
    "openai stream": ({"sse": openai_stream(["h", "i"])}, openai,
                      lambda p: p.complete_stream(user(), lambda s: None), b'"messages"', True),
    "claude complete": ({"json": CLAUDE_ANSWER},
                        lambda url: zk.SchemaProvider("claude", api_key=KEY, base_url_override=url,
                                                      allow_insecure_loopback=True, timeout_seconds=5),
                        lambda p: p.complete(user()), b'"messages"', True),
    "rate-limited openai": ({"json": openai_answer("hi")},
                            lambda url: zk.RateLimitedProvider(openai(url), max_retries=3, default_wait_seconds=0),
                            lambda p: p.complete(user()), b'"messages"', True),
    "mcp tools/call": (mcp_reply, mcp_client, lambda c: c.call_tool("add", {"a": 1, "b": 2}),
                       b'"tools/call"', True),
    "a2a message/send": (a2a_reply, a2a_client, lambda c: c.send_message("hi"), b'"message/send"', False),
}


class Upstream:
    """The server behind the proxy, with the requests it acted on."""

    def __init__(self, reply, marker):
        self.server = LoopbackServer()
        self.server.reply(reply)
        self.marker = marker

    def effects(self):
        return sum(1 for r in self.server.requests if self.marker in r.raw)


class Dropper:
    """Drops the answer of the next request carrying the marker, once."""

    def __init__(self, marker, die=False):
        self.marker = marker
        self.armed = False
        self.die = die
        self.proxy = None

    def __call__(self, on_connection, body):
        if not (self.armed and self.marker in body):
            return False
        self.armed = False
        if self.die:  # the server is gone for good: nothing listens any more
            self.proxy.close()
        return True


@pytest.fixture
def chain(request):
    made = []

    def make(target, die=False):
        reply, factory, call, marker, keeps = TARGETS[target]
        up = Upstream(reply, marker)
        dropper = Dropper(marker, die)
        proxy = DropProxy(up.server.port, dropper)
        dropper.proxy = proxy
        made.append((up, proxy))
        return up, proxy, dropper, factory(proxy.url), call

    yield make
    for up, proxy in made:
        proxy.close()
        up.server.close()


@pytest.mark.parametrize("target", list(TARGETS))
@pytest.mark.parametrize("earlier_call", [False, True], ids=["first call", "after a call"])
@pytest.mark.parametrize("die", [False, True], ids=["answer lost", "server gone"])
def test_a_lost_answer_fails_the_call_and_is_not_sent_again(chain, target, earlier_call, die):
    up, proxy, dropper, client, call = chain(target, die)
    if earlier_call:
        call(client)  # for most clients the next call reuses this connection
    before = up.effects()
    dropper.armed = True
    with pytest.raises(RuntimeError, match=DROPPED) as info:
        call(client)
    assert "Couldn't connect" not in str(info.value)
    assert KEY not in str(info.value)
    assert up.effects() == before + 1, "the server acted on exactly one copy"
    assert proxy.dropped == 1
    if not die:
        call(client)  # the client recovers with a new connection
        assert up.effects() == before + 2


@pytest.mark.parametrize("target", list(TARGETS))
def test_connections_are_kept_or_opened_per_call_as_documented(chain, target):
    up, proxy, dropper, client, call = chain(target)
    for _ in range(3):
        call(client)
    keeps = TARGETS[target][4]
    assert up.effects() == 3
    if keeps:
        assert proxy.connections == 1
    else:  # A2AClient: each method opens its own connection
        assert proxy.connections == proxy.forwarded == 3


@pytest.mark.parametrize("answer, text", [
    (b"", "after the request was sent, before any answer"),
    (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"choices\":",
     "during the answer"),
    (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"10\r\ndata: {\"choices\"", "during the answer"),
], ids=["nothing", "cut body", "cut chunked stream"])
@pytest.mark.parametrize("stream", [False, True], ids=["complete", "complete_stream"])
def test_a_connection_closed_by_the_server_is_named(answer, text, stream):
    server = RawAnswerServer(answer)
    p = openai(server.url)
    try:
        with pytest.raises(RuntimeError, match=r"request to 127\.0\.0\.1:\d+ failed: the connection was dropped " + text):
            if stream:
                p.complete_stream(user(), lambda s: None)
            else:
                p.complete(user())
        assert server.requests == 1
    finally:
        server.close()


@pytest.mark.asan
@pytest.mark.parametrize("stream", [False, True], ids=["complete", "complete_stream"])
def test_calls_from_threads_through_a_lossy_proxy_each_reach_the_server_once(stream):
    """Four threads share one provider (and its idle connections); the proxy
    loses every third answer. Each call reaches the server exactly once, and
    exactly the calls whose answer was lost fail."""
    up = LoopbackServer()
    up.reply({"sse": openai_stream(["ok"])} if stream else {"json": openai_answer("ok")})
    lock = threading.Lock()
    seen = [0]

    def every_third(on_connection, body):
        with lock:
            seen[0] += 1
            return seen[0] % 3 == 0

    proxy = DropProxy(up.port, every_third)
    p = openai(proxy.url)
    outcomes = {}

    def worker(t):
        for i in range(8):
            tag = "call-%d-%d" % (t, i)
            params = user(tag)
            try:
                if stream:
                    p.complete_stream(params, lambda s: None)
                else:
                    p.complete(params)
                outcomes[tag] = "ok"
            except RuntimeError as e:
                outcomes[tag] = str(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(4)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not any(t.is_alive() for t in threads)
        assert len(outcomes) == 32
        copies = {tag: sum(1 for r in up.requests if tag.encode() in r.raw) for tag in outcomes}
        assert set(copies.values()) == {1}, "every call reached the server exactly once"
        failed = [text for text in outcomes.values() if text != "ok"]
        assert len(failed) == proxy.dropped
        for text in failed:
            assert re.search(DROPPED, text), text
    finally:
        proxy.close()
        up.close()
