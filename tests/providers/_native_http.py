"""Loopback HTTP servers for the native-provider tests.

A ``LoopbackServer`` listens on 127.0.0.1 on a free port in a daemon thread,
answers each request with the next scripted reply (the last one repeats) and
records every request it saw. Replies are dicts:

    {"json": obj, "status": 200, "headers": {...}}   one JSON document
    {"sse": [event, ...], "status": 200}             server-sent events; each
                                                     event is a dict (sent as
                                                     "data: <json>") or a str
                                                     (sent as it is)
    {"raw": b"...", "status": 200, "headers": {...}} bytes as they are
    {"hang": seconds}                                 say nothing for that long
                                                     (bounded), then close
A reply may also be a callable that gets the ``Recorded`` request and returns
one of these dicts.
"""

import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from loopback import LoopbackListener  # noqa: F401 (the test servers here and in _drop_proxy)


class Recorded:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers
        self.raw = body
        try:
            self.json = json.loads(body) if body else None
        except ValueError:
            self.json = None


class _Server(ThreadingHTTPServer):
    # Hundreds of calls may connect at once (the engine's transfers all go out
    # together): a listen queue of 5 would drop what a real server accepts.
    request_queue_size = 1024
    daemon_threads = True


class LoopbackServer:
    def __init__(self):
        self.requests = []
        self._replies = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # keep test output clean
                pass

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                headers = {k.lower(): v for k, v in self.headers.items()}
                with server._lock:
                    recorded = Recorded(self.command, self.path, headers, body)
                    server.requests.append(recorded)
                    reply = server._replies.pop(0) if len(server._replies) > 1 else (
                        server._replies[0] if server._replies else {"json": {}})
                if callable(reply):
                    reply = reply(recorded)
                server._answer(self, reply)

            do_POST = _handle
            do_GET = _handle
            do_DELETE = _handle

        self._httpd = _Server(("127.0.0.1", 0), Handler)
        self.port = self._httpd.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    def reply(self, *replies):
        with self._lock:
            self._replies = list(replies)

    def close(self):
        self._stop.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(5)

    def _answer(self, h, reply):
        status = reply.get("status", 200)
        headers = dict(reply.get("headers", {}))
        if "hang" in reply:
            self._stop.wait(min(float(reply["hang"]), 10.0))
            h.close_connection = True
            return
        if "sse" in reply:
            h.send_response(status)
            h.send_header("Content-Type", "text/event-stream")
            h.send_header("Connection", "close")
            for k, v in headers.items():
                h.send_header(k, v)
            h.end_headers()
            h.close_connection = True
            for event in reply["sse"]:
                text = event if isinstance(event, str) else "data: " + json.dumps(event) + "\n\n"
                try:
                    h.wfile.write(text.encode())
                    h.wfile.flush()
                except OSError:
                    return
            return
        if "json" in reply:
            data = json.dumps(reply["json"]).encode()
            headers.setdefault("Content-Type", "application/json")
        else:
            data = reply.get("raw", b"")
        h.send_response(status)
        for k, v in headers.items():
            h.send_header(k, v)
        h.send_header("Content-Length", str(len(data)))
        h.end_headers()
        h.wfile.write(data)


def openai_answer(content="hello", tool_calls=None, finish="stop", usage=(3, 5, 8)):
    message = {"role": "assistant", "content": content}
    if tool_calls:
        message["tool_calls"] = [
            {"id": i, "type": "function", "function": {"name": n, "arguments": a}} for i, n, a in tool_calls
        ]
    return {
        "id": "chatcmpl-1",
        "object": "chat.completion",
        "choices": [{"index": 0, "message": message, "finish_reason": finish}],
        "usage": {"prompt_tokens": usage[0], "completion_tokens": usage[1], "total_tokens": usage[2]},
    }


def openai_stream(pieces, finish="stop", usage=(3, 5, 8)):
    events = [{"choices": [{"index": 0, "delta": {"role": "assistant", "content": ""}}]}]
    events += [{"choices": [{"index": 0, "delta": {"content": p}, "finish_reason": None}]} for p in pieces]
    events.append({"choices": [{"index": 0, "delta": {}, "finish_reason": finish}]})
    events.append({"choices": [], "usage": {"prompt_tokens": usage[0], "completion_tokens": usage[1],
                                            "total_tokens": usage[2]}})
    events.append("data: [DONE]\n\n")
    return events


def wait_until(predicate, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


class LoopbackWebSocketServer(LoopbackListener):
    """A minimal WebSocket server on 127.0.0.1 for the WebSocket transport.

    Each connection: the upgrade request is recorded (path, headers); with
    ``status`` 101 the server reads one client message (recorded as JSON),
    then sends the scripted ``messages`` and a close frame. Items of
    ``messages``: a dict (one text frame of its JSON), {"fragments": obj}
    (the JSON split over a text frame and continuation frames),
    {"payload_bytes": n} (one text frame of n bytes), {"raw": b"..."} (one
    text frame of those bytes), {"close": True} (close
    now) or {"hang": seconds}. Other statuses answer the upgrade with that
    status, ``headers`` and ``body``."""

    GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

    def __init__(self):
        self.requests = []
        self.received = []
        self.status = 101
        self.headers = {}
        self.body = b""
        self.extra_head = ""
        self.messages = []
        self._listen()

    def _accepted(self, conn):
        threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    @staticmethod
    def _frame(opcode, payload, fin=True):
        head = bytes([(0x80 if fin else 0) | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + n.to_bytes(2, "big")
        else:
            head += bytes([127]) + n.to_bytes(8, "big")
        return head + payload

    def _read_exact(self, conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise OSError("closed")
            data += chunk
        return data

    def _read_frame(self, conn):
        b0, b1 = self._read_exact(conn, 2)
        n = b1 & 0x7F
        if n == 126:
            n = int.from_bytes(self._read_exact(conn, 2), "big")
        elif n == 127:
            n = int.from_bytes(self._read_exact(conn, 8), "big")
        mask = self._read_exact(conn, 4) if b1 & 0x80 else b"\0\0\0\0"
        payload = bytes(c ^ mask[i % 4] for i, c in enumerate(self._read_exact(conn, n)))
        return b0 & 0x0F, payload

    def _handle(self, conn):
        import base64
        import hashlib
        conn.settimeout(10)
        try:
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 65536:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            lines = head.split(b"\r\n\r\n", 1)[0].decode().split("\r\n")
            method, path, _ = lines[0].split(" ", 2)
            headers = {}
            for line in lines[1:]:
                k, _, v = line.partition(":")
                headers[k.strip().lower()] = v.strip()
            self.requests.append(Recorded(method, path, headers, b""))
            if self.status != 101:
                hdrs = "".join("%s: %s\r\n" % kv for kv in self.headers.items())
                conn.sendall(("HTTP/1.1 %d Refused\r\n%sContent-Length: %d\r\n\r\n"
                              % (self.status, hdrs, len(self.body))).encode() + self.body)
                return
            accept = base64.b64encode(hashlib.sha1((headers["sec-websocket-key"] + self.GUID).encode()).digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         + self.extra_head.encode() + b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            opcode, payload = self._read_frame(conn)
            self.received.append(json.loads(payload))
            for item in self.messages:
                if "close" in item:
                    conn.sendall(self._frame(8, (1000).to_bytes(2, "big")))
                    return
                if "hang" in item:
                    self._stop.wait(min(float(item["hang"]), 10.0))
                    return
                if "payload_bytes" in item:
                    conn.sendall(self._frame(1, b"x" * item["payload_bytes"]))
                elif "raw" in item:
                    conn.sendall(self._frame(1, item["raw"]))
                elif "fragments" in item:
                    data = json.dumps(item["fragments"]).encode()
                    third = max(1, len(data) // 3)
                    parts = [data[:third], data[third:2 * third], data[2 * third:]]
                    conn.sendall(self._frame(1, parts[0], fin=False) + self._frame(0, parts[1], fin=False)
                                 + self._frame(0, parts[2], fin=True))
                else:
                    conn.sendall(self._frame(1, json.dumps(item).encode()))
            conn.sendall(self._frame(8, (1000).to_bytes(2, "big")))
            try:
                self._read_frame(conn)
            except OSError:
                pass
        except (OSError, ValueError, KeyError):
            pass
        finally:
            conn.close()
