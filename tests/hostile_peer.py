"""A hostile HTTP peer on 127.0.0.1 for the network clients' bound tests.

``HostilePeer(script)`` listens on a free loopback port; every connection
(at most ``max_connections``) runs on a daemon thread: each request on it is
read (head and Content-Length body) and handed to ``script(peer, conn,
request)``, which writes whatever it likes with ``peer.send`` and returns
True to read another request on the same connection. Scripts must stop
when ``peer.stopped()`` (set by ``close``, and by the peer's own time limit
``lifetime``), so no server outlives its test.

The module also holds the answers the tests share: heads, chunked pieces,
event-stream lines and WebSocket frames.
"""

import json
import socket
import struct
import tempfile
import threading
import time

from loopback import LoopbackListener


class Request:
    def __init__(self, head, body):
        self.head = head
        self.body = body
        lines = head.split(b"\r\n")
        self.method, self.path = lines[0].split(b" ")[:2]
        self.headers = {}
        for line in lines[1:]:
            if b":" in line:
                k, v = line.split(b":", 1)
                self.headers[k.strip().lower().decode()] = v.strip().decode()

    def json(self):
        return json.loads(self.body) if self.body else None


class HostilePeer(LoopbackListener):
    def __init__(self, script, lifetime=30.0, max_connections=16):
        self.script = script
        self.requests = []
        self.connections = 0
        self._max = max_connections
        self._end = time.monotonic() + lifetime
        self._threads = []
        self._listen()
        self.host = "127.0.0.1:%d" % self.port

    def stopped(self):
        return self._stop.is_set() or time.monotonic() >= self._end

    def close(self):
        self._stop.set()
        self._thread.join(5)
        for t in self._threads:
            t.join(5)
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, conn, data):
        """Sends all of data unless the peer stops or the client left; False then."""
        view = memoryview(data)
        while view:
            if self.stopped():
                return False
            try:
                n = conn.send(view)
            except socket.timeout:
                continue
            except OSError:
                return False
            view = view[n:]
        return True

    def wait(self, seconds):
        """Sleeps up to seconds, less when the peer stops."""
        self._stop.wait(max(0.0, min(seconds, self._end - time.monotonic())))

    def _accepted(self, conn):
        if self.connections >= self._max:
            conn.close()
            return
        self.connections += 1
        t = threading.Thread(target=self._run, args=(conn,), daemon=True)
        self._threads.append(t)
        t.start()

    def _run(self, conn):
        conn.settimeout(0.1)
        buf = b""
        try:
            while not self.stopped():
                request, buf = self._read_request(conn, buf)
                if request is None:
                    return
                self.requests.append(request)
                if not self.script(self, conn, request):
                    return
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _read_request(self, conn, buf):
        while b"\r\n\r\n" not in buf:
            chunk = self._recv(conn)
            if not chunk:
                return None, b""
            buf += chunk
        head, rest = buf.split(b"\r\n\r\n", 1)
        request = Request(head, b"")
        length = int(request.headers.get("content-length", "0"))
        while len(rest) < length:
            chunk = self._recv(conn)
            if not chunk:
                return None, b""
            rest += chunk
        request.body = rest[:length]
        return request, rest[length:]

    def _recv(self, conn):
        while not self.stopped():
            try:
                return conn.recv(65536)
            except socket.timeout:
                continue
        return b""


# --- pieces of answers ------------------------------------------------------

def head(status=200, content_type="application/json", headers=(), length=None, chunked=False):
    lines = ["HTTP/1.1 %d X" % status, "Content-Type: " + content_type]
    if length is not None:
        lines.append("Content-Length: %d" % length)
    if chunked:
        lines.append("Transfer-Encoding: chunked")
    lines += ["%s: %s" % kv for kv in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def whole(body, status=200, content_type="application/json", headers=()):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    return head(status, content_type, headers, length=len(data)) + data


def chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


def event(obj, name=None):
    text = ("event: %s\n" % name if name else "") + "data: " + (obj if isinstance(obj, str) else json.dumps(obj))
    return (text + "\n\n").encode()


def endless_error(peer, conn, request):
    """A script: an HTTP 500 answer whose chunked body never ends."""
    peer.send(conn, head(status=500, chunked=True))
    block = chunk(b"e" * 65536)
    while peer.send(conn, block):
        pass
    return False


def jsonrpc_result(request, result):
    return {"jsonrpc": "2.0", "id": request.json()["id"], "result": result}


def ws_frame(opcode, payload=b"", fin=True, declared=None):
    """A server frame (unmasked); declared overrides the length field."""
    n = len(payload) if declared is None else declared
    first = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        return first + bytes([n]) + payload
    if n < 65536:
        return first + bytes([126]) + struct.pack(">H", n) + payload
    return first + bytes([127]) + struct.pack(">Q", n) + payload


def ws_accept(request):
    import base64
    import hashlib
    key = request.headers["sec-websocket-key"]
    digest = hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()
    return ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: %s\r\n\r\n" % base64.b64encode(digest).decode()).encode()


def peak_rss_code(body, reference=None):
    """Python source for a child process: runs body (which may raise), then
    prints a JSON line {"error": text or None, "seconds": s, "cpu": the
    processor time it took (all threads), "rss_mb": peak resident size,
    "gap": the longest a thread that ticks every 10 ms went without a tick
    meanwhile (how long the body kept the interpreter lock), "ref": the
    processor time of Python's json.loads of the file at reference, if one
    is given, after the body (a baseline of the same host and load that cpu
    is bounded against)}.
    The gap counts the process's CPU time, not the wall clock's (the smaller
    of the two): a body that keeps the lock works all the while, whereas on a
    loaded machine a process that waits for a core gets no tick in either."""
    indented = "\n".join("    " + line for line in body.strip().splitlines())
    return (
        "import json, threading, time\n"
        "import zelmarik_engine as zk\n"
        "ticks, done = [], threading.Event()\n"
        "def tick():\n"
        "    while not done.is_set():\n"
        "        ticks.append((time.monotonic(), time.process_time()))\n"
        "        time.sleep(0.01)\n"
        "ticker = threading.Thread(target=tick, daemon=True)\n"
        "ticker.start()\n"
        "t0 = (time.monotonic(), time.process_time())\n"
        "error = None\n"
        "try:\n" + indented + "\n"
        "except Exception as e:\n"
        "    error = type(e).__name__ + ': ' + str(e)\n"
        "t1 = (time.monotonic(), time.process_time())\n"
        "done.set()\n"
        "ticker.join()\n"
        "gap = max((min(b[0] - a[0], b[1] - a[1]) for a, b in zip([t0] + ticks, ticks + [t1])\n"
        "           if b[0] >= t0[0] and a[0] <= t1[0]), default=0)\n"
        # VmHWM, not ru_maxrss: the latter keeps the parent's peak across fork and exec.
        "hwm = [l for l in open('/proc/self/status') if l.startswith('VmHWM:')][0].split()[1]\n"
        "ref = None\n"
        "if %r:\n"
        "    text = open(%r, 'rb').read()\n"
        "    r0 = time.process_time()\n"
        "    json.loads(text)\n"
        "    ref = time.process_time() - r0\n"
        "print(json.dumps({'error': error, 'seconds': t1[0] - t0[0], 'cpu': t1[1] - t0[1], 'rss_mb': int(hwm) / 1024,\n"
        "                  'gap': gap, 'ref': ref}))\n" % (reference, reference)
    )


# Peak resident size allowed for a child facing a hostile peer: the
# interpreter with the module (about 30 MB) plus a few times the 16 MiB
# answer cap.
RSS_BOUND_MB = 128


def run_measured(run_python, body, timeout=300, reference=None):
    """peak_rss_code(body) run in a child; reference (bytes of JSON), if
    given, is what its "ref" parses. The timeout only keeps a hung child from
    hanging the suite: on two loaded cores a child reading 16 MiB can take
    a minute."""
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        if reference is not None:
            f.write(reference)
            f.flush()
        proc = run_python(peak_rss_code(body, f.name if reference is not None else None), timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])
