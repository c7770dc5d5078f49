"""A loopback TCP proxy in front of the test PostgreSQL server that stalls,
cuts and delays connections at chosen moments.

``PgProxy(upstream_port)`` listens on 127.0.0.1 and forwards each client
connection to the server's port. ``rule`` (set at any time) decides what
happens to connections from then on:

- ``"stall_new"``: connections accepted from now on are held (nothing
  forwarded either way: a connect never completes);
- ``"stall"``: every connection stops forwarding in both directions;
- ``"stall_answers"``: the server's answers are no longer passed on;
- ``"stall_after_bytes"``: after ``limit`` more bytes from the client, the
  proxy stops reading from it (a large value cannot be sent);
- ``"on_commit"``: the first client chunk that holds the COMMIT statement triggers
  ``action``. The chunk is forwarded and the server's answers are passed on
  up to COMMIT's own, which is held back with all after it; then
  ``"stall"`` passes nothing more on, ``"cut"`` runs ``between()`` (another
  writer acting before the client hears anything) and closes the client
  connection. ``"swallow"`` never forwards the chunk and closes the client
  connection, keeping the server's side open (a network that dropped both
  ways). ``"hold"`` forwards the messages before COMMIT, passes their
  answers on, then closes the client connection, keeping the server's side
  open with its transaction in progress. The rule then goes back to
  forwarding.
  With ``commit_marker`` (bytes) set, only a COMMIT chunk that also holds
  it triggers the action (a transaction's last statements go out as one
  chunk with their parameters).
- ``"on_marker"``: the first client chunk that holds ``marker`` is
  forwarded, then ``between()`` runs before any answer to it is passed on
  (a client stopped right after sending it); the rule then goes back to
  forwarding.
- ``delay`` (seconds) is added before each chunk forwarded.

``rule = None`` forwards everything; held connections stay held.

``cut()`` ends every connection at once, the client's side first (a network
that went away: each client sees its connection end before the server does).
"""

import socket
import threading
import time

from loopback import LoopbackListener

# The text of the COMMIT statement as a client message carries it (a query
# ends with NUL): not the "READ COMMITTED" of a write's BEGIN.
COMMIT = b"COMMIT\x00"


class PgProxy(LoopbackListener):
    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.rule = None
        self.action = None
        self.limit = 0
        self.delay = 0.0
        self.between = None
        self.commit_marker = None
        self.marker = None
        self.fired = threading.Event()
        self._held = []
        self._clients = []
        self._lock = threading.Lock()
        self._listen(backlog=32)

    def _accepted(self, conn):
        self._clients.append(conn)
        if self.rule == "stall_new":
            self._held.append(conn)
            return
        try:
            up = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=5)
        except OSError:
            conn.close()
            return
        self._held.append(up)
        state = {"closed": False, "watch_commit": False, "commit_seen": False, "client_stalled": False}
        threading.Thread(target=self._client_side, args=(conn, up, state), daemon=True).start()
        threading.Thread(target=self._server_side, args=(conn, up, state), daemon=True).start()

    def _wait_while(self, cond):
        while cond() and not self.stopped():
            time.sleep(0.02)

    def _client_side(self, conn, up, state):
        sent_since = 0
        try:
            while not self.stopped() and not state["closed"]:
                self._wait_while(lambda: self.rule == "stall" or state["client_stalled"])
                if self.rule == "stall_after_bytes" and sent_since >= self.limit:
                    state["client_stalled"] = True
                    continue
                data = conn.recv(65536)
                if not data:
                    break
                self._wait_while(lambda: self.rule == "stall")
                if self.delay:
                    time.sleep(self.delay)
                if self.rule == "stall_after_bytes":
                    sent_since += len(data)
                if self.rule == "on_marker" and self.marker in data:
                    with self._lock:
                        mine = self.rule == "on_marker"
                        if mine:
                            self.rule = None
                    if mine:
                        state["hold_answers"] = True
                        up.sendall(data)
                        self.between()
                        state["hold_answers"] = False
                        self.fired.set()
                        continue
                if self.rule == "on_commit" and COMMIT in data and (
                        self.commit_marker is None or self.commit_marker in data):
                    with self._lock:
                        mine = self.rule == "on_commit"
                        action = self.action
                        if mine:
                            self.rule = None
                    if mine:
                        self._commit(conn, up, state, data, action)
                        return
                up.sendall(data)
        except OSError:
            pass
        finally:
            if not state.get("keep_upstream"):
                self._close(conn, up, state)

    def _commit(self, conn, up, state, data, action):
        if action == "swallow":
            state["keep_upstream"] = True
            state["closed"] = True
            conn.close()
            self.fired.set()
            return
        if action == "hold":
            # Everything before the COMMIT message reaches the server and its
            # answers the client; then the client connection is closed and the
            # server's kept open, its transaction still in progress.
            at = 0
            while at + 5 <= len(data):
                size = 1 + int.from_bytes(data[at + 1:at + 5], "big")
                if COMMIT in data[at:at + size]:
                    break
                at += size
            up.sendall(data[:at])
            time.sleep(0.3)
            state["keep_upstream"] = True
            state["closed"] = True
            conn.close()
            self.fired.set()
            return
        # The server's answers are passed on up to COMMIT's own, which is
        # held back with all after it.
        state["watch_commit"] = True
        up.sendall(data)
        self._wait_while(lambda: not state["commit_seen"] and not state["closed"])
        if action == "stall":
            self.fired.set()
            self._wait_while(lambda: not state["closed"])
            return
        if self.between is not None:
            self.between()
        self.fired.set()

    def _server_side(self, conn, up, state):
        pending = b""
        try:
            up.settimeout(0.05)
            while not self.stopped() and not state["closed"]:
                if self.rule in ("stall", "stall_answers") and not state["watch_commit"]:
                    time.sleep(0.02)
                    continue
                try:
                    data = up.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    break
                # A stall set while this thread waited holds what came meanwhile.
                self._wait_while(lambda: self.rule in ("stall", "stall_answers") and not state["watch_commit"])
                if state["commit_seen"]:
                    continue  # held back
                if state["watch_commit"]:
                    pending += data
                    data = b""
                    while len(pending) >= 5:
                        size = 1 + int.from_bytes(pending[1:5], "big")
                        if len(pending) < size:
                            break
                        message, pending = pending[:size], pending[size:]
                        if message[:1] == b"C" and message[5:].startswith(b"COMMIT"):
                            state["commit_seen"] = True
                            break
                        data += message
                self._wait_while(lambda: state.get("hold_answers"))
                if self.delay:
                    time.sleep(self.delay)
                if data:
                    conn.sendall(data)
        except OSError:
            pass
        finally:
            if not state.get("keep_upstream"):
                self._close(conn, up, state)

    @staticmethod
    def _close(conn, up, state):
        state["closed"] = True
        for s in (conn, up):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def cut(self):
        for s in [*self._clients, *self._held]:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                s.close()
            except OSError:
                pass

    def close(self):
        super().close()
        for s in self._held:
            try:
                s.close()
            except OSError:
                pass
