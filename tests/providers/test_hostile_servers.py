"""Native providers against hostile model servers on loopback: every answer
bounded in bytes (headers and trailers included) and in time, whichever
transport carries it; streams end at their terminal event; an incomplete
stream is an error naming the provider; connections with unread input are
not reused; token counts cannot defeat a budget. Every peer is bounded in
time and connections; memory is measured in a child process."""

import json
import struct
import threading
import time

import pytest

import zelmarik_engine as zk
from slowness import SLOW

from hostile_peer import (RSS_BOUND_MB, HostilePeer, chunk, endless_error, event, head, run_measured, whole, ws_accept,
                          ws_frame)

KEY = "sk-Hostile7Q2mW9zX4vB8nL3kT"
# A call that a test expects to end on its own (at a limit, an error, its
# terminal event or a cancel) is bounded by ENDS: generous on a loaded
# machine, and below the providers' own time limit here (TIME_LIMIT) and the
# peers' lifetime (30 s), which a call that did not end so would wait out.
TIME_LIMIT = 120
ENDS = 15 * SLOW
# Work on an answer is bounded by the processor time Python's own JSON reader
# takes for the same bytes in the same process (run_measured's reference):
# a busy or slow host stretches both alike. Reading an answer takes at most
# about one and a half times as long (the peer's own work, here, is not counted).
CPU_PER_REFERENCE = 10


def openai(url, **kw):
    kw.setdefault("timeout_seconds", TIME_LIMIT)
    return zk.OpenAIProvider(api_key=KEY, base_url=url, allow_insecure_loopback=True, **kw)


def schema(name, url, **kw):
    kw.setdefault("timeout_seconds", TIME_LIMIT)
    return zk.SchemaProvider(name, api_key=KEY, base_url_override=url, allow_insecure_loopback=True, **kw)


def user():
    return zk.CompletionParams(messages=[zk.ChatMessage(role="user", content="hi")])


def answer(text="ok", usage=None):
    body = {"choices": [{"index": 0, "message": {"role": "assistant", "content": text}, "finish_reason": "stop"}]}
    if usage is not None:
        body["usage"] = usage
    return body


def delta(content=None, index=0, finish=None, tool_calls=None):
    d = {}
    if content is not None:
        d["content"] = content
    if tool_calls is not None:
        d["tool_calls"] = tool_calls
    return {"choices": [{"index": index, "delta": d, "finish_reason": finish}]}


def stream_then(events, after):
    """A script: an event-stream answer (chunked), then `after`: "hang" (keep
    the connection open, say nothing), "end" (finish the body) or "close"."""
    def script(peer, conn, request):
        peer.send(conn, head(content_type="text/event-stream", chunked=True))
        for e in events:
            if not peer.send(conn, chunk(e)):
                return False
        if after == "end":
            peer.send(conn, b"0\r\n\r\n")
            return True
        if after == "hang":
            peer.wait(30)
        return False
    return script


# --- bytes: headers and trailers count --------------------------------------

def endless(line):
    def writer(peer, conn):
        block = line * 256
        while peer.send(conn, block):
            pass
    return writer


HOSTILE_HEADS = {
    # a complete chunked body, then trailer lines without end
    "trailers": lambda peer, conn: (
        peer.send(conn, head(chunked=True) + chunk(json.dumps(answer()).encode()) + b"0\r\n")
        and endless(b"X-Trailer: " + b"t" * 100 + b"\r\n")(peer, conn)),
    # header lines without end
    "headers": lambda peer, conn: (
        peer.send(conn, b"HTTP/1.1 200 OK\r\n") and endless(b"X-Header: " + b"h" * 100 + b"\r\n")(peer, conn)),
    # interim answers without end
    "interim answers": lambda peer, conn: endless(b"HTTP/1.1 100 Continue\r\nX: " + b"c" * 60 + b"\r\n\r\n")(peer, conn),
}


@pytest.mark.parametrize("stream", [False, True], ids=["complete", "complete_stream"])
@pytest.mark.parametrize("kind", list(HOSTILE_HEADS))
def test_endless_headers_and_trailers_stop_at_the_limit(run_py, kind, stream):
    writer = HOSTILE_HEADS[kind]

    def script(peer, conn, request):
        writer(peer, conn)
        return False

    with HostilePeer(script, lifetime=40) as peer:
        call = "p.complete_stream(params, lambda s: None)" if stream else "p.complete(params)"
        out = run_measured(run_py, """
p = zk.OpenAIProvider(api_key=%r, base_url=%r, allow_insecure_loopback=True, timeout_seconds=30)
params = zk.CompletionParams(messages=[zk.ChatMessage(role="user", content="hi")])
%s
""" % (KEY, peer.url, call))
    assert out["error"] is not None
    assert peer.host in out["error"]
    assert "exceed" in out["error"] and "262144" in out["error"] or "max_stream_response_bytes" in out["error"]
    assert KEY not in out["error"]
    assert out["seconds"] < 10
    assert out["rss_mb"] < RSS_BOUND_MB


# --- time: the terminal event ends the call ---------------------------------

CLAUDE_STREAM = [
    event({"type": "message_start", "message": {"usage": {"input_tokens": 3}}}, "message_start"),
    event({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "hi"}},
          "content_block_delta"),
    event({"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 2}},
          "message_delta"),
    event({"type": "message_stop"}, "message_stop"),
]
RESPONSES_STREAM = [
    event({"type": "response.output_text.delta", "output_index": 0, "delta": "hi"}, "response.output_text.delta"),
    event({"type": "response.completed", "response": {"status": "completed", "output": [
        {"type": "message", "content": [{"type": "output_text", "text": "hi"}]}]}}, "response.completed"),
]
OPENAI_STREAM = [event(delta("hi")), event(delta(finish="stop")), event("[DONE]")]
TERMINAL = {"openai": OPENAI_STREAM, "claude": CLAUDE_STREAM, "openai-responses": RESPONSES_STREAM}


@pytest.mark.parametrize("after", ["hang", "garbage"])
@pytest.mark.parametrize("name", list(TERMINAL))
def test_a_stream_ends_at_its_terminal_event(name, after):
    events = TERMINAL[name] + ([b"data: not json at all\n\n"] if after == "garbage" else [])
    with HostilePeer(stream_then(events, "hang")) as peer:
        started = time.monotonic()
        c = schema(name, peer.url).complete_stream(user(), lambda s: None)
        assert time.monotonic() - started < ENDS
    assert c.message.content == "hi"


def test_a_complete_stream_that_ends_on_its_own_keeps_the_connection():
    with HostilePeer(stream_then(OPENAI_STREAM, "end")) as peer:
        p = openai(peer.url)
        for _ in range(3):
            assert p.complete_stream(user(), lambda s: None).message.content == "hi"
        assert peer.connections == 1


BOM = b"\xef\xbb\xbf"


def paced(pieces):
    """An event-stream answer sent as chunks with a pause between, then ended."""
    def script(peer, conn, request):
        peer.send(conn, head(content_type="text/event-stream", chunked=True))
        for piece in pieces:
            if not peer.send(conn, chunk(piece)):
                return False
            peer.wait(0.05)
        peer.send(conn, b"0\r\n\r\n")
        return False
    return script


HELLO_STREAM = {
    "openai": [event(delta("Hel")), event(delta("lo, world")), event(delta(finish="stop")), event("[DONE]")],
    # the first event named by its event line alone (its data has no "type")
    "claude": [event({"message": {"usage": {"input_tokens": 3}}}, "message_start"),
               event({"type": "content_block_delta", "index": 0,
                      "delta": {"type": "text_delta", "text": "Hello, world"}}, "content_block_delta")]
              + CLAUDE_STREAM[2:],
}


@pytest.mark.asan
@pytest.mark.parametrize("split", ["one piece", "BOM alone", "byte by byte"])
@pytest.mark.parametrize("name", list(HELLO_STREAM))
def test_a_leading_byte_order_mark_is_skipped(name, split):
    # OpenAI's first event was read as an unknown field ("lo, world"), the
    # claude schema lost its first event line (and the prompt's tokens).
    events = HELLO_STREAM[name]
    first = events[0]
    lead = {"one piece": [BOM + first], "BOM alone": [BOM, first],
            "byte by byte": [BOM[:1], BOM[1:2], BOM[2:] + first[:2], first[2:]]}[split]
    with HostilePeer(paced(lead + events[1:])) as peer:
        c = schema(name, peer.url).complete_stream(user(), lambda s: None)
    assert c.message.content == "Hello, world"
    assert c.usage.prompt_tokens == (3 if name == "claude" else 0)


CUT_ARGS = [event(delta(tool_calls=[{"index": 0, "id": "c1", "function": {"name": "f", "arguments": '{"a": '}}]))]


@pytest.mark.parametrize("events, text", [
    ([event(delta("half an ans"))], "ended before the answer was complete"),
    (CLAUDE_STREAM[:3], None),  # a stop reason is enough
    (CLAUDE_STREAM[:2], "ended before the answer was complete"),
    (CUT_ARGS + [event(delta(finish="tool_calls")), event("[DONE]")], r'tool call "f" .* are not valid JSON'),
    (CUT_ARGS, "ended before the answer was complete"),
], ids=["no stop reason", "stop reason, no terminal event", "claude without stop", "cut arguments",
        "cut arguments, no end"])
def test_an_incomplete_stream_is_an_error_naming_the_provider(events, text):
    name = "claude" if events[0].startswith(b"event: message_start") else "openai"
    with HostilePeer(stream_then(events, "end")) as peer:
        p = schema(name, peer.url)
        if text is None:
            assert p.complete_stream(user(), lambda s: None).message.content == "hi"
            return
        with pytest.raises(RuntimeError, match=r"^SchemaProvider\(%s\): .*%s" % (name, text)) as e:
            p.complete_stream(user(), lambda s: None)
        assert peer.host in str(e.value)


DEEP_ARGUMENTS = "[" * 100_000 + "]" * 100_000


def tool_call_answer(arguments):
    return {"choices": [{"index": 0, "finish_reason": "tool_calls", "message": {
        "role": "assistant", "content": None,
        "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "f", "arguments": arguments}}]}}]}


# Valid JSON of one value past the reader's bound.
MANY_ARGUMENTS = "[" + ",".join(["0"] * 2**21) + "]"


@pytest.mark.asan
@pytest.mark.parametrize("stream", [False, True], ids=["complete", "complete_stream"])
@pytest.mark.parametrize("arguments, refusal", [
    # A whole answer's arguments were read later without a bound (the tool
    # dispatch, the next turn's request): the process died.
    (DEEP_ARGUMENTS, "nest deeper than 512 levels"),
    # A streamed answer called them "not valid JSON (the stream ended inside
    # them?)"; a whole answer handed them on.
    (MANY_ARGUMENTS, "hold more than 2097152 values"),
], ids=["deep", "many values"])
def test_unbounded_tool_call_arguments_are_refused_in_every_answer(stream, arguments, refusal):
    body = json.dumps(tool_call_answer(arguments)).encode()
    pieces = [arguments[i:i + 10_000] for i in range(0, len(arguments), 10_000)]
    events = [event(delta(tool_calls=[{"index": 0, "id": "c1", "function": {"name": "f", "arguments": piece}}]))
              for piece in pieces] + [event(delta(finish="tool_calls")), event("[DONE]")]
    script = stream_then(events, "end") if stream else (lambda peer, conn, r: peer.send(conn, whole(body)) and True)
    with HostilePeer(script) as peer:
        p = openai(peer.url)
        started = time.monotonic()
        with pytest.raises(RuntimeError, match=r'tool call "f" from \S+ %s$' % refusal):
            p.complete_stream(user(), lambda s: None) if stream else p.complete(user())
        assert time.monotonic() - started < ENDS


def test_whole_answer_arguments_that_are_not_json_are_left_to_the_tool():
    body = json.dumps(tool_call_answer("{not json")).encode()
    with HostilePeer(lambda peer, conn, r: peer.send(conn, whole(body)) and True) as peer:
        c = openai(peer.url).complete(user())
    assert c.message.tool_calls[0].arguments == "{not json"


@pytest.mark.asan
@pytest.mark.parametrize("name", ["claude", "gemini"])
def test_deep_arguments_in_the_conversation_are_sent_as_text(name):
    # Schemas that send a call's arguments as JSON read them from the
    # assistant's message: deep ones go as the text they are.
    seen = []

    def script(peer, conn, request):
        seen.append(request)
        return peer.send(conn, whole(b'{"error": {"message": "no"}}', status=400)) and True

    messages = [zk.ChatMessage(role="user", content="hi"),
                zk.ChatMessage(role="assistant", content="",
                               tool_calls=[zk.ToolCall(id="c1", name="f", arguments=DEEP_ARGUMENTS)]),
                zk.ChatMessage(role="tool", content="done", tool_call_id="c1", tool_name="f")]
    with HostilePeer(script) as peer:
        with pytest.raises(RuntimeError, match="HTTP 400"):
            schema(name, peer.url).complete(zk.CompletionParams(messages=messages))
    assert seen


def test_only_the_first_choice_is_read():
    events = [event(delta("A", index=0)), event(delta("x", index=1)), event(delta("B", index=0)),
              event({"choices": [{"index": 1, "delta": {"content": "y"}}, {"index": 0, "delta": {"content": "C"}}]}),
              event(delta(index=1, finish="length")), event(delta(index=0, finish="stop")), event("[DONE]")]
    seen = []
    with HostilePeer(stream_then(events, "end")) as peer:
        c = openai(peer.url).complete_stream(user(), seen.append)
    assert (c.message.content, seen, c.stop_reason) == ("ABC", ["A", "B", "C"], "stop")


def test_many_tool_call_deltas_are_matched_in_linear_time():
    # As many calls as an answer may ask for, each in many pieces.
    n, pieces = 1024, 80
    events = [event(delta(tool_calls=[{"index": i, "id": "c%d" % i, "function": {"name": "f", "arguments": ""}}]))
              for i in range(n)]
    events += [event(delta(tool_calls=[{"index": i, "function": {"arguments": " "}}]))
               for _ in range(pieces) for i in range(n)]
    events += [event(delta(tool_calls=[{"index": i, "function": {"arguments": "{}"}}])) for i in range(n)]
    events += [event(delta(finish="tool_calls")), event("[DONE]")]
    body = b"".join(events)
    with HostilePeer(stream_then([body], "end")) as peer:
        c = openai(peer.url, timeout_seconds=20, max_stream_response_bytes=64 << 20).complete_stream(
            user(), lambda s: None)
    assert len(c.message.tool_calls) == n
    assert c.message.tool_calls[-1].arguments == " " * pieces + "{}"


@pytest.mark.asan
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
def test_an_endless_error_answer_is_read_no_further_than_what_is_kept(stream):
    # It was read to the deadline, and the call failed as a timeout.
    with HostilePeer(endless_error) as peer:
        p = openai(peer.url)
        started = time.monotonic()
        with pytest.raises(RuntimeError, match="^OpenAIProvider: HTTP 500 from %s: eee" % peer.host):
            p.complete_stream(user(), lambda s: None) if stream else p.complete(user())
        assert time.monotonic() - started < ENDS  # not read to the time limit


# --- connections: unread input is never an answer ---------------------------

def test_bytes_pushed_on_an_idle_connection_never_answer_the_next_call():
    def script(peer, conn, request):
        n = len(peer.requests)
        peer.send(conn, whole(answer("answer %d" % n)))
        if n == 1:
            peer.wait(0.2)
            peer.send(conn, whole(answer("pushed")))  # nobody asked
        return True

    with HostilePeer(script) as peer:
        p = openai(peer.url)
        assert p.complete(user()).message.content == "answer 1"
        time.sleep(0.5)
        assert p.complete(user()).message.content == "answer 2"
        assert p.complete(user()).message.content == "answer 3"


@pytest.mark.parametrize("stream", [False, True], ids=["complete", "complete_stream"])
@pytest.mark.parametrize("status", [429, 503])
def test_a_retry_never_goes_out_on_the_refusing_connection(status, stream):
    # Every other request is refused ("Retry-After: 0", no "Connection:
    # close") and its connection closed a moment later. The retries went out
    # on that connection, before its close was seen, and failed as "dropped
    # after the request was sent" without using their retries.
    def script(peer, conn, request):
        if len(peer.requests) % 2:
            peer.send(conn, whole({"error": {"message": "slow down"}}, status=status, headers=[("Retry-After", "0")]))
            peer.wait(0.1)
            return False
        if stream:
            body = b"".join(OPENAI_STREAM)
            return peer.send(conn, head(content_type="text/event-stream", length=len(body)) + body)
        return peer.send(conn, whole(answer("hi")))

    with HostilePeer(script, max_connections=64) as peer:
        p = zk.RateLimitedProvider(openai(peer.url), max_retries=3, default_wait_seconds=0)
        started = time.monotonic()
        for _ in range(8):
            c = p.complete_stream(user(), lambda s: None) if stream else p.complete(user())
            assert c.message.content == "hi"
        assert time.monotonic() - started < ENDS
        assert len(peer.requests) == 16


# --- token counts ------------------------------------------------------------

INT64_MAX = 2**63 - 1


@pytest.mark.parametrize("usage, counts", [
    ({"prompt_tokens": INT64_MAX, "completion_tokens": INT64_MAX}, (2**31 - 1,) * 3),
    # A total that is no count gives way to the sum of the parts: it never
    # lowers what a budget sees.
    ({"prompt_tokens": -5, "completion_tokens": 3, "total_tokens": -1000000}, (0, 3, 3)),
    ({"prompt_tokens": 10, "completion_tokens": 10, "total_tokens": -1000000}, (10, 10, 20)),
    ({"prompt_tokens": 10, "completion_tokens": 10, "total_tokens": 7.5}, (10, 10, 20)),
    ({"prompt_tokens": 10, "completion_tokens": 10, "total_tokens": "many"}, (10, 10, 20)),
    ({"prompt_tokens": 2.5, "completion_tokens": 3}, (0, 3, 3)),
], ids=["sum saturates", "negative", "negative total", "fractional total", "text total", "fraction"])
def test_token_counts_are_held_to_sense(usage, counts):
    with HostilePeer(lambda peer, conn, r: peer.send(conn, whole(answer(usage=usage))) and True) as peer:
        u = openai(peer.url).complete(user()).usage
    assert (u.prompt_tokens, u.completion_tokens, u.total_tokens) == counts


def test_a_server_cannot_defeat_the_token_budget():
    totals = iter([10, -1000000, 5])

    def script(peer, conn, request):
        t = next(totals, 5)
        peer.send(conn, whole(answer(usage={"prompt_tokens": t, "completion_tokens": 0, "total_tokens": t})))
        return True

    names = ["a", "b", "c", "d"]
    graph = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
             "nodes": [{"name": n, "type": "llm_call"} for n in names],
             "edges": [{"from": "__start__", "to": "a"}] + [{"from": x, "to": y} for x, y in zip(names, names[1:])]}
    with HostilePeer(script) as peer:
        engine = zk.GraphEngine.compile(graph, zk.NodeContext(provider=openai(peer.url)))
        cfg = zk.RunConfig(input={"messages": [{"role": "user", "content": "x"}]})
        cfg.model_token_budget = 12
        with pytest.raises(RuntimeError, match="model token budget of 12 tokens is used up") as e:
            engine.run(cfg)
    assert e.value.node_name == "d"  # 10 + 0 + 5 used: the negative count took nothing off


# --- WebSocket ---------------------------------------------------------------

def ws_script(frames, hang=True, read=True):
    """Accepts the upgrade, reads the request frame, then sends `frames`: bytes,
    or a callable(peer, conn) that writes on its own."""
    def script(peer, conn, request):
        peer.send(conn, ws_accept(request))
        if read:
            try:
                conn.recv(65536)
            except OSError:
                pass
        for f in frames:
            if callable(f):
                f(peer, conn)
            elif not peer.send(conn, f):
                return False
        if hang:
            peer.wait(30)
        return False
    return script


def ws_provider(url, **kw):
    return schema("openai-responses", url, use_websocket=True, **kw)


def text_delta(s):
    return ws_frame(1, json.dumps({"type": "response.output_text.delta", "output_index": 0, "delta": s}).encode())


def forever(frame, pause=0.0):
    def writer(peer, conn):
        block = frame * max(1, 4096 // len(frame))
        while peer.send(conn, block):
            if pause:
                peer.wait(pause)
    return writer


@pytest.mark.parametrize("frames, kw, text, within", [
    ([forever(text_delta("x" * 100))], {"max_stream_response_bytes": 1 << 20},
     "exceeds max_stream_response_bytes", ENDS),
    ([ws_frame(1, b"", fin=False), forever(ws_frame(0, b"", fin=False), 0.001)], {"timeout_seconds": 2},
     "timed out after 2 s", ENDS),
    ([forever(text_delta("x"), 0.001)], {"timeout_seconds": 2, "max_stream_response_bytes": 1 << 30},
     "timed out after 2 s", ENDS),
    ([ws_frame(1, b"{", declared=2**62)], {}, r"frame exceeds ws_max_frame_payload_bytes", ENDS),
    ([ws_frame(1, b"", declared=2**62)], {}, r"frame exceeds ws_max_frame_payload_bytes", ENDS),
    ([ws_frame(9, b"")], {}, None, None),
], ids=["deltas past the response cap", "empty continuation frames", "steady deltas", "2^62 frame with payload",
        "2^62 frame header alone", "a ping"])
def test_websocket_answers_are_bounded(frames, kw, text, within):
    done = [text_delta("hi"), ws_frame(1, json.dumps({"type": "response.completed", "response": {
        "status": "completed", "output": [{"type": "message", "content": [{"type": "output_text", "text": "hi"}]}]}}
    ).encode())]
    with HostilePeer(ws_script(frames + done)) as peer:
        started = time.monotonic()
        if text is None:
            assert ws_provider(peer.url, **kw).complete(user()).message.content == "hi"
            return
        with pytest.raises(RuntimeError, match=text) as e:
            ws_provider(peer.url, **kw).complete(user())
        assert time.monotonic() - started < within
    assert KEY not in str(e.value)


@pytest.mark.parametrize("frames, violation", [
    ([ws_frame(3, b"")], "a frame has the reserved opcode 0x03"),
    ([ws_frame(0xB, b"")], "a frame has the reserved opcode 0x0B"),
    ([ws_frame(0x40 | 1, b"{}")], "a frame sets reserved bits (0x40) no extension was agreed for"),
    ([ws_frame(0x10 | 9, b"")], "a frame sets reserved bits (0x10) no extension was agreed for"),
    ([bytes([0x81, 0x82, 1, 2, 3, 4]) + b"zx"], "a frame is masked (a server's frames never are)"),
    ([ws_frame(0, b"x")], "a continuation frame has no message to continue"),
    ([ws_frame(1, b"{", fin=False), ws_frame(1, b"}")], "a new data frame arrived inside a fragmented message"),
    ([ws_frame(9, b"", fin=False)], "a control frame is fragmented"),
    ([ws_frame(9, b"p" * 126)], "a control frame is longer than 125 bytes"),
    ([ws_frame(8, b"\x03")], "a close frame has a one-byte payload"),
    ([ws_frame(8, struct.pack(">H", 1005))], "a close frame has the invalid status code 1005"),
    ([ws_frame(8, struct.pack(">H", 999) + b"why")], "a close frame has the invalid status code 999"),
    ([ws_frame(8, struct.pack(">H", 2000))], "a close frame has the invalid status code 2000"),
    ([ws_frame(8, struct.pack(">H", 5000))], "a close frame has the invalid status code 5000"),
    ([ws_frame(8, struct.pack(">H", 1011))], None),  # a valid close: the answer is merely cut short
])
def test_websocket_protocol_violations_are_named(frames, violation):
    # Every violation read "closed the WebSocket before the answer was complete".
    with HostilePeer(ws_script([text_delta("h")] + frames, hang=True)) as peer:
        started = time.monotonic()
        with pytest.raises(RuntimeError) as e:
            ws_provider(peer.url).complete(user())
        assert time.monotonic() - started < ENDS
    text = str(e.value)
    if violation is None:
        assert text.endswith("closed the WebSocket before the answer was complete (close code 1011: internal error)"), \
            text
        return
    assert text == "SchemaProvider(openai-responses): %s broke the WebSocket protocol: %s" % (peer.host, violation)


@pytest.mark.parametrize("frames, said", [
    ([ws_frame(8, struct.pack(">H", 1009))], " (close code 1009: a message too big for the server)"),
    ([ws_frame(8, struct.pack(">H", 1009) + b"too big")], " (close code 1009: a message too big for the server)"),
    ([ws_frame(8, struct.pack(">H", 4000))], " (close code 4000)"),
    ([ws_frame(8, b"")], ""),
])
def test_the_servers_close_is_named_with_its_code(frames, said):
    # A server's 1009 read as this client's own limit ("WebSocket message
    # exceeds ws_max_message_payload_bytes (16777216)") though nothing came.
    with HostilePeer(ws_script([text_delta("h")] + frames, hang=True)) as peer:
        with pytest.raises(RuntimeError) as e:
            ws_provider(peer.url, timeout_seconds=10).complete(user())
    assert str(e.value) == ("SchemaProvider(openai-responses): %s closed the WebSocket before the answer was complete%s"
                            % (peer.host, said))


def test_websocket_handshake_limit_names_the_provider_once():
    def script(peer, conn, request):
        peer.send(conn, b"HTTP/1.1 101 Switching Protocols\r\n" + b"X-Pad: " + b"p" * 100000)
        peer.wait(5)
        return False

    with HostilePeer(script) as peer:
        with pytest.raises(RuntimeError) as e:
            ws_provider(peer.url, ws_max_handshake_bytes=4096).complete(user())
    assert str(e.value) == "SchemaProvider(openai-responses): WebSocket handshake exceeds ws_max_handshake_bytes (4096)"


@pytest.mark.parametrize("read", [True, False], ids=["server reads", "server never reads"])
def test_a_ping_flood_is_bounded_in_memory_and_time(run_py, read):
    with HostilePeer(ws_script([forever(ws_frame(9, b"p" * 125))], read=read), lifetime=40) as peer:
        out = run_measured(run_py, """
p = zk.SchemaProvider("openai-responses", api_key=%r, base_url_override=%r, allow_insecure_loopback=True,
                      use_websocket=True, timeout_seconds=3)
p.complete(zk.CompletionParams(messages=[zk.ChatMessage(role="user", content="hi")]))
""" % (KEY, peer.url))
    assert out["error"] is not None and out["error"].startswith("RuntimeError: ")
    assert peer.host in out["error"] or "SchemaProvider(openai-responses)" in out["error"]
    assert out["seconds"] < 30  # its 3 s limit ended it, not the peer's 40 s lifetime
    assert out["rss_mb"] < RSS_BOUND_MB


@pytest.mark.asan
@pytest.mark.tsan
@pytest.mark.parametrize("scheme", ["https", "http"])
def test_a_runs_cancel_ends_a_websocket_call_that_never_connects(scheme):
    # Over TLS the connection was made by one blocking libcurl call: the
    # cancel waited for the call's whole time limit.
    def mute(peer, conn, request):
        peer.wait(30)
        return False

    graph = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
             "nodes": [{"name": "llm", "type": "llm_call"}],
             "edges": [{"from": "__start__", "to": "llm"}, {"from": "llm", "to": "__end__"}]}
    with HostilePeer(mute) as peer:
        provider = ws_provider(peer.url.replace("http:", scheme + ":"))
        engine = zk.GraphEngine.compile(graph, zk.NodeContext(provider=provider, model="m"))
        token = zk.CancelToken()
        cfg = zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]})
        cfg.cancel_token = token
        threading.Timer(0.5, token.cancel).start()
        started = time.monotonic()
        with pytest.raises(Exception, match="(?i)cancel"):
            engine.run(cfg)
        assert time.monotonic() - started < ENDS  # not the time limit, nor the peer's lifetime


def fragmented(payload, size):
    """One text message of `payload` (a multiple of `size` bytes, size < 126)
    in fragments of `size` bytes."""
    n, step = len(payload) // size, 2 + size
    out = bytearray(step * n)
    out[0::step] = b"\x00" * n
    out[1::step] = bytes([size]) * n
    for k in range(size):
        out[2 + k::step] = payload[k::size]
    out[0] = 0x01
    out[step * (n - 1)] |= 0x80
    return bytes(out)


@pytest.mark.parametrize("size", [1, 3, 100], ids=["1-byte fragments", "3-byte fragments", "100-byte fragments"])
def test_a_message_of_tiny_fragments_costs_its_bytes(run_py, size):
    # 5.5M one-byte fragments once cost 582 MB and 6.7 s: each was kept apart
    # until the message ended.
    def delta(text):
        return json.dumps({"type": "response.output_text.delta", "output_index": 0, "delta": text}).encode()
    text = "x" * (16_400_000 // (2 + size) * size - 80)
    text += "x" * (-len(delta(text)) % size)
    message = delta(text)
    done = ws_frame(1, json.dumps({"type": "response.completed", "response": {"status": "completed"}}).encode())
    with HostilePeer(ws_script([fragmented(message, size), done]), lifetime=40) as peer:
        out = run_measured(run_py, """
p = zk.SchemaProvider("openai-responses", api_key=%r, base_url_override=%r, allow_insecure_loopback=True,
                      use_websocket=True, timeout_seconds=20)
assert len(p.complete(zk.CompletionParams(messages=[zk.ChatMessage(role="user", content="hi")])).message.content) == %d
""" % (KEY, peer.url, len(text)), reference=message)
    assert out["error"] is None, out
    # The interpreter and module, the message joined, its text and the
    # completion's copies: a few times the message, never a block per fragment.
    assert out["rss_mb"] < RSS_BOUND_MB, out
    # Python reads the joined message (one string) far quicker than the
    # frames can be: 6 to 35 times, 1-byte fragments the most; a block per
    # fragment made it over 500 times.
    assert out["cpu"] < 150 * SLOW * out["ref"], out


# --- values: an answer holds at most 2**21 -----------------------------------

def many(item, n):
    return b"[" + b",".join([item] * n) + b"]"


# Each answer is made only when its case runs (they take a second to build).
BIG_ANSWERS = {
    # 16 MiB of `[]` took 430 MB before the reader bounded an answer's values.
    "16 MiB of []": (lambda: many(b"[]", (16 * 2**20 - 4096) // 3), False),
    "16 MiB of 0": (lambda: many(b"0", (16 * 2**20 - 4096) // 2), False),
    "the most values taken": (lambda: many(b"{}", 2**21 - 16), True),
}


@pytest.mark.parametrize("case", list(BIG_ANSWERS))
def test_an_answer_of_many_values_is_bounded_in_memory(run_py, case):
    extra, taken = BIG_ANSWERS[case]
    extra = extra()
    body = json.dumps(answer("done"))[:-1].encode() + b',"extra":' + extra + b"}"

    def script(peer, conn, request):
        return peer.send(conn, whole(body)) and False

    with HostilePeer(script, lifetime=40) as peer:
        out = run_measured(run_py, """
p = zk.OpenAIProvider(api_key=%r, base_url=%r, allow_insecure_loopback=True, timeout_seconds=30)
print(p.complete(zk.CompletionParams(messages=[zk.ChatMessage(role="user", content="hi")])).message.content)
""" % (KEY, peer.url), reference=body)
    if taken:
        assert out["error"] is None, out
    else:
        assert out["error"] == ("RuntimeError: OpenAIProvider: the response from %s holds more than 2097152 values"
                                % peer.host), out
    # The interpreter (about 30 MB), the 16 MiB text and at most 2**21
    # values of some 50 bytes each.
    assert out["rss_mb"] < 256, out
    assert out["cpu"] < CPU_PER_REFERENCE * SLOW * out["ref"], out


# --- tool calls: an answer asks for at most 1024 -----------------------------

def numbered_call(i):
    return {"id": "c%d" % i, "type": "function", "function": {"name": "f", "arguments": "{}"}}


def calls_answer(n):
    return {"choices": [{"index": 0, "message": {"role": "assistant", "tool_calls": [numbered_call(i) for i in range(n)]},
                         "finish_reason": "tool_calls"}]}


def calls_stream(n):
    return [event(delta(tool_calls=[dict(numbered_call(i), index=i)])) for i in range(n)] + \
        [event(delta(finish="tool_calls")), event("[DONE]")]


@pytest.mark.parametrize("stream", [False, True], ids=["complete", "complete_stream"])
@pytest.mark.parametrize("n", [1024, 1025])
def test_an_answer_asks_for_at_most_1024_tool_calls(stream, n):
    if stream:
        script = stream_then([b"".join(calls_stream(n))], "end")
    else:
        def script(peer, conn, request):
            return peer.send(conn, whole(json.dumps(calls_answer(n)).encode())) and False
    with HostilePeer(script) as peer:
        p = openai(peer.url)
        call = (lambda: p.complete_stream(user(), lambda s: None)) if stream else (lambda: p.complete(user()))
        if n == 1024:
            assert len(call().message.tool_calls) == 1024
            return
        with pytest.raises(RuntimeError) as e:
            call()
    assert str(e.value) == "OpenAIProvider: the response from %s asks for more than 1024 tool calls" % peer.host


@pytest.mark.parametrize("stream", [False, True], ids=["complete", "complete_stream"])
def test_a_16_mib_answer_of_tool_calls_is_refused_within_bounded_memory(run_py, stream):
    # 16 MiB of tool calls came back as 381,291 calls at 366 MB, and a run
    # executed every one of them.
    n = 16 * 2**20 // len(json.dumps(numbered_call(99999)))
    if stream:
        script = stream_then([b"".join(calls_stream(n))], "end")
    else:
        def script(peer, conn, request):
            return peer.send(conn, whole(json.dumps(calls_answer(n)).encode())) and False
    with HostilePeer(script, lifetime=40) as peer:
        call = "p.complete_stream(params, lambda s: None)" if stream else "p.complete(params)"
        out = run_measured(run_py, """
p = zk.OpenAIProvider(api_key=%r, base_url=%r, allow_insecure_loopback=True, timeout_seconds=30,
                      max_stream_response_bytes=64 << 20)
params = zk.CompletionParams(messages=[zk.ChatMessage(role="user", content="hi")])
%s
""" % (KEY, peer.url, call), reference=json.dumps(calls_answer(n)).encode())
    assert out["error"] == ("RuntimeError: OpenAIProvider: the response from %s asks for more than 1024 tool calls"
                            % peer.host), out
    # The answer read whole and parsed (as bounded by its values), never a
    # record per call.
    assert out["rss_mb"] < 320, out
    # A small multiple of the processor time Python's JSON reader takes for
    # the same calls, in the same process: never work per call per call.
    assert out["cpu"] < CPU_PER_REFERENCE * SLOW * out["ref"], out
