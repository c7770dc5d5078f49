"""The MCP records as Python sees them, and MCPTool."""
import gc
import json
import weakref

import pytest

from conftest import stdio_argv
from mcp_peer import McpLogic


@pytest.fixture
def server(mcp_server):
    return mcp_server(logic=McpLogic(page_size=3))


@pytest.fixture
def client(mcp, server):
    return mcp.MCPClient(server.url)


def test_records_are_read_only(mcp, client):
    page = client.list_tools()
    d = page.tools[0]
    for obj, name in [(d, "name"), (d, "input_schema"), (page, "tools"), (page, "next_cursor"),
                      (client.get_initialize_result(), "protocol_version"), (client.call_tool_result("add", {"a": 1, "b": 1}), "is_error")]:
        with pytest.raises(AttributeError):
            setattr(obj, name, None)
    assert d.name == "echo"


def test_json_properties_are_new_on_every_read(client):
    d = client.list_tools().tools[0]
    schema = d.input_schema
    schema["extra"] = 1
    schema["properties"]["text"]["type"] = "changed"
    assert d.input_schema == {"type": "object", "properties": {"text": {"type": "string"}}}
    assert d.raw is not d.raw


@pytest.mark.asan
def test_page_items_are_views_that_keep_the_page(client):
    page = client.list_tools()
    first, again = page.tools, page.tools
    assert first is not again
    assert first[0] is again[0]
    probe = weakref.ref(page)
    view = first[1]
    del page, first, again
    gc.collect()
    assert probe() is not None  # the view keeps its page
    assert (view.name, view.description) == ("add", "Adds a and b.")
    del view
    gc.collect()
    assert probe() is None


def test_definitions_are_owned(mcp, client):
    defs = client.get_tool_definitions()
    del client
    gc.collect()
    assert [d.name for d in defs][:2] == ["echo", "add"]
    assert all(type(d) is mcp.ToolDefinition for d in defs)


def test_get_tools(zk, mcp, client, server):
    tools = client.get_tools()
    again = client.get_tools()
    assert [t.get_name() for t in tools] == [t["name"] for t in server.logic.tools]
    assert all(isinstance(t, zk.Tool) and type(t) is mcp.MCPTool for t in tools)
    assert tools[0] is not again[0]
    with pytest.raises(TypeError):
        mcp.MCPTool("echo")


def test_get_tools_without_tools(mcp, mcp_server):
    server = mcp_server(logic=McpLogic(tools=[]))
    assert mcp.MCPClient(server.url).get_tools() == []


def test_tool_definitions_for_the_model(zk, client):
    tools = {t.get_name(): t for t in client.get_tools()}
    a, b = tools["echo"].get_definition(), tools["echo"].get_definition()
    assert type(a) is zk.ChatTool and a is not b
    assert (a.name, a.description, a.parameters) == (b.name, b.description, b.parameters)
    assert a.parameters == {"type": "object", "properties": {"text": {"type": "string"}}}
    a.description = "changed"
    assert b.description == "Echoes its arguments." == tools["echo"].get_definition().description
    # No description: the title; no schema: an empty object schema.
    assert tools["image"].get_definition().description == "Picture"
    assert tools["fail"].get_definition().parameters == {"type": "object", "properties": {}}


@pytest.mark.asan
def test_mcp_definition_is_a_view_that_keeps_the_tool(client):
    tool = client.get_tools()[0]
    d = tool.get_mcp_definition()
    assert tool.get_mcp_definition() is d
    assert (d.name, d.output_schema, d.meta) == ("echo", {"type": "object"}, {"origin": "tests"})
    probe = weakref.ref(tool)
    del tool
    gc.collect()
    assert probe() is not None
    assert d.title == "Echo"
    del d
    gc.collect()
    assert probe() is None


@pytest.mark.parametrize("arguments, sent", [(None, {}), ({"text": "x"}, {"text": "x"}), ([1, 2], [1, 2])])
def test_execute_result(client, server, arguments, sent):
    tool = {t.get_name(): t for t in client.get_tools()}["echo"]
    r = tool.execute_result() if arguments is None else tool.execute_result(arguments)
    assert r.structured_content == {"arguments": sent}
    assert server.logic.calls("tools/call")[-1]["params"]["arguments"] == sent


def test_execute_result_keeps_tool_errors_as_data(client):
    tool = {t.get_name(): t for t in client.get_tools()}["fail"]
    r = tool.execute_result({})
    assert r.is_error and r.content == [{"type": "text", "text": "boom"}] and r.meta == {"m": 1}


def test_execute_result_raises_protocol_errors(mcp, client):
    tool = {t.get_name(): t for t in client.get_tools()}["server_error"]
    with pytest.raises(mcp.MCPError, match="error -32000: nope"):
        tool.execute_result({"message": "nope"})


def test_tool_outlives_its_client(mcp, mcp_server):
    server = mcp_server()
    c = mcp.MCPClient(server.url)
    add = [t for t in c.get_tools() if t.get_name() == "add"][0]
    del c
    gc.collect()
    assert add.execute_result({"a": 4, "b": 5}).content[0]["text"] == "9"


@pytest.mark.parametrize("name, arguments, text", [
    ("add", {"a": 1, "b": 2}, "3"),
    ("fail", {}, "Error: boom"),
    ("image", {}, 'a picture:\n{"type":"image","data":"AAAA","mimeType":"image/png"}'),
])
def test_engine_execute_text(tk, client, name, arguments, text):
    tool = {t.get_name(): t for t in client.get_tools()}[name]
    assert tk.mcp_execute(tool, arguments) == text


def test_engine_execute_raises_protocol_errors(tk, mcp, client):
    tool = {t.get_name(): t for t in client.get_tools()}["server_error"]
    with pytest.raises(mcp.MCPError, match="error -32000: failed"):
        tk.mcp_execute(tool, {})


@pytest.mark.asan
@pytest.mark.parametrize("transport", ["http", "stdio"])
def test_execute_async_suspends(tk, mcp, mcp_server, transport):
    """Both calls are awaited on one thread: gate_wait can only finish if it
    suspended and let gate_open run."""
    if transport == "http":
        c = mcp.MCPClient(mcp_server().url)
    else:
        c = mcp.MCPClient(stdio_argv("--concurrent"))
    tools = {t.get_name(): t for t in c.get_tools()}
    del c
    out = tk.mcp_execute_async_together(
        [tools["gate_wait"], tools["gate_open"], tools["fail"], tools["server_error"]],
        [{}, {}, {}, {"message": "bad"}])
    assert out[:3] == ["opened", "ok", "Error: boom"]
    assert out[3].startswith("raised: MCP tools/call failed: error -32000: bad")
