"""MCPClient over HTTP against a loopback MCP server."""
import datetime
import json
import re
import socket
import threading
import time

import pytest

from conftest import McpHttpServer
from mcp_peer import McpLogic, wait_until

pytestmark = pytest.mark.tsan


@pytest.fixture(params=[False, True], ids=["json", "event-stream"])
def server(request, mcp_server):
    return mcp_server(sse=request.param)


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def test_handshake(mcp, server):
    c = mcp.MCPClient(server.url)
    assert not c.is_initialized()
    with pytest.raises(mcp.MCPError, match="not initialized"):
        c.get_initialize_result()
    assert c.initialize("tester") is True
    assert c.initialize("again") is True
    assert c.is_initialized()
    assert len(server.logic.calls("initialize")) == 1
    assert len(server.logic.calls("notifications/initialized")) == 1
    params = server.logic.calls("initialize")[0]["params"]
    assert params["clientInfo"]["name"] == "tester"
    assert params["protocolVersion"] == "2025-11-25"  # the newest it speaks; this server picks an older one
    r1, r2 = c.get_initialize_result(), c.get_initialize_result()
    assert r1 is not r2
    assert r1.protocol_version == "2025-06-18"
    assert r1.instructions == "Use the tools."
    assert r1.server_info == {"name": "test-server", "version": "1.0"}
    assert r1.capabilities == {"tools": {"listChanged": False}}
    assert r1.raw["serverInfo"] == r2.raw["serverInfo"]


def test_session_and_protocol_headers_follow_the_handshake(mcp, server):
    c = mcp.MCPClient(server.url)
    c.call_tool("add", {"a": 1, "b": 2})  # the handshake runs first, by itself
    init, note, call = server.requests[:3]
    assert "mcp-session-id" not in init[2]
    assert init[2]["accept"] == "application/json, text/event-stream"
    for req in (note, call):
        assert req[2]["mcp-session-id"] == "session-1"
        assert req[2]["mcp-protocol-version"] == "2025-06-18"
    del c
    # Dropping the client ends the server's session.
    assert wait_until(lambda: any(r[0] == "DELETE" for r in server.requests))
    delete = [r for r in server.requests if r[0] == "DELETE"][0]
    assert delete[2]["mcp-session-id"] == "session-1"


def test_list_tools_cursor(mcp, mcp_server):
    server = mcp_server(logic=McpLogic(page_size=3))
    c = mcp.MCPClient(server.url)
    first = c.list_tools()
    assert [t.name for t in first.tools] == ["echo", "add", "fail"]
    assert first.next_cursor == "3"
    assert first.meta == {"page": 0}
    assert first.raw["nextCursor"] == "3"
    c.list_tools(None)
    c.list_tools("")
    last = c.list_tools("6")
    assert [t.name for t in last.tools] == ["gate_open", "server_error"]
    assert last.next_cursor is None
    sent = [m.get("params") for m in server.logic.calls("tools/list")]
    assert sent == [{}, {}, {"cursor": ""}, {"cursor": "6"}]


def test_get_tool_definitions_follows_every_page(mcp, mcp_server):
    server = mcp_server(logic=McpLogic(page_size=2))
    defs = mcp.MCPClient(server.url).get_tool_definitions()
    assert [d.name for d in defs] == [t["name"] for t in server.logic.tools]
    assert len(server.logic.calls("tools/list")) == 4
    echo = defs[0]
    assert (echo.title, echo.description) == ("Echo", "Echoes its arguments.")
    assert echo.input_schema == {"type": "object", "properties": {"text": {"type": "string"}}}
    assert echo.output_schema == {"type": "object"}
    assert echo.annotations == {"readOnlyHint": True}
    assert echo.meta == {"origin": "tests"}
    assert echo.icons == [{"src": "https://example.com/i.png"}]
    assert echo.execution is None
    fail = defs[2]
    assert (fail.title, fail.input_schema, fail.output_schema, fail.meta) == ("", None, None, None)


@pytest.mark.parametrize("cursors", [["a", "b", "a"], ["same", "same"]])
def test_endless_paging_is_refused(mcp, mcp_server, cursors):
    server = mcp_server()
    it = iter(cursors + ["x"] * 10)

    def override(handler, msg):
        if msg.get("method") != "tools/list":
            return False
        handler.reply(200, {"jsonrpc": "2.0", "id": msg["id"],
                            "result": {"tools": [], "nextCursor": next(it)}})
        return True

    server.override = override
    with pytest.raises(mcp.MCPError, match="repeated a tools/list cursor"):
        mcp.MCPClient(server.url).get_tool_definitions()


@pytest.mark.parametrize("arguments, sent", [
    (None, {}),
    ({"text": "hi"}, {"text": "hi"}),
    ([1, 2], [1, 2]),
    ("plain", "plain"),
])
def test_call_tool_arguments(mcp, server, arguments, sent):
    c = mcp.MCPClient(server.url)
    if arguments is None:
        raw = c.call_tool("echo")
        result = c.call_tool_result("echo", None)
    else:
        raw = c.call_tool("echo", arguments)
        result = c.call_tool_result("echo", arguments=arguments)
    calls = server.logic.calls("tools/call")
    assert [m["params"] for m in calls] == [{"name": "echo", "arguments": sent}] * 2
    assert raw == {"content": [{"type": "text", "text": json.dumps(sent)}], "structuredContent": {"arguments": sent}}
    assert result.content == raw["content"]
    assert result.structured_content == {"arguments": sent}
    assert result.is_error is False
    assert result.meta == {}
    assert result.raw == raw


def test_tool_level_error_is_data(mcp, server):
    c = mcp.MCPClient(server.url)
    r = c.call_tool_result("fail")
    assert r.is_error is True
    assert r.content == [{"type": "text", "text": "boom"}]
    assert r.structured_content == {"why": "asked to"}
    assert r.meta == {"m": 1}
    assert r.raw["isError"] is True
    assert c.call_tool("fail")["isError"] is True


def test_json_rpc_error_raises_mcp_error(mcp, server):
    c = mcp.MCPClient(server.url)
    with pytest.raises(mcp.MCPError) as e:
        c.call_tool("nope", {})
    assert str(e.value) == "MCP tools/call failed: error -32602: Unknown tool: nope"
    with pytest.raises(mcp.MCPError) as e:
        c.call_tool_result("server_error", {"message": "line\nwith\x01control"})
    assert str(e.value) == "MCP tools/call failed: error -32000: line\nwith\x01control"


def test_config_is_copied_at_construction(mcp, mcp_server):
    server = mcp_server()
    config = mcp.MCPClientConfig()
    config.headers = [("Authorization", "Bearer one"), ("X-Extra", "a"), ("X-Extra", "b")]
    first = mcp.MCPClient(server.url, config)
    config.headers = [("Authorization", "Bearer two")]
    second = mcp.MCPClient(server_url=server.url, config=config)
    config.headers = []
    first.initialize()
    n = len(server.requests)
    second.initialize()
    assert all(r[2]["authorization"] == "Bearer one" for r in server.requests[:n])
    assert all(r[2]["authorization"] == "Bearer two" for r in server.requests[n:])
    assert server.requests[0][2]["x-extra"] == "a, b"  # both sent; the server joins repeated headers


@pytest.mark.parametrize("args", [
    lambda mcp: (mcp.MCPClientConfig(),),
    lambda mcp: ("http://127.0.0.1:1", None),
    lambda mcp: ("http://127.0.0.1:1", "config"),
    lambda mcp: (None,),
    lambda mcp: ([1, 2],),
    lambda mcp: (),
])
def test_constructor_overloads_refuse(mcp, args):
    with pytest.raises(TypeError):
        mcp.MCPClient(*args(mcp))


@pytest.mark.parametrize("url, text", [
    ("http://example.com/mcp?key=SECRET", "plain http:// is refused for example.com"),
    ("ftp://127.0.0.1/SECRET", 'unsupported URL scheme "ftp"'),
    ("not a url SECRET", "not a valid absolute URL"),
])
def test_refused_urls(mcp, url, text):
    with pytest.raises(ValueError) as e:
        mcp.MCPClient(url)
    assert text in str(e.value)
    assert "SECRET" not in str(e.value)


@pytest.mark.parametrize("headers, text", [
    ([("X-Token", "SECRET\r\nX-Injected: 1")], "headers[0] contains a line break or a NUL in its value"),
    ([("X-Token", "SECRET\nX-Injected: 1")], "headers[0] contains a line break or a NUL in its value"),
    ([("X-Token", "SECRET\0cut")], "headers[0] contains a line break or a NUL in its value"),
    ([("X-Ok", "1"), ("", "SECRET")], "headers[1] has an empty name"),
    ([("Bad:Name", "SECRET")], "headers[0] contains a line break, a NUL or a colon in its name"),
    ([("X-Ok", "1"), ("Bad\0Name", "SECRET")], "headers[1] contains a line break, a NUL or a colon in its name"),
    ([("Bad\rName", "SECRET")], "headers[0] contains a line break, a NUL or a colon in its name"),
])
def test_refused_headers(mcp, headers, text):
    config = mcp.MCPClientConfig()
    config.headers = headers
    with pytest.raises(ValueError) as e:
        mcp.MCPClient("http://127.0.0.1:1", config)
    assert text in str(e.value)
    assert "SECRET" not in str(e.value)


@pytest.mark.parametrize("timeout", [0.0, -1.0, datetime.timedelta(microseconds=999)])
def test_refused_timeout(mcp, timeout):
    config = mcp.MCPClientConfig()
    config.request_timeout = timeout
    with pytest.raises(ValueError, match="request_timeout must be greater than zero"):
        mcp.MCPClient("http://127.0.0.1:1", config)


def test_secrets_stay_out_of_error_texts(mcp, mcp_server):
    config = mcp.MCPClientConfig()
    config.headers = [("Authorization", "Bearer SECRET-TOKEN")]
    port = closed_port()
    with pytest.raises(mcp.MCPError) as e:
        mcp.MCPClient("http://user:SECRET-PW@127.0.0.1:%d/mcp/SECRET-PATH?k=SECRET-Q" % port, config).initialize()
    text = str(e.value)
    assert text.startswith("MCP initialize failed: request to 127.0.0.1:%d failed: " % port)
    assert "SECRET" not in text

    server = mcp_server()
    server.override = lambda h, m: h.reply(500, b"internal SECRET-TOKEN", "text/plain") or True
    with pytest.raises(mcp.MCPError) as e:
        mcp.MCPClient(server.url + "/mcp?k=SECRET-Q", config).initialize()
    assert str(e.value) == "MCP initialize failed: %s answered HTTP 500" % server.url[len("http://"):]


def test_http_status_with_json_rpc_error_body(mcp, mcp_server):
    server = mcp_server()
    server.override = lambda h, m: h.reply(
        400, {"jsonrpc": "2.0", "id": None, "error": {"code": -32000, "message": "Bad Request: no session"}}) or True
    with pytest.raises(mcp.MCPError) as e:
        mcp.MCPClient(server.url).initialize()
    assert str(e.value) == ("MCP initialize failed: %s answered HTTP 400: Bad Request: no session"
                            % server.url[len("http://"):])


def test_expired_session(mcp, mcp_server):
    server = mcp_server()
    c = mcp.MCPClient(server.url)
    c.initialize()
    server.override = lambda h, m: h.reply(404, b"", "text/plain") or True
    with pytest.raises(mcp.MCPError, match="the server no longer knows this session .* create a new client"):
        c.list_tools()


@pytest.mark.parametrize("body, content_type, text", [
    (b"{not json", "application/json", "is not valid JSON (at byte 2)"),
    (b"[" * 600 + b"]" * 600, "application/json", "is nested deeper than 512 levels"),
    (b'{"jsonrpc": "2.0", "id": 999, "result": {}}', "application/json", "without a response carrying its id"),
    (b"", "application/json", "sent no response to tools/list (HTTP 200)"),
    (b"data: {\"jsonrpc\": \"2.0\", \"method\": \"x\"}\n\n", "text/event-stream",
     "ended the event stream without a response to tools/list"),
    (b"data: [[[[oops\n\n", "text/event-stream", "an event from 127.0.0.1"),
])
def test_malformed_answers(mcp, mcp_server, body, content_type, text):
    server = mcp_server()
    c = mcp.MCPClient(server.url)
    c.initialize()

    def override(handler, msg):
        if msg.get("method") != "tools/list":
            return False
        handler.reply(200, body, content_type)
        return True

    server.override = override
    with pytest.raises(mcp.MCPError) as e:
        c.list_tools()
    assert str(e.value).startswith("MCP tools/list failed: ")
    assert text in str(e.value)


def test_malformed_records(mcp, mcp_server):
    server = mcp_server()
    c = mcp.MCPClient(server.url)
    c.initialize()
    answers = iter([{"tools": [{"description": "no name"}]},
                    {"tools": "many"},
                    {"tools": [], "nextCursor": 5}])

    def override(handler, msg):
        if msg.get("method") != "tools/list":
            return False
        handler.reply(200, {"jsonrpc": "2.0", "id": msg["id"], "result": next(answers)})
        return True

    server.override = override
    for text in ["tool definition (no name)", "tools/list result (no tools array)",
                 "tools/list result (nextCursor is not a string)"]:
        with pytest.raises(mcp.MCPError) as e:
            c.list_tools()
        assert str(e.value) == "MCP server sent a malformed " + text


def test_oversized_answer(mcp, mcp_server):
    server = mcp_server()
    c = mcp.MCPClient(server.url)
    c.initialize()
    big = json.dumps({"jsonrpc": "2.0", "id": 3, "result": {"content": [{"type": "text", "text": "x" * (17 << 20)}]}})

    def override(handler, msg):
        if msg.get("method") != "tools/call":
            return False
        handler.reply(200, big.encode())
        return True

    server.override = override
    with pytest.raises(mcp.MCPError) as e:
        c.call_tool("echo")
    assert str(e.value).endswith("sent a response larger than 16777216 bytes")


def test_unknown_protocol_version(mcp, mcp_server):
    server = mcp_server(logic=McpLogic(protocol_version="1999-01-01"))
    c = mcp.MCPClient(server.url)
    with pytest.raises(mcp.MCPError) as e:
        c.initialize()
    assert str(e.value) == ('MCP server chose protocol version "1999-01-01", which this client does not speak '
                            '(it speaks 2025-11-25, 2025-06-18, 2025-03-26 and 2024-11-05)')
    assert not c.is_initialized()


@pytest.mark.parametrize("version", ["2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"])
def test_spoken_protocol_versions_are_accepted(mcp, mcp_server, version):
    server = mcp_server(logic=McpLogic(protocol_version=version))
    c = mcp.MCPClient(server.url)
    c.initialize()
    assert c.get_initialize_result().protocol_version == version
    c.list_tools()
    assert server.requests[-1][2]["mcp-protocol-version"] == version


@pytest.mark.parametrize("timeout, text", [(0.1, "100 ms"), (datetime.timedelta(seconds=1), "1 s")])
def test_request_timeout_is_kept_to_the_millisecond(mcp, mcp_server, timeout, text):
    server = mcp_server()
    config = mcp.MCPClientConfig()
    config.request_timeout = timeout
    c = mcp.MCPClient(server.url, config)
    c.initialize()
    server.override = lambda h, m: server.release.wait(30) and False
    started = time.monotonic()
    with pytest.raises(mcp.MCPError) as e:
        c.list_tools()
    waited = time.monotonic() - started
    assert re.fullmatch(r"MCP tools/list failed: request to 127\.0\.0\.1:\d+ timed out after " + text, str(e.value))
    limit = config.request_timeout.total_seconds()
    # Not rounded up to a whole second (100 ms would then wait 1 s, leaving a
    # busy host 0.9 s to wake the call).
    assert limit <= waited < int(limit) + 1


def test_an_echoed_credential_is_masked(mcp, mcp_server):
    """A server that quotes the request's headers back in its refusal."""
    server = mcp_server()

    def echo(handler, msg):
        auth = handler.headers.get("Authorization", "")
        token = auth.split(" ", 1)[-1]
        handler.reply(401, {"jsonrpc": "2.0", "id": msg.get("id"),
                            "error": {"code": -32001, "message": "rejected %s (token %s; key %s)"
                                      % (auth, token, handler.headers.get("X-Api-Key"))}})
        return True

    server.override = echo
    config = mcp.MCPClientConfig()
    config.headers = [("Authorization", "Bearer s3cr3t"), ("X-Api-Key", "k3y-v4lue"), ("X-Flag", "1")]
    with pytest.raises(mcp.MCPError) as e:
        mcp.MCPClient(server.url, config).initialize()
    assert str(e.value) == ("MCP initialize failed: %s answered HTTP 401: rejected *** (token ***; key ***)"
                            % server.url[len("http://"):])

    # The same for a JSON-RPC error in a 200 answer, and in an event stream.
    for sse in (False, True):
        server = mcp_server(sse=sse)
        c = mcp.MCPClient(server.url, config)
        with pytest.raises(mcp.MCPError) as e:
            c.call_tool("server_error", {"message": "no Bearer s3cr3t, no s3cr3t, no k3y-v4lue"})
        assert str(e.value) == "MCP tools/call failed: error -32000: no ***, no ***, no ***"


def test_a_result_that_is_no_object_is_a_protocol_error(mcp, mcp_server):
    server = mcp_server()
    c = mcp.MCPClient(server.url)
    tool = {t.get_name(): t for t in c.get_tools()}["echo"]

    def bare(handler, msg):
        if msg.get("method") != "tools/call":
            return False
        handler.reply(200, {"jsonrpc": "2.0", "id": msg["id"], "result": "just a string"})
        return True

    server.override = bare
    for call in (lambda: c.call_tool("echo"), lambda: c.call_tool_result("echo"), tool.execute_result):
        with pytest.raises(mcp.MCPError) as e:
            call()
        assert str(e.value) == "MCP server sent a malformed tools/call result (not an object)"


@pytest.mark.asan
def test_other_threads_run_while_a_call_waits(mcp, server):
    """gate_wait returns only once gate_open ran: the waiting call must have
    released the interpreter lock, and HTTP calls overlap."""
    c = mcp.MCPClient(server.url)
    tools = {t.get_name(): t for t in c.get_tools()}
    out = {}
    waiter = threading.Thread(target=lambda: out.setdefault("r", c.call_tool("gate_wait")))
    waiter.start()
    assert wait_until(lambda: server.logic.calls("tools/call"))
    assert tools["gate_open"].execute_result().content[0]["text"] == "ok"
    waiter.join(30)
    assert out["r"]["content"][0]["text"] == "opened"


def test_a_header_line_past_libcurls_limit_is_named(mcp, mcp_server):
    # A 200 KiB Mcp-Session-Id failed as "Out of memory".
    server = mcp_server(session_id="s" * (200 << 10))
    with pytest.raises(mcp.MCPError) as e:
        mcp.MCPClient(server.url).initialize()
    assert str(e.value) == ("MCP initialize failed: a header line of the response from 127.0.0.1:%d is longer than "
                            "102400 bytes" % server.server.server_address[1])
