"""MCPClient against servers written with the MCP Python SDK (FastMCP): over
stdio, and over streamable HTTP with JSON answers, with event-stream answers
and stateless."""
import base64
import gc
import itertools
import json
import os
import threading
import urllib.error
import urllib.request

import pytest

import zelmarik_engine as zk
from conftest import PEERS
from calling_model import Model
from mcp_peer import wait_until

TRANSPORTS = ["stdio", "json", "sse", "stateless"]
ALL_TOOLS = ["echo", "add", "picture", "fail", "together", "ping_client", "ask_client", "pid", "exit_now", "log"]
PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="


def stdio_client(mcp, peer_python, tmp_path):
    """A client of a new stdio server, returned once that server has started.

    The client's requests have a fixed time for an answer, and the server, a
    Python process, spends a second of CPU on its imports before it reads
    one; on a busy host those imports alone can outlast that time. So the
    client is handed out only once the server says it has done them.
    Through env, so that nothing of the test run's environment that only
    concerns this interpreter (a sanitizer preload, its path) reaches the peer."""
    ready = tmp_path / ("stdio-ready-%d" % next(_servers))
    c = mcp.MCPClient(["env", "-u", "LD_PRELOAD", "-u", "PYTHONMALLOC", "-u", "PYTHONPATH", "PYTHONWARNINGS=ignore",
                       "ZK_PEER_READY=%s" % ready, peer_python, str(PEERS / "mcp_server.py"), "stdio"])
    # A hang's bound: a server that never starts fails here, by name.
    assert wait_until(ready.exists, 300), "the stdio server never finished starting"
    return c


_servers = itertools.count()


def http_client(mcp, url):
    config = mcp.MCPClientConfig()
    config.request_timeout = 15.0  # a broken exchange fails the test instead of hanging it
    return mcp.MCPClient(url + "/mcp", config)


@pytest.fixture(params=TRANSPORTS)
def connect(request, mcp, peer_python, sdk_mcp_servers, tmp_path):
    """A function that makes a new client of the transport's shared server
    (over stdio, of a server of its own)."""
    if request.param == "stdio":
        return lambda: stdio_client(mcp, peer_python, tmp_path)
    server = sdk_mcp_servers(request.param)
    return lambda: http_client(mcp, server.url)


def text_of(result):
    return result["content"][0]["text"]


def test_initialize(connect):
    c = connect()
    assert not c.is_initialized()
    assert c.initialize("zelmarik-tests") is True
    r = c.get_initialize_result()
    assert r.protocol_version == "2025-11-25"
    assert r.server_info["name"] == "sdk-peer"
    assert r.instructions == "A real server."
    assert "tools" in r.capabilities


def test_list_is_paged(connect):
    c = connect()
    first = c.list_tools()
    assert [t.name for t in first.tools] == ALL_TOOLS[:3] and first.next_cursor == "3"
    last = c.list_tools("9")
    assert [t.name for t in last.tools] == ["log"] and last.next_cursor is None
    assert [t.name for t in c.get_tool_definitions()] == ALL_TOOLS
    assert [t.get_name() for t in c.get_tools()] == ALL_TOOLS
    add = [t for t in first.tools if t.name == "add"][0]
    assert add.description == "Adds a and b."
    assert set(add.input_schema["properties"]) == {"a", "b"}
    assert set(add.output_schema["properties"]) == {"total", "inputs"}


@pytest.mark.parametrize("tool, arguments, check", [
    ("echo", {"text": "héllo"}, lambda r: (r.content, r.is_error) == ([{"type": "text", "text": "héllo"}], False)),
    ("add", {"a": 2, "b": 3}, lambda r: r.structured_content == {"total": 5, "inputs": [2, 3]}
     and json.loads(r.content[0]["text"]) == {"total": 5, "inputs": [2, 3]}),
    ("picture", None, lambda r: r.content == [{"type": "image", "data": PNG, "mimeType": "image/png"}]
     and base64.b64decode(r.content[0]["data"]).startswith(b"\x89PNG")),
    ("fail", {"message": "boom"}, lambda r: r.is_error and r.content[0]["text"] == "Error executing tool fail: boom"),
    ("nope", {}, lambda r: r.is_error and r.content[0]["text"] == "Unknown tool: nope"),
], ids=["text", "structured", "image", "error-result", "unknown-tool"])
def test_calls(connect, tool, arguments, check):
    c = connect()
    result = c.call_tool_result(tool, arguments)
    assert check(result), result.raw
    assert c.call_tool(tool, arguments) == result.raw


def test_json_rpc_error(mcp, connect):
    c = connect()
    with pytest.raises(mcp.MCPError) as e:
        c.call_tool("echo", [1, 2])  # arguments must be an object: the SDK refuses the request itself
    assert str(e.value) == "MCP tools/call failed: error -32602: Invalid request parameters"
    tool = [t for t in c.get_tools() if t.get_name() == "echo"][0]
    assert tool.execute_result({"text": "still fine"}).content[0]["text"] == "still fine"


@pytest.mark.asan
def test_concurrent_calls_from_threads(connect):
    """together(n) returns only once n calls are in flight at once: the calls
    from four threads must overlap on one client."""
    c = connect()
    c.initialize()
    n = 4
    out = [None] * n

    def call(i):
        out[i] = text_of(c.call_tool("together", {"n": n}))

    threads = [threading.Thread(target=call, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert out == ["met %d" % n] * n


@pytest.mark.parametrize("connect", ["stdio", "sse"], indirect=True)
def test_server_requests_within_a_call_are_answered(connect):
    """The server pings the client inside a tools/call and waits for the
    pong (5 s at most); a request the client does not offer (sampling) gets
    an error at once."""
    c = connect()
    assert text_of(c.call_tool("ping_client")) == "pong received"
    assert text_of(c.call_tool("ask_client")) == "refused: -32601 Method not found"


def raw_post(url, session_id):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/list"}).encode()
    req = urllib.request.Request(url + "/mcp", body, method="POST", headers={
        "Content-Type": "application/json", "Accept": "application/json, text/event-stream",
        "Mcp-Session-Id": session_id, "MCP-Protocol-Version": "2025-11-25"})
    try:
        with urllib.request.urlopen(req, timeout=10) as resp:
            return resp.status
    except urllib.error.HTTPError as e:
        return e.code


@pytest.mark.parametrize("mode", ["json", "sse"])
def test_dropping_the_client_ends_the_http_session(mcp, sdk_mcp_servers, mode):
    server = sdk_mcp_servers(mode)
    c = http_client(mcp, server.url)
    c.initialize()
    log = c.call_tool_result("log").structured_content["result"]
    session = log[-1][1]
    assert session and raw_post(server.url, session) == 200
    del c
    gc.collect()
    watcher = http_client(mcp, server.url)
    assert wait_until(lambda: ["DELETE", session, "200"] in watcher.call_tool_result("log").structured_content["result"])
    assert raw_post(server.url, session) == 404  # the server forgot it


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def test_dropping_the_client_ends_the_stdio_server(mcp, peer_python, tmp_path):
    c = stdio_client(mcp, peer_python, tmp_path)
    pid = int(text_of(c.call_tool("pid")))
    tool = c.get_tools()[0]
    del c
    gc.collect()
    assert alive(pid)  # the tool still holds the session
    del tool
    gc.collect()
    assert wait_until(lambda: not alive(pid))  # it exits once its input ends


@pytest.mark.parametrize("mode", ["stdio", "json", "sse", "stateless"])
def test_server_exit_mid_call(mcp, peer_python, start_peer, mode, tmp_path):
    if mode == "stdio":
        c = stdio_client(mcp, peer_python, tmp_path)
    else:
        server = start_peer([peer_python, str(PEERS / "mcp_server.py"), "http", mode])
        c = http_client(mcp, server.url)
    c.initialize()
    with pytest.raises(mcp.MCPError) as e:
        c.call_tool("exit_now")
    text = str(e.value)
    assert text.startswith("MCP tools/call failed: "), text
    if mode == "stdio":
        # The exit status is named when the process has ended by the time
        # its output closes; that is a race.
        assert "MCP server 'env' closed its output" in text
    else:
        assert "127.0.0.1:%d" % server.port in text
        assert wait_until(lambda: server.proc.poll() is not None)
    with pytest.raises(mcp.MCPError):
        c.list_tools()  # nobody there any more


AGENT = {
    "schema_version": 1, "name": "sdk-agent",
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": [{"name": "llm", "type": "llm_call"}, {"name": "tools", "type": "tool_dispatch"}],
    "edges": [
        {"from": "__start__", "to": "llm"},
        {"from": "llm", "condition": "has_tool_calls", "routes": {"tools": "tools", "end": "__end__"}},
        {"from": "tools", "to": "llm"},
    ],
}


@pytest.mark.parametrize("connect", ["stdio", "sse"], indirect=True)
def test_a_graph_uses_the_servers_tools(connect):
    client = connect()
    model = Model(("add", {"a": 1, "b": 2}), ("echo", {"text": "hi"}), ("fail", {"message": "no"}))
    engine = zk.GraphEngine.compile(AGENT, zk.NodeContext(provider=model, tools=client.get_tools(), model="m"))
    del client  # the graph keeps the session
    result = engine.run(zk.RunConfig(input={"messages": [{"role": "user", "content": "go"}]}))
    answers = {m["tool_name"]: m["content"] for m in result.output["messages"] if m["role"] == "tool"}
    assert json.loads(answers["add"]) == {"total": 3, "inputs": [1, 2]}
    assert answers["echo"] == "hi"
    assert answers["fail"] == "Error: Error executing tool fail: no"
    assert result.output["messages"][-1]["content"] == "done"
