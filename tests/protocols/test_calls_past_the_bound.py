"""Many calls held by one server: with more than 1,024 awaited calls (a tenth
as many under a sanitizer) held by a server that never answers, every one of
them is in flight (a socket and a timer each on the transfer loop, no thread
each), a call to another server
is prompt, a call with a short limit fails at its limit and a run with a
deadline fails at its deadline; the host's own files still open. For the
native providers and for MCP over HTTP, each in a child process."""
import textwrap
from pathlib import Path

import pytest

from slowness import SANITIZED, SLOW

pytestmark = pytest.mark.tsan

# Under a sanitizer a tenth as many: the same paths (held transfers on the
# loop, limits and deadlines ending calls beside them, cancels from another
# thread) for a tenth of the instrumented work of starting each run.
HELD = 110 if SANITIZED else 1100
TESTS = Path(__file__).resolve().parent.parent

COMMON = textwrap.dedent("""
    import asyncio, importlib, os, resource, sys, threading, time
    for d in ("", "protocols", "providers"):
        sys.path.insert(0, os.path.join({tests!r}, d))
    HELD, SLOW = {held}, {slow}
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # the held calls' sockets and the silent server's, in this one process,
    # and the host's own files
    assert hard >= 4 * HELD + 400, hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (4 * HELD + 400, hard))
    import zelmarik_engine as zk
    tk = importlib.import_module("zelmarik_engine._zelmarik_testkit")
    # The threads Python starts (the servers', the loop's) note their ids as
    # they begin: a finished one stays listed by the OS for a while after
    # threading has let go of it, longer the busier the host.
    python_threads = {{threading.get_native_id()}}

    def note_thread(*_):
        python_threads.add(threading.get_native_id())
        sys.setprofile(None)
    threading.setprofile(note_thread)
    CFG = lambda: zk.RunConfig(input={{"messages": [{{"role": "user", "content": "go"}}]}})
    share = 64  # calls the silent server has taken before the checks begin

    def wait_until(cond, seconds):
        end = time.monotonic() + seconds
        while not cond():
            if time.monotonic() > end:
                return False
            time.sleep(0.02)
        return True

    def hold(engine):
        # HELD awaited runs on a loop of their own; cancelled at the end.
        ready = threading.Event()
        box = {{}}

        async def main():
            box["loop"], box["stop"] = asyncio.get_running_loop(), asyncio.Event()
            tasks = [asyncio.ensure_future(engine.run_async(CFG())) for _ in range(HELD)]
            ready.set()
            await box["stop"].wait()
            for t in tasks:
                t.cancel()
            box["outcomes"] = await asyncio.gather(*tasks, return_exceptions=True)

        thread = threading.Thread(target=asyncio.run, args=(main(),), daemon=True)
        thread.start()
        assert ready.wait(60)

        def release():
            box["loop"].call_soon_threadsafe(box["stop"].set)
            thread.join(60 * SLOW)
            assert not thread.is_alive()
            # every held run ended (cancelled), none with an answer
            assert all(isinstance(o, BaseException) for o in box["outcomes"])
        return release

    def timed(fn):
        t0 = time.monotonic()
        try:
            out = fn()
        except Exception as e:  # the outcome is what is checked
            out = e
        return out, time.monotonic() - t0

    def check(healthy_run, limited_run, deadlined_run, limited_text):
        # all held calls are in flight at once, and hold no thread each
        assert wait_until(lambda: tk.transfer_counts()[0] >= HELD, 60 * SLOW), tk.transfer_counts()
        # (the in-process silent server's threads are Python's: not counted)
        native = [tid for tid in os.listdir("/proc/self/task") if int(tid) not in python_threads]
        assert len(native) < 32, len(native)
        out, took = timed(healthy_run)
        assert not isinstance(out, Exception), out
        assert took < 5 * SLOW, took
        out, took = timed(limited_run)
        assert limited_text in str(out), out
        assert 2 - 0.1 <= took < 2 + 3 * SLOW, took
        out, took = timed(deadlined_run)
        assert "deadline exceeded" in str(out), out
        assert 1.5 - 0.1 <= took < 1.5 + 3 * SLOW, took
        # no held call ended meanwhile
        assert tk.transfer_counts()[0] >= HELD, tk.transfer_counts()
        # the host's own files still open
        files = [open(os.devnull) for _ in range(300)]
        for f in files:
            f.close()
""")

PROVIDERS = textwrap.dedent("""
    from _native_http import LoopbackServer
    from loopback import LoopbackListener

    class Silent(LoopbackListener):
        # Takes connections and never answers.
        def __init__(self):
            self.held = []
            self._listen(backlog=1024)

        def _accepted(self, conn):
            self.held.append(conn)

    GRAPH = {"schema_version": 1, "name": "ask",
             "channels": {"messages": {"reducer": "append", "default": []}},
             "nodes": [{"name": "llm", "type": "llm_call"}],
             "edges": [{"from": "__start__", "to": "llm"}, {"from": "llm", "to": "__end__"}]}

    def engine(url, limit):
        provider = zk.OpenAIProvider(base_url=url, timeout_seconds=limit, allow_insecure_loopback=True)
        return zk.GraphEngine.compile(GRAPH, zk.NodeContext(provider=provider, model="m"))

    silent, healthy = Silent(), LoopbackServer()
    healthy.reply({"json": {"choices": [{"message": {"role": "assistant", "content": "fine"},
                                         "finish_reason": "stop"}]}})
    slow = engine(silent.url, 120)
    release = hold(slow)
    assert wait_until(lambda: len(silent.held) >= share, 60 * SLOW), len(silent.held)
    check(lambda: engine(healthy.url, 120).run(CFG()),
          lambda: engine(silent.url, 2).run(CFG()),
          lambda: slow.run(CFG(), zk.RunMetadata(timeout_ms=1500)),
          "timed out after 2 s")
    release()
    print("ok")
""")

MCP = textwrap.dedent("""
    from calling_model import Model
    from conftest import McpHttpServer
    from zelmarik_engine import mcp

    GRAPH = {"schema_version": 1, "name": "agent",
             "channels": {"messages": {"reducer": "append", "default": []}},
             "nodes": [{"name": "llm", "type": "llm_call"}, {"name": "tools", "type": "tool_dispatch"}],
             "edges": [{"from": "__start__", "to": "llm"},
                       {"from": "llm", "condition": "has_tool_calls", "routes": {"tools": "tools", "end": "__end__"}},
                       {"from": "tools", "to": "llm"}]}

    silent, healthy = McpHttpServer(), McpHttpServer()
    arrived = []

    def never(handler, msg):  # tools/call waits for the test's end
        if msg.get("method") != "tools/call":
            return False
        arrived.append(1)
        silent.release.wait(300)
        return True
    silent.override = never

    registry = zk.ToolExecutionPolicyRegistry()
    reentrant = zk.ToolExecutionPolicy()
    reentrant.concurrency = zk.ToolConcurrency.Reentrant
    registry.upsert("gate_wait", reentrant)
    controller = zk.ToolExecutionController(registry)

    def tools(server, limit):
        config = mcp.MCPClientConfig()
        config.request_timeout = float(limit)
        return mcp.MCPClient(server.url, config).get_tools()

    def engine(tool_list, call):
        e = zk.GraphEngine.compile(GRAPH, zk.NodeContext(provider=Model(call), tools=tool_list, model="m"))
        e.set_tool_execution_controller(controller)
        return e

    slow_tools = tools(silent, 120)
    # each run's model asks anew: a Model answers its script once
    class Held:
        def run_async(self, cfg):
            return engine(slow_tools, ("gate_wait", {})).run_async(cfg)
    release = hold(Held())
    # The server takes each call on a thread of its own (Python's): all of
    # them started before the engine's threads are counted.
    assert wait_until(lambda: len(arrived) >= HELD, 120 * SLOW), len(arrived)

    def healthy_run():
        result = engine(tools(healthy, 120), ("add", {"a": 2, "b": 3})).run(CFG())
        assert [m["content"] for m in result.output["messages"] if m["role"] == "tool"] == ["5"]
        return result

    def outcome_of(result):  # a failed tool call is the tool's message in the run
        if isinstance(result, Exception):
            raise result
        texts = [m["content"] for m in result.output["messages"] if m["role"] == "tool"]
        raise RuntimeError(" ".join(texts))

    check(healthy_run,
          lambda: outcome_of(engine(tools(silent, 2), ("gate_wait", {})).run(CFG())),
          lambda: engine(slow_tools, ("gate_wait", {})).run(CFG(), zk.RunMetadata(timeout_ms=1500)),
          "timed out after 2 s")
    silent.release.set()
    release()
    print("ok")
""")


@pytest.mark.parametrize("kind", ["providers", "mcp"])
def test_calls_past_the_bound_wait_no_longer_than_their_limits(run_py, kind):
    code = COMMON.format(tests=str(TESTS), held=HELD, slow=SLOW) + (PROVIDERS if kind == "providers" else MCP)
    proc = run_py(code, timeout=240 * SLOW)
    assert proc.returncode == 0 and proc.stdout.strip().endswith("ok"), proc.stdout[-3000:] + proc.stderr[-6000:]
