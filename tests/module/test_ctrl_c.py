"""Ctrl-C during calls that block the main thread with the interpreter lock
released. Each case runs in a child interpreter that sends itself SIGINT while
the call waits: KeyboardInterrupt comes long before the call would end by
itself (its nodes sleep 20 s, its servers never answer or take a minute),
the process then exits within 10 s (also while Python nodes still sleep on
engine threads), and a checkpoint store the run used opens consistent
afterwards. The bounds are generous, so a loaded machine keeps to them."""

import json
import sqlite3
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import zelmarik_engine as zk
from child_signals import answering_ctrl_c

pytestmark = pytest.mark.tsan

HERE = Path(__file__).resolve().parent
TESTS = HERE.parent

# Sends SIGINT once the case is ready (READY, where it has one: its run under
# way, its first checkpoint saved) and the main thread is inside the call
# (CALL: the engine's function and its arguments); a case whose callbacks
# run on the main thread may be sent it inside one of them (IN_CALLBACKS).
# Reports how long the KeyboardInterrupt took and when it came (wall clock,
# for the parent).
HARNESS = textwrap.dedent("""
    from child_signals import ctrl_c_inside
    sent = []
    try:
        ctrl_c_inside(*CALL, ready=globals().get("READY"), in_callbacks=globals().get("IN_CALLBACKS", False),
                      sent=sent)
        print(json.dumps({"returned": True}))
    except KeyboardInterrupt:
        after, at = time.monotonic() - sent[0], time.time()
        print(json.dumps({"after": after, "at": at, "then": AFTER() if "AFTER" in globals() else None}))
    sys.stdout.flush()
""")

PRELUDE = textwrap.dedent(f"""
    import json, socket, sys, threading, time
    sys.path.insert(0, {str(TESTS / "engine")!r})
    sys.path.insert(0, {str(TESTS / "runtime_context")!r})
    import zelmarik_engine as zk
    from engine_helpers import compile_graph, graph, node_type
""")

# A program whose entry loops forever, on a host with the default (all-zero)
# budget ceiling.
PRELUDE += textwrap.dedent("""
    def looping_program():
        noop = node_type(lambda node, input: zk.NodeResult())
        rb = zk.ProgramRegistryBuilder()
        rb.add_registered_node(noop, "1.0.0", "sha256:0")
        host = zk.LocalProgramHost(rb.build(), "o", zk.ProgramRunBudget())
        source = f'graph("g").node("a", "{noop}").edge(START, "a"); entry(() => {{ for (;;) {{}} }});'
        version = host.compile_admit(zk.ProgramSource.from_javascript("loop", source), zk.ProgramRunBudget())
        return host, version
""")

# A loopback HTTP server that accepts connections and never answers.
PRELUDE += textwrap.dedent("""
    def mute_port():
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        held = []
        def accept():
            while True:
                held.append(listener.accept())  # read nothing, answer nothing
        threading.Thread(target=accept, daemon=True).start()
        return listener.getsockname()[1]
""")

# An MCP server that answers initialize and nothing else.
PRELUDE += "MUTE_SERVER = " + repr(textwrap.dedent("""
    import json, sys
    for line in sys.stdin:
        msg = json.loads(line)
        if msg.get("method") == "initialize":
            print(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": {
                "protocolVersion": "2025-03-26", "capabilities": {"tools": {}},
                "serverInfo": {"name": "mute", "version": "1"}}}), flush=True)
""")) + "\n"

FAN_OUT = textwrap.dedent("""
    entered = threading.Semaphore(0)
    def sleepy(node, input):
        entered.release()
        time.sleep(20)
        return zk.NodeResult()
    def READY():
        for _ in range(4):
            entered.acquire(timeout=60)
    t = node_type(sleepy)
    names = ["a", "b", "c", "d"]
    engine = compile_graph(graph({n: t for n in names}, [("__start__", n) for n in names] +
                                 [(n, "__end__") for n in names]))
    engine.set_checkpoint_store(zk.SqliteCheckpointStore(DB))
    engine.set_worker_count(4)
""")

CASES = {
    "fan-out with worker threads": FAN_OUT + textwrap.dedent("""
        CALL = (engine.run, zk.RunConfig(thread_id="t"))
    """),
    "run_stream with worker threads": FAN_OUT + textwrap.dedent("""
        CALL = (engine.run_stream, zk.RunConfig(thread_id="t"), lambda event: None)
    """),
    "retry back-off of 30 s": textwrap.dedent("""
        failed = threading.Event()
        def failing(node, input):
            failed.set()
            raise ValueError("try again")
        def READY():
            failed.wait(60)  # in its back-off from here on
        engine = compile_graph(graph({"a": node_type(failing)}, [("__start__", "a"), ("a", "__end__")]))
        engine.set_checkpoint_store(zk.SqliteCheckpointStore(DB))
        p = zk.RetryPolicy()
        p.max_retries = 3
        p.initial_delay_ms = 30000
        p.max_delay_ms = 30000
        engine.set_retry_policy(p)
        CALL = (engine.run, zk.RunConfig(thread_id="t"))
    """),
    "Python node computing, with retries": textwrap.dedent("""
        IN_CALLBACKS = True  # the node runs on the caller's thread
        entered = threading.Event()
        def READY():
            entered.wait(60)
        def busy(node, input):
            entered.set()
            end = time.monotonic() + 20
            while time.monotonic() < end:
                sum(range(1000))
            return zk.NodeResult()
        engine = compile_graph(graph({"a": node_type(busy)}, [("__start__", "a"), ("a", "__end__")]))
        engine.set_checkpoint_store(zk.SqliteCheckpointStore(DB))
        p = zk.RetryPolicy()
        p.max_retries = 3
        engine.set_retry_policy(p)
        CALL = (engine.run, zk.RunConfig(thread_id="t"))
    """),
    "run_stream callback rendering events": textwrap.dedent("""
        def step(node, input):
            return [zk.ChannelWrite("n", input.state.get("n") + 1)]
        engine = compile_graph(graph({"a": node_type(step)}, [("__start__", "a"), ("a", "a")],
                                     channels={"n": {"default": 0}}))
        engine.set_checkpoint_store(zk.SqliteCheckpointStore(DB))
        rendering = threading.Event()
        def READY():
            rendering.wait(60)
        IN_CALLBACKS = True
        def render(event):
            rendering.set()
            end = time.monotonic() + 0.05
            while time.monotonic() < end:
                sum(range(1000))
        CALL = (engine.run_stream, zk.RunConfig(thread_id="t", max_steps=100000), render)
    """),
    "program run looping forever": textwrap.dedent("""
        host, version = looping_program()
        CALL = (host.run, version, {}, zk.ProgramRunBudget())
    """),
    "wait on a program handle": textwrap.dedent("""
        host, version = looping_program()
        handle = host.start(version, {}, zk.ProgramRunBudget())
        CALL = (handle.wait,)
        def AFTER():
            return str(handle.try_result().status)
    """),
    "invoke through a native provider that never answers": textwrap.dedent("""
        from rc_helpers import epoch, message
        provider = zk.OpenAIProvider(base_url=f"http://127.0.0.1:{mute_port()}",
                                     allow_insecure_loopback=True)
        c = zk.RuntimeInterpositionController(
            provider=provider, context_store=zk.InMemoryContextStore(),
            dispatch_store=zk.SQLiteProviderDispatchReceiptStore(DB), provider_binding_identity="b")
        c.activate("owner", epoch())
        params = zk.CompletionParams(); params.messages.append(message())
        CALL = (c.invoke, params)
    """),
    "dispatch through a native provider that never answers": textwrap.dedent("""
        from rc_helpers import epoch, message
        provider = zk.OpenAIProvider(base_url=f"http://127.0.0.1:{mute_port()}",
                                     allow_insecure_loopback=True)
        cp = zk.ControlledProvider(provider, zk.SQLiteProviderDispatchReceiptStore(DB), "b")
        params = zk.CompletionParams(); params.model = "m"; params.messages.append(message())
        params, assembly = zk.RuntimeTurnAssembler(zk.InMemoryContextStore()).assemble("owner", epoch(), params)
        CALL = (cp.dispatch, "d-1", assembly, params)
    """),
    "rate-limit back-off of a native provider": textwrap.dedent("""
        from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
        class Busy(BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                self.send_response(429)
                self.send_header("Retry-After", "30")
                self.send_header("Content-Length", "0")
                self.end_headers()
            def log_message(self, *args):
                pass
        server = ThreadingHTTPServer(("127.0.0.1", 0), Busy)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        provider = zk.RateLimitedProvider(
            zk.OpenAIProvider(base_url=f"http://127.0.0.1:{server.server_address[1]}", allow_insecure_loopback=True),
            max_retries=3)
        params = zk.CompletionParams(); params.messages.append(zk.ChatMessage())
        CALL = (provider.complete, params)
    """),
    "WebSocket model call to a server that never answers": textwrap.dedent("""
        provider = zk.SchemaProvider("openai-responses", api_key="k", use_websocket=True,
                                     base_url_override=f"http://127.0.0.1:{mute_port()}",
                                     allow_insecure_loopback=True)
        params = zk.CompletionParams(); params.messages.append(zk.ChatMessage())
        CALL = (provider.complete, params)
    """),
    # The connection was made by one blocking libcurl call: Ctrl-C waited
    # for the whole 60 s time limit.
    "WebSocket model call over TLS to a server that never shakes hands": textwrap.dedent("""
        provider = zk.SchemaProvider("openai-responses", api_key="k", use_websocket=True,
                                     base_url_override=f"https://127.0.0.1:{mute_port()}")
        params = zk.CompletionParams(); params.messages.append(zk.ChatMessage())
        CALL = (provider.complete, params)
    """),
    "MCP tool list over HTTP from a server that never answers": textwrap.dedent("""
        config = zk.mcp.MCPClientConfig(); config.request_timeout = 60.0
        client = zk.mcp.MCPClient(f"http://127.0.0.1:{mute_port()}", config)
        CALL = (client.get_tool_definitions,)
    """),
    "A2A message to an agent that never answers": textwrap.dedent("""
        client = zk.a2a.A2AClient(f"http://127.0.0.1:{mute_port()}")
        CALL = (client.send_message, "hello")
    """),
    "MCP call_tool to a stdio server that never answers": textwrap.dedent("""
        client = zk.mcp.MCPClient([sys.executable, "-c", MUTE_SERVER])
        client.initialize()
        CALL = (client.call_tool, "anything", {})
    """),
}

# The cases that cancel runs with worker threads also run under the sanitizers.
WORKER_CASES = {"fan-out with worker threads", "run_stream with worker threads"}


def _params():
    return [pytest.param(name, marks=[pytest.mark.asan] if name in WORKER_CASES else [], id=name) for name in CASES]


@pytest.mark.parametrize("name", _params())
def test_ctrl_c_ends_the_wait(name, tmp_path):
    db = str(tmp_path / "store.db")
    code = answering_ctrl_c(PRELUDE + f"DB = {db!r}\n" + CASES[name] + HARNESS)
    env_path = ":".join(p for p in sys.path if p)
    started = time.time()
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env={**__import__("os").environ, "PYTHONPATH": env_path})
    ended = time.time()
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert "after" in out, out
    assert out["after"] < 10, out
    assert ended - out["at"] < 10, (ended - started, out)
    if name == "wait on a program handle":
        assert out["then"] == "ProgramTerminalStatus.Cancelled"
    if name.startswith(("invoke", "dispatch")):
        # The dispatch was settled: nothing stays in flight.
        with sqlite3.connect(db) as con:
            assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)
            states = con.execute("SELECT json_extract(outcome, '$.state') FROM zelmarik_dispatch_outcomes").fetchall()
        assert [s for (s,) in states] == [zk.ProviderDispatchState.ReconciliationRequired.value], states
    elif Path(db).exists():
        with sqlite3.connect(db) as con:
            assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        store = zk.SqliteCheckpointStore(db)
        latest = store.load_latest("t")
        assert latest is not None and latest.thread_id == "t"
        assert [c.id for c in store.list("t")][0] == latest.id


@pytest.mark.asan
def test_an_interrupted_run_ends_in_the_background_and_the_engine_runs_again(tmp_path):
    db = str(tmp_path / "store.db")
    code = answering_ctrl_c(PRELUDE) + f"DB = {db!r}\n" + textwrap.dedent("""
        import os, signal
        finished = []
        entered, release = threading.Semaphore(0), threading.Event()
        def sleepy(node, input):
            # The first run's nodes are held until the test has looked at
            # the run it interrupted; the second run's go through.
            entered.release()
            release.wait(60)
            finished.append(node.get_name())
            return zk.NodeResult([zk.ChannelWrite(node.get_name(), 1)])
        t = node_type(sleepy)
        names = ["a", "b", "c"]
        engine = compile_graph(graph({n: t for n in names}, [("__start__", n) for n in names] +
                                     [(n, "__end__") for n in names]))
        engine.set_checkpoint_store(zk.SqliteCheckpointStore(DB))
        engine.set_worker_count(3)
        from child_signals import ctrl_c_inside
        def every_node_running():
            for _ in names:
                entered.acquire(timeout=60)
        try:
            ctrl_c_inside(engine.run, zk.RunConfig(thread_id="t"), ready=every_node_running)
        except KeyboardInterrupt:
            pass
        assert finished == []  # the nodes are still held
        try:
            engine.set_worker_count(2)
            print("no run in progress")
        except RuntimeError as e:
            print("in progress:", "in progress" in str(e))
        release.set()
        for _ in range(600):  # the interrupted run ends once its nodes return
            time.sleep(0.1)
            try:
                engine.set_worker_count(2)
                break
            except RuntimeError:
                pass
        print("finished", sorted(finished))
        result = engine.run(zk.RunConfig(thread_id="t"))
        print("again", sorted(k for k in result.output if k in names))
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=180,
                          env={**__import__("os").environ, "PYTHONPATH": ":".join(p for p in sys.path if p)})
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.splitlines() == ["in progress: True", "finished ['a', 'b', 'c']", "again ['a', 'b', 'c']"]
    with sqlite3.connect(db) as con:
        assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)
