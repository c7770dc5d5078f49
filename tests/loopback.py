"""The TCP listener every loopback test server is built on: 127.0.0.1, a
free port, an accept loop on a daemon thread that hands each connection to
``_accepted(conn)`` on that thread until ``stopped()``."""

import socket
import threading


class LoopbackListener:
    def _listen(self, backlog=8):
        self._stop = threading.Event()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(backlog)
        self._sock.settimeout(0.05)
        self.port = self._sock.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def stopped(self):
        return self._stop.is_set()

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self._sock.close()

    def _serve(self):
        while not self.stopped():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self._accepted(conn)
