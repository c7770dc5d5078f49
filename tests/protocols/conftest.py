import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from mcp_peer import McpLogic

HERE = Path(__file__).resolve().parent
STDIO_SERVER = str(HERE / "mcp_stdio_server.py")


@pytest.fixture(scope="session")
def mcp(zk):
    return zk.mcp


@pytest.fixture(scope="session")
def a2a(zk):
    return zk.a2a


def stdio_argv(*options):
    return [sys.executable, STDIO_SERVER, *options]


class QuietServer(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client that left early (the tests make them) is no news


class HttpPeer:
    """A loopback HTTP server in a thread. `respond(handler, body)` answers a
    POST; `requests` records (method, path, headers, body) of every request."""

    def __init__(self, respond):
        self.respond = respond
        self.requests = []
        self.release = threading.Event()  # handlers that hang wait for this
        peer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def _record(self, body):
                headers = {}
                for k, v in self.headers.items():  # repeated headers joined, as HTTP allows
                    k = k.lower()
                    headers[k] = headers[k] + ", " + v if k in headers else v
                peer.requests.append((self.command, self.path, headers, body))

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                self._record(body)
                peer.respond(self, body)

            def do_GET(self):
                self._record(b"")
                peer.respond(self, None)

            def do_DELETE(self):
                self._record(b"")
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def reply(self, status, body, content_type="application/json", headers=()):
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                for k, v in headers:
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(data)

        self.server = QuietServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()

    def posted(self):
        """The JSON bodies of the POSTs, in order."""
        return [json.loads(r[3]) for r in self.requests if r[0] == "POST"]


class McpHttpServer(HttpPeer):
    """An MCP server over HTTP. Answers with JSON, or with an event stream
    when `sse` is set; hands out a session id; `override(handler, msg)` may
    answer a message itself (returning True)."""

    def __init__(self, logic=None, sse=False, session_id="session-1"):
        self.logic = logic or McpLogic()
        self.sse = sse
        self.session_id = session_id
        self.override = None
        super().__init__(self._respond)

    def _respond(self, handler, body):
        msg = json.loads(body)
        if self.override and self.override(handler, msg):
            return
        reply = self.logic.handle(msg)
        if reply is None:
            handler.reply(202, b"")
            return
        headers = [("Mcp-Session-Id", self.session_id)] if msg.get("method") == "initialize" and self.session_id else []
        if not self.sse:
            handler.reply(200, reply, headers=headers)
            return
        # An event stream: a progress notification first, then the answer,
        # then the stream stays open until the test ends.
        handler.send_response(200)
        handler.send_header("Content-Type", "text/event-stream")
        for k, v in headers:
            handler.send_header(k, v)
        handler.end_headers()
        note = {"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progress": 1}}
        handler.wfile.write(b": keep-alive\n\nevent: message\ndata: " + json.dumps(note).encode() + b"\n\n")
        handler.wfile.write(b"data: " + json.dumps(reply).encode() + b"\n\n")
        handler.wfile.flush()
        self.release.wait(30)
        handler.close_connection = True


@pytest.fixture
def mcp_server():
    servers = []

    def make(**kwargs):
        s = McpHttpServer(**kwargs)
        servers.append(s)
        return s

    yield make
    for s in servers:
        s.close()


@pytest.fixture
def http_peer():
    peers = []

    def make(respond):
        p = HttpPeer(respond)
        peers.append(p)
        return p

    yield make
    for p in peers:
        p.close()
