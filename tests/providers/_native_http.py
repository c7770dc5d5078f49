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
"""

import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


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
                    server.requests.append(Recorded(self.command, self.path, headers, body))
                    reply = server._replies.pop(0) if len(server._replies) > 1 else (
                        server._replies[0] if server._replies else {"json": {}})
                server._answer(self, reply)

            do_POST = _handle
            do_GET = _handle

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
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
