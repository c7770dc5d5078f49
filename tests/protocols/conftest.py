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
    # Tests open a thousand connections at once: each is queued by the
    # kernel until the accepting thread (slow under a sanitizer) takes it.
    request_queue_size = 1024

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


# --- Real peers: servers written with the MCP and A2A Python SDKs ----------

import os  # noqa: E402
import socket  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402

ROOT = HERE.parents[1]
PEERS = HERE / "peers"


def peer_env():
    # The peers run in their own environment: none of the sanitizer preload,
    # allocator or path settings of the test run reach them.
    drop = {"LD_PRELOAD", "PYTHONMALLOC", "PYTHONPATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONHOME"}
    env = {k: v for k, v in os.environ.items() if k not in drop}
    env["PYTHONWARNINGS"] = "ignore"
    return env


@pytest.fixture(scope="session")
def peer_python():
    """The python of the peers' virtual environment (scripts/peer-venv.sh
    builds it once under build/ and reuses it). Without it the real-peer
    tests cannot run, and that is a failure, never a skip."""
    env = peer_env()
    env["PYTHON"] = sys.executable
    run = subprocess.run([str(ROOT / "scripts" / "peer-venv.sh")], capture_output=True, text=True, env=env,
                         timeout=900)
    if run.returncode != 0:
        pytest.fail("the peers' virtual environment could not be built (scripts/peer-venv.sh):\n" + run.stderr[-3000:])
    return run.stdout.strip().splitlines()[-1]


class PeerServer:
    """A peer's HTTP server in a process of its own, on a free loopback port."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     env=peer_env())
        line = self.proc.stdout.readline()  # "port N", printed before anything can hang
        if not line.startswith("port "):
            self.close()
            raise RuntimeError("peer server did not start: %r" % line)
        self.port = int(line.split()[1])
        self.url = "http://127.0.0.1:%d" % self.port
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.close()
                    raise RuntimeError("peer server on port %d never accepted a connection" % self.port)
                time.sleep(0.02)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def mcp_peer_argv(peer_python, *args):
    return [peer_python, str(PEERS / "mcp_server.py"), *args]


@pytest.fixture
def start_peer():
    started = []

    def start(argv):
        server = PeerServer(argv)
        started.append(server)
        return server

    yield start
    for server in started:
        server.close()


@pytest.fixture(scope="session")
def sdk_mcp_servers(peer_python):
    """One SDK MCP server per HTTP mode, shared by the tests that leave it
    running: "json", "sse" (event-stream answers) and "stateless"."""
    servers = {}

    def get(mode):
        if mode not in servers:
            servers[mode] = PeerServer(mcp_peer_argv(peer_python, "http", mode))
        return servers[mode]

    yield get
    for server in servers.values():
        server.close()
