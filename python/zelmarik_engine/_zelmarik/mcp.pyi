"""
MCP (Model Context Protocol) client — connect to a remote tool server, discover its catalogue, and hand the tools straight to a graph node.
"""
from __future__ import annotations
import collections.abc
import datetime
import typing
import zelmarik_engine._zelmarik
__all__: list[str] = ['CallToolResult', 'InitializeResult', 'ListToolsPage', 'MCPClient', 'MCPClientConfig', 'MCPError', 'MCPTool', 'ToolDefinition']
class MCPError(RuntimeError):
    """
    An MCP server answered a request with a JSON-RPC error, or its answer broke the protocol.
    """
class MCPClientConfig:
    """
    Settings of an MCP client over HTTP: the request timeout and static headers.
    """
    def __init__(self) -> None:
        ...
    @property
    def headers(self) -> list[tuple[str, str]]:
        """
        Static HTTP headers as (name, value) pairs. Use this for bearer tokens that do not need per-request refresh.
        """
    @headers.setter
    def headers(self, value: collections.abc.Sequence[tuple[str, str]]) -> None:
        ...
    @property
    def request_timeout(self) -> datetime.timedelta:
        ...
    @request_timeout.setter
    def request_timeout(self, value: datetime.timedelta | float) -> None:
        ...
class InitializeResult:
    """
    The MCP server's answer to initialize: protocol version, capabilities and server info.
    """
    @property
    def capabilities(self) -> typing.Any:
        ...
    @property
    def instructions(self) -> str:
        ...
    @property
    def protocol_version(self) -> str:
        ...
    @property
    def raw(self) -> typing.Any:
        ...
    @property
    def server_info(self) -> typing.Any:
        ...
class ToolDefinition:
    """
    An MCP tool as its server describes it: name, description and input schema.
    """
    @property
    def annotations(self) -> typing.Any:
        ...
    @property
    def description(self) -> str:
        ...
    @property
    def execution(self) -> typing.Any:
        ...
    @property
    def icons(self) -> typing.Any:
        ...
    @property
    def input_schema(self) -> typing.Any:
        ...
    @property
    def meta(self) -> typing.Any:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def output_schema(self) -> typing.Any:
        ...
    @property
    def raw(self) -> typing.Any:
        ...
    @property
    def title(self) -> str:
        ...
class ListToolsPage:
    """
    One page of an MCP server's tool list, with the cursor of the next page.
    """
    @property
    def meta(self) -> typing.Any:
        ...
    @property
    def next_cursor(self) -> str | None:
        ...
    @property
    def raw(self) -> typing.Any:
        ...
    @property
    def tools(self) -> list[ToolDefinition]:
        ...
class CallToolResult:
    """
    What an MCP tool call returned: its content and whether the server reported an error.
    """
    @property
    def content(self) -> typing.Any:
        ...
    @property
    def is_error(self) -> bool:
        ...
    @property
    def meta(self) -> typing.Any:
        ...
    @property
    def raw(self) -> typing.Any:
        ...
    @property
    def structured_content(self) -> typing.Any:
        ...
class MCPTool(zelmarik_engine._zelmarik.Tool):
    """
    A tool living on an MCP server. Produced by MCPClient.get_tools(); you do not construct these yourself.
    
    It is an asynchronous engine tool: while a call waits for the server, the graph's worker thread is free — it genuinely suspends. Graph dispatch keeps repeated calls to one tool name conservative by default; after the host marks a server-safe tool Reentrant through ToolExecutionPolicyRegistry, HTTP requests and stdio JSON-RPC IDs can overlap when the server supports concurrency.
    """
    def execute_result(self, arguments: typing.Any | None = None) -> CallToolResult:
        """
        Execute directly and preserve structured, non-text, error, and metadata fields.
        """
    def get_definition(self) -> zelmarik_engine._zelmarik.ChatTool:
        """
        The ChatTool the model sees: name, description, parameter schema.
        """
    def get_mcp_definition(self) -> ToolDefinition:
        """
        The complete MCP tool definition, including output schema and metadata.
        """
    def get_name(self) -> str:
        ...
class MCPClient:
    """
    Client for an MCP server.
    
    Two transports:
    
      MCPClient("http://localhost:8000")        # HTTP
      MCPClient(["python", "server.py"])        # stdio, spawns a subprocess
    
    The subprocess is terminated when the last reference to the session is dropped — which is the client, or any tool it produced.
    """
    @typing.overload
    def __init__(self, server_url: str) -> None:
        """
        HTTP transport. Tool calls made through this server overlap.
        """
    @typing.overload
    def __init__(self, server_url: str, config: MCPClientConfig) -> None:
        ...
    @typing.overload
    def __init__(self, argv: collections.abc.Sequence[str]) -> None:
        """
        stdio transport: spawn a subprocess and speak JSON-RPC over its pipes. argv[0] is resolved via PATH.
        
        Requests are correlated by JSON-RPC id, so calls overlap when the subprocess handles requests concurrently.
        """
    def call_tool(self, name: str, arguments: typing.Any | None = None) -> typing.Any:
        """
        Call a tool by name, outside any graph. Returns the server's raw response — the MCP content envelope, {"content": [{"type": "text", "text": ...}]}.
        """
    def call_tool_result(self, name: str, arguments: typing.Any | None = None) -> CallToolResult:
        """
        Call a tool and preserve all MCP result fields. Tool-level isError remains data; JSON-RPC failures raise MCPError.
        """
    def get_initialize_result(self) -> InitializeResult:
        """
        Return negotiated protocol, capabilities, server info, and instructions.
        """
    def get_tool_definitions(self) -> list[ToolDefinition]:
        """
        Fetch every tools/list page and preserve complete MCP metadata.
        """
    def get_tools(self) -> list[MCPTool]:
        """
        Discover the server's tools. Pass the result straight to NodeContext(tools=[...]) — mixing them with your own Python tools is fine. Graph dispatch serializes one named tool by default; use ToolExecutionPolicyRegistry only when the server supports concurrent calls.
        """
    def initialize(self, client_name: str = 'zelmarik') -> bool:
        """
        Perform the MCP handshake once. Repeated calls are idempotent; protocol and transport failures raise.
        """
    def is_initialized(self) -> bool:
        ...
    def list_tools(self, cursor: str | None = None) -> ListToolsPage:
        """
        Fetch one tools/list page using an opaque cursor.
        """
