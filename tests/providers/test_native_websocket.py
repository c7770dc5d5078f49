"""SchemaProvider's WebSocket transport ("openai-responses" with
use_websocket=True) against a loopback WebSocket server."""

import json
import re
import textwrap
from pathlib import Path

import pytest

import zelmarik_engine as zk

from _native_http import LoopbackWebSocketServer
from slowness import SLOW

TESTS = Path(__file__).resolve().parent.parent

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


# --- a waiting exchange holds a socket, not a thread -------------------------

# A WebSocket call to a server that took the request and says nothing. While
# it waits, the counts of the process's wake-ups are read for a second: the
# transfer loop's handlers (its wake-ups), and the voluntary context switches
# of the threads that came with the call: the engine's, and the caller's
# thread (not the test's or the server's, nor what the process had before,
# such as a sanitizer runtime's thread, which wakes on its own clock however
# the engine waits, and less often on a busy host). Then the call ends by its
# deadline, a cancel of the run's token, or the cancel of the asyncio task
# awaiting its run, and the loop's handlers are counted again up to its end.
WAIT_CHILD = textwrap.dedent("""
    import asyncio, importlib, json, os, sys, threading, time
    sys.path[:0] = [{providers!r}, {tests!r}]
    import zelmarik_engine as zk
    tk = importlib.import_module("zelmarik_engine._zelmarik_testkit")
    from _native_http import LoopbackWebSocketServer
    how = {how!r}
    ws = LoopbackWebSocketServer()
    ws.messages = [{{"hang": 10}}]
    provider = zk.SchemaProvider("openai-responses", api_key="sk-waiting-key", base_url_override=ws.url,
                                 allow_insecure_loopback=True, use_websocket=True, timeout_seconds={limit})
    params = zk.CompletionParams(model="m", messages=[zk.ChatMessage(role="user", content="hi")])
    token = zk.CancelToken()
    out, box = {{}}, {{}}

    def call():
        box["caller"] = threading.get_native_id()
        try:
            if how == "awaited call, deadline":
                tk.native_complete_async(provider, params)
            elif how == "sync call, token":
                tk.native_complete_with_token(provider, params, token)
            else:
                defn = {{"schema_version": 1, "name": "g", "nodes": [{{"name": "ask", "type": "llm_call"}}],
                        "edges": [{{"from": "__start__", "to": "ask"}}, {{"from": "ask", "to": "__end__"}}],
                        "channels": {{"messages": {{"reducer": "append", "default": []}}}}}}
                engine = zk.GraphEngine.compile(defn, zk.NodeContext(provider=provider, model="m"))
                async def main():
                    box["loop"] = asyncio.get_running_loop()
                    box["task"] = asyncio.ensure_future(engine.run_async(
                        zk.RunConfig(input={{"messages": [{{"role": "user", "content": "hi"}}]}})))
                    await box["task"]
                asyncio.run(main())
        except BaseException as e:
            out["error"] = type(e).__name__ + ": " + str(e)

    def switches():
        # voluntary context switches of the call's threads
        python = {{t.native_id for t in threading.enumerate()}} - {{box["caller"]}}
        total = 0
        for tid in os.listdir("/proc/self/task"):
            if tid in before_call or int(tid) in python:
                continue
            try:
                with open("/proc/self/task/%s/status" % tid) as f:
                    total += int([l for l in f if l.startswith("voluntary_ctxt_switches")][0].split()[1])
            except OSError:
                pass
        return total

    before_call = set(os.listdir("/proc/self/task"))
    started = time.monotonic()
    caller = threading.Thread(target=call)
    caller.start()
    while not ws.received:
        assert time.monotonic() < started + 30, "the request never came"
        time.sleep(0.01)
    time.sleep(0.2)  # the request's last handlers on the loop
    wakeups, switched, t0 = tk.transfer_counts()[2], switches(), time.monotonic()
    time.sleep(1.0)
    idle = tk.transfer_counts()[2] - wakeups
    idle_switches = switches() - switched
    waited = time.monotonic() - t0
    before_end = tk.transfer_counts()[2]
    if how == "sync call, token":
        token.cancel()
    elif how == "awaited run, task cancelled":
        box["loop"].call_soon_threadsafe(box["task"].cancel)
    caller.join(60)
    ended = time.monotonic() - started
    end = time.monotonic() + 30  # the connection is closed on the loop after the call returned
    while tk.transfer_counts()[0] and time.monotonic() < end:
        time.sleep(0.01)
    print(json.dumps({{"idle": idle, "idle_switches": idle_switches, "waited": waited,
                      "to_end": tk.transfer_counts()[2] - before_end, "ended": ended,
                      "alive": caller.is_alive(), "error": out.get("error"),
                      "in_flight": tk.transfer_counts()[0]}}))
""")

# The silent server keeps the connection 10 s; the second of counting fits
# well before this, however slow the build.
LIMIT = 6


@pytest.mark.asan  # the connection is closed on the loop after the call has gone
@pytest.mark.tsan
@pytest.mark.parametrize("how, error", [
    ("awaited call, deadline", "RuntimeError: .*WebSocket exchange with 127.0.0.1:\\d+ timed out after %d s" % LIMIT),
    ("sync call, token", "RuntimeError: .*cancelled"),
    ("awaited run, task cancelled", "CancelledError: "),
])
def test_a_waiting_exchange_is_woken_not_polled(run_py, how, error):
    proc = run_py(WAIT_CHILD.format(providers=str(TESTS / "providers"), tests=str(TESTS), how=how, limit=LIMIT),
                  timeout=120 * SLOW)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    # A look at the cancel every 50 ms would run some 20 handlers on the
    # loop, or wake a thread 20 times, in that second (more on a slow host,
    # which sleeps longer); none ran. A sync call's own thread asks for
    # Ctrl-C on its own (net::run_here), so only the awaited ones count
    # threads; an awaited run's watcher thread looks at the run's queue now
    # and then, so only the awaited call without a run does.
    assert out["waited"] >= 1.0 and out["idle"] == 0, out
    if how == "awaited call, deadline":
        assert out["idle_switches"] <= 3, out
    # ... and the deadline or the cancel ended the call, by its own wake-up:
    # a handful of handlers (the timer or the cancel, the close), not a tick.
    assert not out["alive"] and re.fullmatch(error, out["error"]), out
    assert out["to_end"] <= 10 and out["in_flight"] == 0, out
    if how == "awaited call, deadline":
        assert out["ended"] >= LIMIT, out


# Awaited runs waiting on WebSocket calls hold no more threads than the same
# runs waiting on HTTP calls: each waits as a socket and a timer on the loop.
THREADS_CHILD = textwrap.dedent("""
    import asyncio, json, os, sys, time
    sys.path[:0] = [{providers!r}, {tests!r}]
    import zelmarik_engine as zk
    from _native_http import LoopbackWebSocketServer
    from hostile_peer import HostilePeer
    N = 16
    DEFN = {{"schema_version": 1, "name": "g", "nodes": [{{"name": "ask", "type": "llm_call"}}],
            "edges": [{{"from": "__start__", "to": "ask"}}, {{"from": "ask", "to": "__end__"}}],
            "channels": {{"messages": {{"reducer": "append", "default": []}}}}}}

    def silent(peer, conn, request):
        peer.wait(30)
        return False

    async def threads_while_waiting(provider, arrived):
        engine = zk.GraphEngine.compile(DEFN, zk.NodeContext(provider=provider, model="m"))
        tasks = [asyncio.ensure_future(engine.run_async(
            zk.RunConfig(input={{"messages": [{{"role": "user", "content": "hi"}}]}}))) for _ in range(N)]
        end = time.monotonic() + 60
        while arrived() < N:
            assert time.monotonic() < end, arrived()
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.2)
        count = len(os.listdir("/proc/self/task"))
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        return count

    async def main():
        with HostilePeer(silent, max_connections=N) as peer:
            http = zk.SchemaProvider("openai-responses", api_key="sk-waiting-key", base_url_override=peer.url,
                                     allow_insecure_loopback=True, timeout_seconds=60)
            over_http = await threads_while_waiting(http, lambda: len(peer.requests))
            peer_threads = len(peer._threads)
        ws = LoopbackWebSocketServer()
        ws.messages = [{{"hang": 10}}]
        over_ws = await threads_while_waiting(
            zk.SchemaProvider("openai-responses", api_key="sk-waiting-key", base_url_override=ws.url,
                              allow_insecure_loopback=True, use_websocket=True, timeout_seconds=60),
            lambda: len(ws.received))
        print(json.dumps({{"http": over_http, "ws": over_ws, "peer_threads": peer_threads}}))

    asyncio.run(main())
""")


def test_awaited_websocket_calls_hold_no_more_threads_than_http_ones(run_py):
    proc = run_py(THREADS_CHILD.format(providers=str(TESTS / "providers"), tests=str(TESTS)), timeout=120 * SLOW)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    # Both servers run a thread per connection (16); a thread per waiting
    # WebSocket call would add 16 more.
    assert out["ws"] <= out["http"], out
