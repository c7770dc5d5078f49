"""Node builders shared by the asyncio tests."""

import os
import time

import zelmarik_engine as zk
from engine_helpers import chain, compile_graph, graph, node_type, write  # noqa: F401


def counting(name, calls):
    """A node type that appends `name` to calls and bumps channel "x"."""
    def count(node, input):
        calls.append(name)
        return write("x", (input.state.get("x") or 0) + 1)
    count.__name__ = name
    return node_type(count)


def polling(started, stopped, seconds=10.0):
    """A node type that runs for `seconds` unless its run is cancelled; it
    sets `started` when it begins and `stopped` once it saw the cancel."""
    def poll(node, input):
        started.set()
        token = input.ctx.cancel_token
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if token is not None and token.is_cancelled():
                stopped.set()
                return None
            time.sleep(0.005)
        return write("slow", "finished")
    return node_type(poll)


def model_engine(server, after_type):
    """An engine whose llm_call node asks the native OpenAI provider at
    server.url (30 s limit), followed by a node of after_type."""
    provider = zk.OpenAIProvider(base_url=server.url, allow_insecure_loopback=True, api_key="k",
                                 timeout_seconds=30)
    defn = graph({"ask": "llm_call", "after": after_type}, [("__start__", "ask"), ("ask", "after")],
                 {"messages": {"reducer": "append", "default": []}})
    return compile_graph(defn, zk.NodeContext(provider=provider, model="m"))


USER_TURN = {"messages": [{"role": "user", "content": "hi"}]}


def _thread_names():
    names = []
    for task in sorted(os.listdir("/proc/self/task")):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                names.append((task, f.read().strip()))
        except OSError:  # the thread ended meanwhile
            names.append((task, None))
    return names


def runtime_threads(timeout=10.0):
    """How many threads of this process are named as the asynchronous
    runtime's run threads. Threads that end while the listing is read make it come out
    short or long, so it is read until two readings in a row agree and no
    thread ended during them."""
    deadline = time.monotonic() + timeout
    while True:
        first, second = _thread_names(), _thread_names()
        settled = first == second and all(name is not None for _, name in second)
        if settled or time.monotonic() > deadline:
            return [name for _, name in second].count("zelmarik-node")
        time.sleep(0.01)


def thread_name():
    """The name of the calling thread as the system knows it."""
    import threading
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
        return f.read().strip()


class HangingServer:
    """A loopback HTTP endpoint that reads each request and never answers.
    `received` is set when a request has arrived, `closed` when the client
    then closed the connection (an interrupted call)."""

    def __init__(self):
        import socketserver
        import threading
        received, closed = self.received, self.closed = threading.Event(), threading.Event()

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                try:
                    while self.request.recv(65536):
                        received.set()
                except OSError:
                    pass
                closed.set()

        self._server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    def close(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)
