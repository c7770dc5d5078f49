"""An MCP server written with the MCP Python SDK (FastMCP), for the tests.
It runs in the peers' own virtual environment, never in the tested
interpreter.

    sdk_mcp_server.py stdio
    sdk_mcp_server.py http MODE      MODE: json, sse or stateless

Over HTTP it listens on a free loopback port and prints "port N" first.
Over stdio, with ZK_PEER_READY set, it creates that file once its imports
are done and it is about to serve.
Tools: echo, add (structured), picture (an image), fail (a tool error),
together (waits until n calls are in flight), ping_client (pings the client
within the call), ask_client (a sampling request the client does not offer),
pid, exit_now (the server dies within the call), log (the HTTP requests seen
so far). tools/list is paged, three tools a page.
"""
import asyncio
import base64
import os
import socket
import sys
from datetime import timedelta

from pydantic import BaseModel

from mcp import types
from mcp.server.fastmcp import Context, FastMCP, Image
from mcp.shared.exceptions import McpError
from mcp.shared.message import ServerMessageMetadata

PAGE = 3
PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")

mode = sys.argv[2] if len(sys.argv) > 2 else "stdio"
app = FastMCP("sdk-peer", instructions="A real server.", json_response=mode == "json",
              stateless_http=mode == "stateless", log_level="WARNING")
requests_seen = []  # (method, session id, status) of every HTTP request
in_flight = {"n": 0}
arrived = asyncio.Event()


class Sum(BaseModel):
    total: int
    inputs: list[int]


@app.tool(description="Echoes the text.")
def echo(text: str) -> str:
    return text


@app.tool(description="Adds a and b.")
def add(a: int, b: int) -> Sum:
    return Sum(total=a + b, inputs=[a, b])


@app.tool()
def picture() -> Image:
    return Image(data=PNG, format="png")


@app.tool()
def fail(message: str) -> str:
    raise ValueError(message)


@app.tool()
async def together(n: int) -> str:
    """Returns once n calls of it are in flight at the same time."""
    in_flight["n"] += 1
    arrived.set()
    try:
        async def met():
            while in_flight["n"] < n:
                arrived.clear()
                await arrived.wait()
        await asyncio.wait_for(met(), 10)
        arrived.set()
        return "met %d" % n
    finally:
        in_flight["n"] -= 1


async def ask(ctx, request, result_type):
    # Sent within the call, so that it travels on the call's own stream.
    return await ctx.session.send_request(
        types.ServerRequest(request), result_type, request_read_timeout_seconds=timedelta(seconds=5),
        metadata=ServerMessageMetadata(related_request_id=ctx.request_id))


@app.tool()
async def ping_client(ctx: Context) -> str:
    await ask(ctx, types.PingRequest(method="ping"), types.EmptyResult)
    return "pong received"


@app.tool()
async def ask_client(ctx: Context) -> str:
    request = types.CreateMessageRequest(
        method="sampling/createMessage",
        params=types.CreateMessageRequestParams(
            messages=[types.SamplingMessage(role="user", content=types.TextContent(type="text", text="hi"))],
            maxTokens=5))
    try:
        await ask(ctx, request, types.CreateMessageResult)
    except McpError as e:
        return "refused: %d %s" % (e.error.code, e.error.message)
    return "answered"


@app.tool()
def pid() -> str:
    return str(os.getpid())


@app.tool()
def exit_now() -> str:
    sys.stdout.flush()
    os._exit(7)


@app.tool()
def log() -> list[list[str]]:
    return [list(r) for r in requests_seen]


@app._mcp_server.list_tools()
async def paged(request: types.ListToolsRequest) -> types.ListToolsResult:
    tools = await app.list_tools()
    cursor = request.params.cursor if request is not None and request.params is not None else None
    if request is None:
        return types.ListToolsResult(tools=tools)  # the SDK's own cache refresh
    start = int(cursor or 0)
    end = start + PAGE
    return types.ListToolsResult(tools=tools[start:end], nextCursor=str(end) if end < len(tools) else None)


def recording(inner):
    async def asgi(scope, receive, send):
        if scope["type"] != "http":
            return await inner(scope, receive, send)
        session = dict(scope["headers"]).get(b"mcp-session-id", b"").decode()

        async def send_and_record(message):
            if message["type"] == "http.response.start":
                requests_seen.append((scope["method"], session, str(message["status"])))
            await send(message)

        return await inner(scope, receive, send_and_record)
    return asgi


def main():
    if sys.argv[1] == "stdio":
        if os.environ.get("ZK_PEER_READY"):
            open(os.environ["ZK_PEER_READY"], "w").close()
        app.run("stdio")
        return
    import uvicorn
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    print("port %d" % sock.getsockname()[1], flush=True)
    config = uvicorn.Config(recording(app.streamable_http_app()), log_level="warning", lifespan="on")
    uvicorn.Server(config).run(sockets=[sock])


if __name__ == "__main__":
    main()
