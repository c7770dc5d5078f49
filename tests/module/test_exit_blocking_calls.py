"""Interpreter exit while a daemon thread is blocked inside a binding that
waits without the interpreter lock (a provider call, an MCP request, a program
host run...). Each call ends about a second after the main thread does, while
finalisation is held open by an object that takes three seconds to go, so the
daemon thread comes back from the call inside finalisation. In fresh
processes: the exit never aborts nor hangs, and the exit code stays the
program's."""

import textwrap
from pathlib import Path

import pytest

pytestmark = pytest.mark.asan

TESTS = Path(__file__).resolve().parents[1]

PRELUDE = (f"import sys; sys.path[:0] = [{str(TESTS / 'programs')!r}, {str(TESTS / 'runtime_context')!r}]\n"
           + textwrap.dedent("""
    import socketserver, threading, time
    import zelmarik_engine as zk
    entered = threading.Event()

    class Hanging:
        # A loopback HTTP endpoint that reads each request and never answers.
        def __init__(self):
            class Handler(socketserver.BaseRequestHandler):
                def handle(self):
                    try:
                        while self.request.recv(65536):
                            entered.set()
                    except OSError:
                        pass
            self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
            self.server.daemon_threads = True
            self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
            threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()

    class SlowToGo:
        def __del__(self, sleep=time.sleep):
            sleep(3)  # without the lock, in finalisation: the daemon thread's call ends meanwhile

    import builtins
    builtins._slow_to_go = SlowToGo()  # cleared late in finalisation (a global of __main__ may never be)

    def in_daemon(call):
        threading.Thread(target=call, daemon=True).start()
        assert entered.wait(30), "the call never got going"

    def controlled(provider, store=None):
        from rc_helpers import epoch
        c = zk.RuntimeInterpositionController(
            provider=provider, context_store=zk.InMemoryContextStore(),
            dispatch_store=store or zk.InMemoryProviderDispatchReceiptStore(), provider_binding_identity="b")
        c.activate("owner", epoch())
        p = zk.CompletionParams()
        p.model = "m"
        p.messages.append(zk.ChatMessage(role="user", content="hi"))
        return c, p
"""))

# Each body starts a daemon thread that blocks inside one kind of call.
CALLS = {
    "Provider.complete on a native provider": """
        server = Hanging()
        provider = zk.OpenAIProvider(base_url=server.url, allow_insecure_loopback=True, api_key="k",
                                     timeout_seconds=1)
        in_daemon(lambda: provider.complete([{"role": "user", "content": "hi"}], model="m"))
    """,
    "Provider.complete_stream on a native provider": """
        server = Hanging()
        provider = zk.OpenAIProvider(base_url=server.url, allow_insecure_loopback=True, api_key="k",
                                     timeout_seconds=1)
        p = zk.CompletionParams()
        p.model = "m"
        p.messages.append(zk.ChatMessage(role="user", content="hi"))
        in_daemon(lambda: provider.complete_stream(p, lambda chunk: None))
    """,
    "MCP client request over HTTP": """
        server = Hanging()
        config = zk.mcp.MCPClientConfig()
        config.request_timeout = 1.0
        client = zk.mcp.MCPClient(server.url + "/mcp", config)
        in_daemon(lambda: client.initialize("exit-test"))
    """,
    "program host run with a sleeping Python node": """
        import host_program
        def sleepy(self, input):
            entered.set()
            time.sleep(1)
        host_program.Sleepy.run = sleepy
        host, version = host_program.host_and_version()
        in_daemon(lambda: host.run(version, {"mode": "sleep"}, zk.ProgramRunBudget()))
    """,
    "program handle wait with a sleeping Python node": """
        import host_program
        def sleepy(self, input):
            entered.set()
            time.sleep(1)
        host_program.Sleepy.run = sleepy
        host, version = host_program.host_and_version()
        handle = host.start(version, {"mode": "sleep"}, zk.ProgramRunBudget())
        in_daemon(handle.wait)
    """,
    "program host run ended by its time budget": """
        import host_program
        host, version = host_program.host_and_version()
        budget = host_program.budget(wall_time_ms=1000)
        def run():
            entered.set()
            host.run(version, {"mode": "loop"}, budget)
        in_daemon(run)
        time.sleep(0.3)  # nothing tells when the thread is inside run(); the exit must not come first
    """,
    "program handle wait ended by its time budget": """
        import host_program
        host, version = host_program.host_and_version()
        handle = host.start(version, {"mode": "loop"}, host_program.budget(wall_time_ms=1000))
        def wait():
            entered.set()
            handle.wait()
        in_daemon(wait)
        time.sleep(0.3)  # as above
    """,
    "SQLite checkpoint store call waiting for another process's lock": """
        import subprocess, tempfile
        path = tempfile.mkdtemp() + "/c.db"
        store = zk.SqliteCheckpointStore(path)
        holder = subprocess.Popen([sys.executable, "-c", f'''if True:
            import sqlite3, sys, time
            db = sqlite3.connect({path!r}, isolation_level=None)
            db.execute("BEGIN EXCLUSIVE")
            print("locked", flush=True)
            time.sleep(1.5)'''], stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline().strip() == "locked"
        def load():
            entered.set()
            store.delete_thread("t")  # a write: waits for the lock (readers would not in WAL mode)
        in_daemon(load)
        time.sleep(0.3)  # nothing tells when the thread is waiting for the lock; the exit must not come first
    """,
    "interposition invoke with a slow Python provider": """
        class Slow(zk.Provider):
            def complete(self, params):
                entered.set()
                time.sleep(1)
                return zk.ChatCompletion()
            def get_name(self):
                return "slow"
        c, p = controlled(Slow())
        in_daemon(lambda: c.invoke(p))
    """,
    "interposition invoke on a native provider, chunks to Python": """
        server = Hanging()
        c, p = controlled(zk.OpenAIProvider(base_url=server.url, allow_insecure_loopback=True, api_key="k",
                                            timeout_seconds=1))
        in_daemon(lambda: c.invoke(p, on_chunk=lambda chunk: None))
    """,
    "interposition invoke with a slow Python receipt store": """
        class SlowStore(zk.DurableProviderDispatchReceiptStore):
            def persist(self, receipt):
                entered.set()
                time.sleep(1)
                return zk.ProviderDispatchReceiptPutResult.Stored
            def settle(self, dispatch_id, outcome):
                return zk.ProviderDispatchOutcomePutResult.Stored
            def outcome(self, dispatch_id, receipt_id):
                return None
        server = Hanging()
        c, p = controlled(zk.OpenAIProvider(base_url=server.url, allow_insecure_loopback=True, api_key="k",
                                            timeout_seconds=1), SlowStore())
        in_daemon(lambda: c.invoke(p))
    """,
}

ENDINGS = [("print('ok')", 0), ("raise KeyError('mine')", 1)]


@pytest.mark.parametrize("ending, code", ENDINGS, ids=["clean end", "uncaught error"])
@pytest.mark.parametrize("body", CALLS.values(), ids=list(CALLS))
def test_exit_with_a_daemon_thread_blocked_in_a_call(run_py, body, ending, code):
    out = run_py(PRELUDE + textwrap.dedent(body) + ending + "\n", timeout=60)
    assert out.returncode == code, out.stderr[-3000:]
    assert "Fatal Python error" not in out.stderr and "terminate called" not in out.stderr, out.stderr[-3000:]
    assert out.stderr.count("Traceback") == (1 if code == 1 else 0), out.stderr[-3000:]
    if code == 0:
        assert out.stdout.strip() == "ok"
    else:
        assert "KeyError: 'mine'" in out.stderr
