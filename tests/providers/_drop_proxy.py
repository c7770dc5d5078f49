"""A loopback HTTP/1.1 proxy that can lose answers.

``DropProxy(upstream_port, drop)`` listens on 127.0.0.1 and keeps each
client connection alive across requests. Every request goes to the upstream
server on a connection of its own; ``drop(k, body)`` (k: the request's number
on its client connection, from 1; body: its bytes) picks the requests whose
answer the proxy reads from the upstream, swallows, and answers by closing the
client connection without a byte. So the upstream has done the work and the
client never hears of it.

``forwarded`` counts the requests passed on, ``dropped`` those whose answer
was swallowed, ``connections`` the client connections accepted.
"""

import socket
import threading

from _native_http import LoopbackListener


def _read_head(sock, buf):
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            return None, buf
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    return head, rest


def _headers(head):
    lines = head.split(b"\r\n")
    fields = []
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        fields.append((name.strip(), value.strip()))
    return lines[0], fields


def _field(fields, name):
    for k, v in fields:
        if k.lower() == name:
            return v
    return None


def _dechunk(body):
    out = b""
    while body:
        size_line, _, body = body.partition(b"\r\n")
        size = int(size_line.split(b";")[0] or b"0", 16)
        if size == 0:
            break
        out += body[:size]
        body = body[size + 2:]
    return out


class DropProxy(LoopbackListener):
    def __init__(self, upstream_port, drop):
        self.upstream_port = upstream_port
        self.drop = drop
        self.forwarded = 0
        self.dropped = 0
        self.connections = 0
        self._lock = threading.Lock()
        self._listen(backlog=16)

    def _accepted(self, conn):
        with self._lock:
            self.connections += 1
        threading.Thread(target=self._client, args=(conn,), daemon=True).start()

    def _client(self, conn):
        conn.settimeout(10)
        buf = b""
        on_this_connection = 0
        try:
            while not self._stop.is_set():
                head, buf = _read_head(conn, buf)
                if head is None:
                    return
                request_line, fields = _headers(head)
                length = int(_field(fields, b"content-length") or 0)
                while len(buf) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                body, buf = buf[:length], buf[length:]
                on_this_connection += 1
                with self._lock:
                    self.forwarded += 1
                answer = self._forward(request_line, fields, body)
                if self.drop(on_this_connection, body):
                    with self._lock:
                        self.dropped += 1
                    conn.shutdown(socket.SHUT_RDWR)
                    return
                conn.sendall(answer)
        except OSError:
            pass
        finally:
            conn.close()

    def _forward(self, request_line, fields, body):
        """The upstream's whole answer, re-framed with a Content-Length so the
        client connection stays usable."""
        kept = [(k, v) for k, v in fields if k.lower() not in (b"connection", b"content-length")]
        head = request_line + b"\r\n" + b"".join(k + b": " + v + b"\r\n" for k, v in kept)
        head += b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
        with socket.create_connection(("127.0.0.1", self.upstream_port), timeout=10) as up:
            up.sendall(head + body)
            data = b""
            while True:
                chunk = up.recv(65536)
                if not chunk:
                    break
                data += chunk
        raw_head, _, rest = data.partition(b"\r\n\r\n")
        status_line, answer_fields = _headers(raw_head)
        if (_field(answer_fields, b"transfer-encoding") or b"").lower() == b"chunked":
            rest = _dechunk(rest)
        elif _field(answer_fields, b"content-length") is not None:
            rest = rest[:int(_field(answer_fields, b"content-length"))]
        kept = [(k, v) for k, v in answer_fields
                if k.lower() not in (b"connection", b"content-length", b"transfer-encoding")]
        return (status_line + b"\r\n" + b"".join(k + b": " + v + b"\r\n" for k, v in kept)
                + b"Content-Length: %d\r\n\r\n" % len(rest) + rest)


class RawAnswerServer(LoopbackListener):
    """Answers every request on 127.0.0.1 with the given bytes as they are,
    then closes the connection; ``requests`` counts what it read."""

    def __init__(self, answer):
        self.answer = answer
        self.requests = 0
        self._listen()

    def _accepted(self, conn):
        with conn:
            conn.settimeout(10)
            try:
                head, rest = _read_head(conn, b"")
                if head is None:
                    return
                length = int(_field(_headers(head)[1], b"content-length") or 0)
                while len(rest) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    rest += chunk
                self.requests += 1
                conn.sendall(self.answer)
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
