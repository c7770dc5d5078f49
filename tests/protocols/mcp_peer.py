"""The MCP server side of the tests: one set of tools and protocol handling,
served over HTTP (McpHttpServer) or over stdio (mcp_stdio_server.py)."""
import json
import os
import threading
import time

PROTOCOL = "2025-06-18"

TOOLS = [
    {"name": "echo", "title": "Echo", "description": "Echoes its arguments.",
     "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}},
     "outputSchema": {"type": "object"}, "annotations": {"readOnlyHint": True},
     "_meta": {"origin": "tests"}, "icons": [{"src": "https://example.com/i.png"}]},
    {"name": "add", "description": "Adds a and b.",
     "inputSchema": {"type": "object", "properties": {"a": {"type": "number"}, "b": {"type": "number"}}}},
    {"name": "fail", "description": "Reports a tool-level error."},
    {"name": "image", "title": "Picture", "inputSchema": {"type": "object"}},
    {"name": "pid", "inputSchema": {"type": "object"}},
    {"name": "gate_wait", "inputSchema": {"type": "object"}},
    {"name": "gate_open", "inputSchema": {"type": "object"}},
    {"name": "server_error", "inputSchema": {"type": "object"}},
]


class McpLogic:
    """Answers JSON-RPC messages. Records every message it was given."""

    def __init__(self, page_size=None, protocol_version=PROTOCOL, tools=None):
        self.page_size = page_size
        self.protocol_version = protocol_version
        self.tools = TOOLS if tools is None else tools
        self.messages = []
        self.gate = threading.Event()
        self.lock = threading.Lock()

    def calls(self, method):
        with self.lock:
            return [m for m in self.messages if m.get("method") == method]

    def handle(self, msg):
        """The response to msg, or None for a notification."""
        with self.lock:
            self.messages.append(msg)
        method = msg.get("method")
        if "id" not in msg:
            return None
        try:
            result = self._result(method, msg.get("params"))
        except RpcFailure as f:
            return {"jsonrpc": "2.0", "id": msg["id"], "error": {"code": f.code, "message": f.message}}
        return {"jsonrpc": "2.0", "id": msg["id"], "result": result}

    def _result(self, method, params):
        if method == "initialize":
            return {"protocolVersion": self.protocol_version,
                    "capabilities": {"tools": {"listChanged": False}},
                    "serverInfo": {"name": "test-server", "version": "1.0"},
                    "instructions": "Use the tools."}
        if method == "tools/list":
            cursor = (params or {}).get("cursor")
            start = int(cursor) if cursor else 0
            size = self.page_size or len(self.tools) or 1
            page = self.tools[start:start + size]
            result = {"tools": page, "_meta": {"page": start // size}}
            if start + size < len(self.tools):
                result["nextCursor"] = str(start + size)
            return result
        if method == "tools/call":
            return self._call(params["name"], params.get("arguments"))
        raise RpcFailure(-32601, "Method not found: %s" % method)

    def _call(self, name, args):
        if name == "echo":
            return {"content": [{"type": "text", "text": json.dumps(args)}],
                    "structuredContent": {"arguments": args}}
        if name == "add":
            return {"content": [{"type": "text", "text": str(args["a"] + args["b"])}]}
        if name == "fail":
            return {"content": [{"type": "text", "text": "boom"}], "isError": True,
                    "structuredContent": {"why": "asked to"}, "_meta": {"m": 1}}
        if name == "image":
            return {"content": [{"type": "text", "text": "a picture:"},
                                {"type": "image", "data": "AAAA", "mimeType": "image/png"}]}
        if name == "pid":
            return {"content": [{"type": "text", "text": str(os.getpid())}]}
        if name == "gate_wait":
            opened = self.gate.wait(20)
            return {"content": [{"type": "text", "text": "opened" if opened else "gate timeout"}]}
        if name == "gate_open":
            self.gate.set()
            return {"content": [{"type": "text", "text": "ok"}]}
        if name == "server_error":
            raise RpcFailure(-32000, (args or {}).get("message", "failed"))
        raise RpcFailure(-32602, "Unknown tool: %s" % name)


class RpcFailure(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def wait_until(predicate, seconds=10):
    """Polls predicate until it holds (or the time is up); returns its last value."""
    end = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() > end:
            return value
        time.sleep(0.01)
