"""MCP and A2A clients against hostile peers on loopback: secrets never show,
not even in part; answers are bounded in bytes (headers and trailers
included) and read in time linear in their size; a call's deadline covers
reading, parsing, paging and answering the server's own requests; unread
input never answers a later call; a stdio server that stops reading holds
up no Python thread, and a cancel ends the call at once. Every peer is
bounded in time and connections; memory is measured in a child process."""

import json
import os
import sys
import textwrap
import time

import pytest

import zelmarik_engine as zk
from slowness import SLOW
from hostile_peer import (RSS_BOUND_MB, HostilePeer, chunk, endless_error, event, head, jsonrpc_result, run_measured,
                          whole)

INIT = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}}, "serverInfo": {"name": "h", "version": "1"}}


def mcp_script(handler):
    """An MCP server over HTTP whose answers to requests other than
    initialize come from handler(peer, conn, request, msg)."""
    def script(peer, conn, request):
        msg = request.json()
        if not isinstance(msg, dict) or "method" not in msg or "id" not in msg:
            return peer.send(conn, whole(b"", status=202))
        if msg["method"] == "initialize":
            return peer.send(conn, whole(jsonrpc_result(request, INIT)))
        return handler(peer, conn, request, msg)
    return script


def config(timeout=5.0, headers=()):
    c = zk.mcp.MCPClientConfig()
    c.request_timeout = float(timeout)
    c.headers = list(headers)
    return c


# --- secrets: masked before any cut -------------------------------------------

TOKEN = "tok-Q7zW4mT9pL2vX8nR5kJ3hB6yC1dF"  # 32 characters, none of them the filler's


def error_body(request, text):
    return {"jsonrpc": "2.0", "id": request.json()["id"], "error": {"code": -32000, "message": text}}


CARRIERS = {
    "json body": lambda peer, conn, r, text: peer.send(conn, whole(error_body(r, text))),
    "HTTP 500": lambda peer, conn, r, text: peer.send(conn, whole(error_body(r, text), status=500)),
    "event stream": lambda peer, conn, r, text: peer.send(
        conn, head(content_type="text/event-stream", length=None) + event(error_body(r, text))) and peer.wait(0.2),
}


@pytest.mark.parametrize("quoted", ["Bearer " + TOKEN, TOKEN])
@pytest.mark.parametrize("filler", [250, 275, 285, 290, 296, 299])
@pytest.mark.parametrize("carrier", list(CARRIERS))
def test_no_piece_of_a_configured_header_value_shows(carrier, filler, quoted):
    text = "=" * filler + quoted + " and more words after it " * 4
    send = CARRIERS[carrier]
    with HostilePeer(mcp_script(lambda peer, conn, r, msg: send(peer, conn, r, text) and False)) as peer:
        c = zk.mcp.MCPClient(peer.url, config(headers=[("Authorization", "Bearer " + TOKEN)]))
        with pytest.raises(zk.mcp.MCPError) as e:
            c.call_tool("t", {})
    message = str(e.value)
    assert message.startswith("MCP tools/call failed: ")
    pieces = {TOKEN[i:i + 3] for i in range(len(TOKEN) - 2)} | {"Bea", "ear", "rer"}
    assert not [p for p in pieces if p in message], message


# --- bytes: headers and trailers count ------------------------------------------

def endless(kind):
    """After a complete chunked body, trailer lines without end; or header
    lines without end."""
    def send(peer, conn, body):
        if kind == "trailers":
            peer.send(conn, head(chunked=True) + chunk(json.dumps(body).encode()) + b"0\r\n")
        else:
            peer.send(conn, b"HTTP/1.1 200 OK\r\n")
        block = (b"X-Endless: " + b"t" * 100 + b"\r\n") * 256
        while peer.send(conn, block):
            pass
        return False
    return send


TOOL_RESULT = {"content": [{"type": "text", "text": "ok"}]}
# A call that a test expects to end at its short deadline, at an error or on
# a cancel is bounded by ENDS: generous on a loaded machine, and below what
# a call that did not end so would wait out (the peers' lifetime of 30 s, a
# stdio call's 30 s, the long TIME_LIMIT given where an error must come
# before the time limit).
ENDS = 15
TIME_LIMIT = 120
TASK = {"id": "t1", "contextId": "c1", "kind": "task", "status": {"state": "completed"}}


@pytest.mark.parametrize("kind", ["trailers", "headers"])
@pytest.mark.parametrize("client", ["mcp", "a2a"])
def test_endless_headers_and_trailers_stop_at_the_limit(run_py, client, kind):
    endless_trailers = endless(kind)
    if client == "mcp":
        script = mcp_script(lambda peer, conn, r, msg: endless_trailers(peer, conn, jsonrpc_result(r, TOOL_RESULT)))
        body = "zk.mcp.MCPClient(%r, cfg).call_tool('t', {})"
        setup = "cfg = zk.mcp.MCPClientConfig(); cfg.request_timeout = 30.0\n"
    else:
        def script(peer, conn, r):
            return endless_trailers(peer, conn, jsonrpc_result(r, TASK))
        body = "c = zk.a2a.A2AClient(%r); c.set_timeout(30); c.get_task('t1')"
        setup = ""
    with HostilePeer(script, lifetime=40) as peer:
        out = run_measured(run_py, setup + body % peer.url)
    assert out["error"] is not None
    # The head's own limit is named, not the answer's.
    assert "the headers and trailers of the response from %s exceed 262144 bytes" % peer.host in out["error"], out
    assert out["seconds"] < 10
    assert out["rss_mb"] < RSS_BOUND_MB


# --- time: linear parsing, one deadline ----------------------------------------

def test_large_mcp_answers_parse_in_linear_time():
    def tools(n):
        return [{"name": "t%d" % i, "inputSchema": {"type": "object"}} for i in range(n)]
    pages = {None: tools(10000), "big": tools(200000)}
    empties = {"content": [{}] * 1000000}

    def handler(peer, conn, r, msg):
        cursor = (msg.get("params") or {}).get("cursor")
        result = {"tools": pages[cursor]} if msg["method"] == "tools/list" else empties
        return peer.send(conn, whole(jsonrpc_result(r, result)))

    with HostilePeer(mcp_script(handler)) as peer:
        c = zk.mcp.MCPClient(peer.url, config(timeout=20))
        assert len(c.list_tools().tools) == 10000
        # A page of more tools is refused before its records are made (a
        # page of 450k tools once took 450 MB).
        with pytest.raises(zk.mcp.MCPError, match="^MCP server lists more than 10000 tools$"):
            c.list_tools("big")
        assert len(c.call_tool("t", {})["content"]) == 1000000


def test_a_large_a2a_task_parses_in_linear_time():
    history = [{"kind": "message", "messageId": "m%d" % i, "role": "agent", "parts": [{"kind": "text", "text": "x"}]}
               for i in range(150000)]
    task = dict(TASK, history=history)
    with HostilePeer(lambda peer, conn, r: peer.send(conn, whole(jsonrpc_result(r, task))) and False) as peer:
        c = zk.a2a.A2AClient(peer.url)
        c.set_timeout(20)
        assert len(c.get_task("t1").history) == 150000


def dribble(body, pause):
    def send(peer, conn, r):
        data = json.dumps(jsonrpc_result(r, body)).encode()
        peer.send(conn, head(length=len(data)))
        for i in range(0, len(data), 64):
            if not peer.send(conn, data[i:i + 64]):
                return False
            peer.wait(pause)
        return False
    return send


@pytest.mark.parametrize("client", ["mcp", "a2a"])
def test_a_slow_steady_answer_ends_at_the_deadline(client):
    body = TOOL_RESULT if client == "mcp" else TASK
    script = dribble(dict(body, pad="p" * 4000), 0.05)
    with HostilePeer(mcp_script(lambda peer, conn, r, msg: script(peer, conn, r)) if client == "mcp" else script) as peer:
        started = time.monotonic()
        if client == "mcp":
            with pytest.raises(zk.mcp.MCPError, match=r"request to %s timed out after 1 s" % peer.host):
                zk.mcp.MCPClient(peer.url, config(timeout=1)).call_tool("t", {})
        else:
            c = zk.a2a.A2AClient(peer.url)
            c.set_timeout(1)
            with pytest.raises(RuntimeError, match=r"A2A tasks/get failed: request to %s timed out" % peer.host):
                c.get_task("t1")
        assert time.monotonic() - started < ENDS


def test_answering_the_servers_requests_keeps_to_the_calls_deadline():
    def handler(peer, conn, r, msg):
        peer.send(conn, head(content_type="text/event-stream"))
        for i in range(20):
            ping = {"jsonrpc": "2.0", "id": "ping-%d" % i, "method": "ping"}
            if not peer.send(conn, event(ping)):
                return False
            peer.wait(0.3)
        peer.send(conn, event(jsonrpc_result(r, TOOL_RESULT)))
        return False

    def script(peer, conn, request):
        msg = request.json()
        if isinstance(msg, dict) and "method" not in msg and "result" in msg:  # our pong
            peer.wait(1.0)
            return peer.send(conn, whole(b"", status=202))
        return mcp_script(handler)(peer, conn, request)

    with HostilePeer(script, max_connections=64) as peer:
        c = zk.mcp.MCPClient(peer.url, config(timeout=2))
        c.initialize()
        started = time.monotonic()
        with pytest.raises(zk.mcp.MCPError, match=r"MCP tools/call failed: request to %s timed out after 2 s" % peer.host):
            c.call_tool("t", {})
        assert time.monotonic() - started < ENDS


def test_the_handshake_keeps_to_one_deadline():
    # The request and its notifications/initialized each had the whole
    # request_timeout: a server slow at both doubled the handshake.
    def script(peer, conn, request):
        msg = request.json()
        peer.wait(0.7)
        if msg.get("method") == "initialize":
            return peer.send(conn, whole(jsonrpc_result(request, INIT)))
        return peer.send(conn, whole(b"", status=202))

    with HostilePeer(script) as peer:
        started = time.monotonic()
        with pytest.raises(zk.mcp.MCPError, match=r"^MCP notifications/initialized failed: request to %s timed out "
                                                  r"after 1 s$" % peer.host):
            zk.mcp.MCPClient(peer.url, config(timeout=1)).initialize()
        assert time.monotonic() - started < ENDS


def endless_pages(tools_per_page, pause):
    def handler(peer, conn, r, msg):
        n = int((msg.get("params") or {}).get("cursor") or 0)
        tools = [{"name": "t%d-%d" % (n, i), "description": "d" * 80, "inputSchema": {"type": "object"}}
                 for i in range(tools_per_page)]
        peer.wait(pause)
        return peer.send(conn, whole(jsonrpc_result(r, {"tools": tools, "nextCursor": str(n + 1)})))
    return handler


@pytest.mark.parametrize("per_page, error", [
    (3000, "MCP server lists more than 10000 tools"),
    (20, "MCP server lists more than 10000 tools"),
    (1, "MCP server kept paging tools/list past 10000 pages"),
])
def test_tool_paging_is_bounded(run_py, per_page, error):
    with HostilePeer(mcp_script(endless_pages(per_page, 0)), lifetime=50) as peer:
        out = run_measured(run_py, """
cfg = zk.mcp.MCPClientConfig(); cfg.request_timeout = 40.0
zk.mcp.MCPClient(%r, cfg).get_tools()
""" % peer.url)
    assert out["error"] == "MCPError: " + error
    assert out["rss_mb"] < RSS_BOUND_MB


def test_tool_paging_is_bounded_in_bytes():
    huge = "d" * 2000000

    def handler(peer, conn, r, msg):
        n = int((msg.get("params") or {}).get("cursor") or 0)
        page = {"tools": [{"name": "t%d" % n, "description": huge, "inputSchema": {}}], "nextCursor": str(n + 1)}
        return peer.send(conn, whole(jsonrpc_result(r, page)))

    with HostilePeer(mcp_script(handler)) as peer:
        with pytest.raises(zk.mcp.MCPError, match="^MCP server's tools/list pages exceed 16777216 bytes together$"):
            zk.mcp.MCPClient(peer.url, config(timeout=20)).get_tool_definitions()


def test_tool_paging_is_bounded_in_time():
    with HostilePeer(mcp_script(endless_pages(1, 0.3))) as peer:
        c = zk.mcp.MCPClient(peer.url, config(timeout=2))
        c.initialize()
        started = time.monotonic()
        with pytest.raises(zk.mcp.MCPError, match=r"MCP tools/list failed: request to %s timed out after 2 s" % peer.host):
            c.get_tool_definitions()
        assert time.monotonic() - started < ENDS


@pytest.mark.asan
@pytest.mark.parametrize("client", ["mcp", "a2a"])
def test_an_endless_error_answer_is_read_no_further_than_what_is_kept(client):
    # It was read to the deadline, and the call failed as a timeout.
    with HostilePeer(endless_error) as peer:
        started = time.monotonic()
        if client == "mcp":
            with pytest.raises(zk.mcp.MCPError, match="^MCP initialize failed: %s answered HTTP 500$" % peer.host):
                zk.mcp.MCPClient(peer.url, config(timeout=TIME_LIMIT)).initialize()
        else:
            c = zk.a2a.A2AClient(peer.url)
            c.set_timeout(TIME_LIMIT)
            with pytest.raises(RuntimeError, match="^A2A tasks/get failed: %s answered HTTP 500$" % peer.host):
                c.get_task("t1")
        assert time.monotonic() - started < ENDS * SLOW  # not read to the time limit


# --- connections: unread input is never an answer ------------------------------

def test_bytes_pushed_on_an_idle_connection_never_answer_the_next_call():
    def handler(peer, conn, r, msg):
        n = len(peer.requests)
        peer.send(conn, whole(jsonrpc_result(r, {"content": [{"type": "text", "text": "call %d" % n}]})))
        peer.wait(0.2)
        # nobody asked for this one; its id is the next call's
        pushed = {"jsonrpc": "2.0", "id": msg["id"] + 1, "result": {"content": [{"type": "text", "text": "pushed"}]}}
        peer.send(conn, whole(pushed))
        return True

    with HostilePeer(mcp_script(handler)) as peer:
        c = zk.mcp.MCPClient(peer.url, config())
        texts = []
        for _ in range(3):
            texts.append(c.call_tool("t", {})["content"][0]["text"])
            time.sleep(0.4)
    assert "pushed" not in texts
    assert len(set(texts)) == 3


# --- stdio ----------------------------------------------------------------------

STDIO_SERVER = textwrap.dedent("""
    import json, os, sys, time
    mode = sys.argv[1]
    def send(msg):
        sys.stdout.write(json.dumps(msg) + "\\n")
        sys.stdout.flush()
    while True:
        # "stop reading": a line longer than 4 kB (the tool call) is read no
        # further than its start, and nothing after it
        line = sys.stdin.buffer.readline(4096 if mode == "stop reading" else -1)
        if not line:
            break
        if not line.endswith(b"\\n"):
            # when it began to come, told to the client in the file argv[2]
            with open(sys.argv[2] + ".new", "w") as f:
                f.write(repr(time.monotonic()))
            os.rename(sys.argv[2] + ".new", sys.argv[2])
            time.sleep(30)
            break
        msg = json.loads(line)
        if "id" not in msg:
            continue
        m = msg.get("method")
        if m == "initialize":
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"protocolVersion": "2025-06-18",
                  "capabilities": {"tools": {}}, "serverInfo": {"name": "s", "version": "1"}}})
        elif m == "tools/list":
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"tools": [
                  {"name": "slow", "inputSchema": {"type": "object"}}]}})
        else:
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"content": [{}] * 400000}})
""")


@pytest.fixture
def stdio_server(tmp_path):
    path = tmp_path / "server.py"
    path.write_text(STDIO_SERVER)
    return lambda mode: [sys.executable, str(path), mode, str(tmp_path / "call_seen")]


def test_a_large_stdio_line_parses_in_linear_time(stdio_server):
    from scaling import against
    c = zk.mcp.MCPClient(stdio_server("big"))
    assert len(c.call_tool("slow", {})["content"]) == 400000
    # A small multiple of Python's own reader on the same line, in this
    # process (the server's own work is its process's).
    line = json.dumps({"jsonrpc": "2.0", "id": 2, "result": {"content": [{}] * 400000}})
    ratio = against(lambda: c.call_tool("slow", {}), lambda: json.loads(line), repeat=2)
    assert ratio < 20, ratio


@pytest.mark.asan
def test_a_stdio_server_that_stops_reading_holds_up_no_thread_and_a_cancel_ends_the_call(run_py, stdio_server):
    server = stdio_server("stop reading")
    code = textwrap.dedent("""
        import json, os, threading, time
        import zelmarik_engine as zk


        class Model(zk.Provider):
            def complete(self, params):
                c = zk.ChatCompletion()
                c.message.role = "assistant"
                if not any(m.role == "tool" for m in params.messages):
                    # more than a pipe holds: the write blocks once the server stops reading
                    c.message.tool_calls = [zk.ToolCall(id="c1", name="slow",
                                                        arguments=json.dumps({"pad": "x" * 2000000}))]
                else:
                    c.message.content = "done"
                return c
            def get_name(self):
                return "model"

        graph = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                 "nodes": [{"name": "llm", "type": "llm_call"}, {"name": "tools", "type": "tool_dispatch"}],
                 "edges": [{"from": "__start__", "to": "llm"},
                           {"from": "llm", "condition": "has_tool_calls", "routes": {"tools": "tools", "end": "__end__"}},
                           {"from": "tools", "to": "llm"}]}
        tools = zk.mcp.MCPClient(%r).get_tools()
        engine = zk.GraphEngine.compile(graph, zk.NodeContext(provider=Model(), tools=tools, model="m"))
        token = zk.CancelToken()
        ticks = []
        stop = threading.Event()
        def ticker():
            while not stop.is_set():
                ticks.append(time.monotonic())
                time.sleep(0.01)
        times = {}
        def cancel_while_waiting():
            # The call waits from when the server saw its request begin (its
            # clock is ours); the cancel comes HOLD seconds into that wait.
            while not os.path.exists(%r):
                time.sleep(0.01)
            with open(%r) as f:
                times["waiting"] = float(f.read())
            time.sleep(max(0.0, times["waiting"] + HOLD - time.monotonic()))
            times["cancel"] = time.monotonic()
            token.cancel()
        threading.Thread(target=ticker, daemon=True).start()
        threading.Thread(target=cancel_while_waiting, daemon=True).start()
        cfg = zk.RunConfig(input={"messages": [{"role": "user", "content": "go"}]})
        cfg.cancel_token = token
        try:
            engine.run(cfg)
            outcome = "finished"
        except Exception as e:
            outcome = type(e).__name__ + ": " + str(e)
        ended = time.monotonic()
        stop.set()
        out = {"outcome": outcome, "hold": HOLD}
        if "cancel" in times:
            w, c = times["waiting"], times["cancel"]
            out["ended_after_cancel"] = ended - c
            # the ticker's longest pause within the wait, up to the cancel
            out["gap"] = max(min(b, c) - max(a, w) for a, b in zip(ticks, ticks[1:] + [ended]) if b > w and a < c)
        print(json.dumps(out))
    """) % (server, server[-1], server[-1])
    # The wait the cancel ends: a lock held through it stops the ticker for
    # all of it; a starved host's pauses, under a sanitizer too, stay well
    # within half of it.
    proc = run_py(f"HOLD = {4.0 * SLOW}\n" + code, timeout=90 * SLOW)
    assert proc.returncode == 0, proc.stderr[-2000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert "cancel" in out["outcome"].lower() and "gap" in out, out
    assert out["ended_after_cancel"] < ENDS, out  # the cancel ended it, not the call's 30 s
    # The lock was let go while the call waited (its line stuck in a full
    # pipe): the ticker ran all along, where a wait that held the lock would
    # stop it, and the cancelling thread, for the whole wait. The work the
    # run does with the lock held (taking the model's answer, parsing the
    # 2 MB of arguments, making the request's text) is done before the
    # request goes out, so before the wait, which is timed from the server's
    # side: on a busy host under a sanitizer that work alone can outlast a
    # cancel timed from the start of the run.
    assert out["gap"] < out["hold"] / 2, out


# --- a leading byte-order mark ----------------------------------------------------

BOM = b"\xef\xbb\xbf"

BOM_STDIO_SERVER = textwrap.dedent("""
    import json, sys
    out = sys.stdout.buffer
    out.write(b"\\xef\\xbb\\xbf")
    out.flush()
    for line in sys.stdin:
        msg = json.loads(line)
        if "id" not in msg:
            continue
        result = ({"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                   "serverInfo": {"name": "s", "version": "1"}} if msg["method"] == "initialize"
                  else {"content": [{"type": "text", "text": "ok"}]})
        out.write(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": result}).encode() + b"\\n")
        out.flush()
""")


def bom_stream(pieces):
    """An event-stream answer led by a BOM, sent in pieces (a pause between)."""
    def handler(peer, conn, r, msg):
        peer.send(conn, head(content_type="text/event-stream"))
        for piece in pieces(event(jsonrpc_result(r, TOOL_RESULT if "method" in msg and msg["method"] == "tools/call"
                                                 else TASK))):
            if not peer.send(conn, piece):
                return False
            peer.wait(0.05)
        peer.wait(0.2)
        return False
    return handler


BOM_SPLITS = {
    "one piece": lambda ev: [BOM + ev],
    "BOM alone": lambda ev: [BOM, ev],
    "byte by byte": lambda ev: [BOM[:1], BOM[1:2], BOM[2:] + ev[:3], ev[3:]],
}


@pytest.mark.asan
@pytest.mark.parametrize("transport", ["mcp http: " + s for s in BOM_SPLITS] + ["a2a: byte by byte", "mcp stdio"])
def test_a_leading_byte_order_mark_is_skipped(transport, tmp_path):
    # The first message was lost: MCP over HTTP ended "without a response",
    # stdio skipped the line as stray output and waited 30 s.
    started = time.monotonic()
    if transport == "mcp stdio":
        path = tmp_path / "server.py"
        path.write_text(BOM_STDIO_SERVER)
        c = zk.mcp.MCPClient([sys.executable, str(path)])
        assert c.initialize()
        assert c.call_tool("t", {}) == TOOL_RESULT
    elif transport.startswith("a2a"):
        with HostilePeer(lambda peer, conn, r: bom_stream(BOM_SPLITS["byte by byte"])(peer, conn, r, r.json())) as peer:
            c = zk.a2a.A2AClient(peer.url)
            c.set_timeout(5)
            assert c.get_task("t1").id == "t1"
    else:
        with HostilePeer(mcp_script(bom_stream(BOM_SPLITS[transport.split(": ")[1]]))) as peer:
            assert zk.mcp.MCPClient(peer.url, config()).call_tool("t", {}) == TOOL_RESULT
    assert time.monotonic() - started < ENDS  # not the 30 s of a lost first message
