"""MCP clients in a process forked after the parent made them: a call
through an inherited stdio client fails at once with an error that says why
and what to do (its reader thread and its server are the parent's), also
inside a run with a deadline; a client made in the child works; dropping the
inherited client or exiting neither hangs nor disturbs the parent, whose
client goes on answering. Each case runs in an interpreter of its own; its
children are bounded by a timeout."""

import textwrap
from pathlib import Path

import pytest

from slowness import SLOW

HERE = Path(__file__).resolve().parent
STDIO_SERVER = str(HERE / "mcp_stdio_server.py")

SCRIPT = textwrap.dedent("""
    import gc, os, signal, sys, time
    sys.path[:0] = [{here!r}]
    import zelmarik_engine as zk
    from calling_model import Model
    from test_mcp_graph import compile_agent
    from fork_storm import fork_at_rest
    from slowness import SANITIZED

    ARGV = [sys.executable, {server!r}]
    INHERITED = "was made before the process forked"
    started = time.monotonic()
    client = zk.mcp.MCPClient(ARGV)
    assert client.call_tool("add", {{"a": 2, "b": 3}})["content"][0]["text"] == "5"
    made = time.monotonic() - started  # a server started, its handshake and a call
    tools = client.get_tools()

    def child():
        started = time.monotonic()
        {child}
        return time.monotonic() - started

    r, w = os.pipe()
    pid = fork_at_rest(240) if SANITIZED else os.fork()  # (see fork_storm.fork_at_rest)
    if pid == 0:
        try:
            took = child()
            os.write(w, f"{{took:.2f}}".encode())
        except BaseException as e:
            os.write(w, ("failed " + repr(e)).encode())
            os._exit(1)
        sys.exit(0)  # the interpreter's own exit, with the inherited client still there
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            code = os.waitstatus_to_exitcode(status)
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            code = "hung"
            break
        time.sleep(0.01)
    os.close(w)
    said = os.read(r, 4096).decode()
    assert client.call_tool("add", {{"a": 1, "b": 1}})["content"][0]["text"] == "2"  # the parent's goes on
    print("child", code, said, f"{{made:.2f}}")
""")

# What the child does; each case must take well under the bounds the child
# is given (a call's own limit is 30 s, the run's deadline 2 s).
CHILD = {
    "calls the inherited client": """
        try:
            client.call_tool("add", {"a": 1, "b": 2})
        except zk.mcp.MCPError as e:
            # The call asked for is named, not the handshake it would start with.
            assert str(e).startswith("MCP tools/call failed: "), str(e)
            assert INHERITED in str(e) and "make a new client in this process" in str(e), str(e)
        else:
            raise AssertionError("the inherited client answered")
    """,
    "lists tools through it": """
        try:
            client.get_tool_definitions()
        except zk.mcp.MCPError as e:
            assert str(e).startswith("MCP tools/list failed: "), str(e)
            assert INHERITED in str(e), str(e)
        else:
            raise AssertionError("the inherited client answered")
    """,
    "runs a graph with its tools and a deadline": """
        engine = compile_agent(Model(("add", {"a": 1, "b": 2})), tools)
        try:
            engine.run(zk.RunConfig(input={"messages": [{"role": "user", "content": "go"}]}),
                       zk.RunMetadata(timeout_ms=2000))
        except zk.mcp.MCPError as e:
            assert INHERITED in str(e), str(e)
        else:
            raise AssertionError("the inherited client answered")
    """,
    "awaits a run with its tools": """
        import asyncio
        engine = compile_agent(Model(("add", {"a": 1, "b": 2})), tools)
        async def awaited():
            return await engine.run_async(zk.RunConfig(input={"messages": [{"role": "user", "content": "go"}]}))
        try:
            asyncio.run(awaited())
        except zk.mcp.MCPError as e:
            assert INHERITED in str(e), str(e)
        else:
            raise AssertionError("the inherited client answered")
    """,
    "makes a client of its own": """
        mine = zk.mcp.MCPClient(ARGV)
        assert mine.call_tool("add", {"a": 1, "b": 2})["content"][0]["text"] == "3"
        del mine
    """,
    "drops the inherited client": """
        global client, tools
        client = tools = None
        gc.collect()
    """,
}


@pytest.mark.asan
@pytest.mark.parametrize("child", list(CHILD.values()), ids=list(CHILD))
def test_a_forked_child_with_an_inherited_stdio_client(run_py, child):
    script = SCRIPT.format(here=str(HERE), server=STDIO_SERVER, child=textwrap.indent(textwrap.dedent(child), " " * 4))
    out = run_py(script, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    line = next((ln for ln in out.stdout.splitlines() if ln.startswith("child ")), out.stdout + out.stderr)
    assert line.startswith("child 0 "), line
    # At once: no wait for the call's own limit (30 s). The bound is the
    # parent's own start of a client, measured in the same process: a
    # child's call that fails takes less, one that starts a client of its
    # own about as long.
    took, made = map(float, line.split()[2:4])
    assert took < 2 * made + 1.0, line


# An HTTP client needs no thread of its own for a call, and its kept
# connection is the parent's: the child's calls go out on connections of its
# own, and both processes get their own answers.
HTTP_CHILD = {
    "calls the inherited client": """
        for i in range(3):
            assert client.call_tool("add", {"a": i, "b": 2})["content"][0]["text"] == str(i + 2)
    """,
    "awaits a run with its tools": """
        import asyncio
        engine = compile_agent(Model(("add", {"a": 1, "b": 2})), tools)
        async def awaited():
            return await engine.run_async(zk.RunConfig(input={"messages": [{"role": "user", "content": "go"}]}))
        answers = [m["content"] for m in asyncio.run(awaited()).output["messages"] if m["role"] == "tool"]
        assert answers and "3" in answers[0], answers
    """,
}


@pytest.mark.asan
@pytest.mark.parametrize("child", list(HTTP_CHILD.values()), ids=list(HTTP_CHILD))
def test_a_forked_child_with_an_inherited_http_client(run_py, mcp_server, child):
    server = mcp_server()
    script = SCRIPT.replace("zk.mcp.MCPClient(ARGV)\n", f"zk.mcp.MCPClient({server.url!r})\n", 1).format(
        here=str(HERE), server=STDIO_SERVER, child=textwrap.indent(textwrap.dedent(child), " " * 4))
    out = run_py(script, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    line = next((ln for ln in out.stdout.splitlines() if ln.startswith("child ")), out.stdout + out.stderr)
    assert line.startswith("child 0 "), line


# Forks while the parent's threads call through one client of an SDK server:
# each child calls through the client it inherited from three threads at
# once. A lock one of the parent's threads held at the fork must not stay
# held in the child; one the parent held across its handshake neither (the
# client is made anew before each fork, so its first calls are often still
# shaking hands then). Not in the sanitizer jobs (tests/fork_storm.py).
STORM = textwrap.dedent("""
    import sys
    sys.path[:0] = [{tests!r}]
    import zelmarik_engine as zk
    from fork_storm import storm

    def make():
        config = zk.mcp.MCPClientConfig()
        config.request_timeout = 15.0
        return zk.mcp.MCPClient({url!r} + "/mcp", config)

    def add(c, a, b):
        got = c.call_tool("add", {{"a": a, "b": b}})
        assert got["structuredContent"] == {{"total": a + b, "inputs": [a, b]}}, got

    state = {{"client": make()}}
    add(state["client"], 1, 1)
    codes = storm(lambda k: add(state["client"], k, 1), lambda k, j: [add(state["client"], j, n) for n in range(3)],
                  before_fork={before_fork})
    add(state["client"], 2, 2)  # the parent's goes on
    print("codes", codes)
""")

STORM_CASES = {
    "an initialized client": "None",
    "a client still shaking hands": "lambda k: state.update(client=make())",
}


@pytest.mark.parametrize("before_fork", list(STORM_CASES.values()), ids=list(STORM_CASES))
def test_children_forked_while_threads_call_use_the_client_at_once(run_py, forking_env, sdk_mcp_servers,
                                                                    before_fork):
    server = sdk_mcp_servers("json")
    script = STORM.format(tests=str(HERE.parent), url=server.url, before_fork=before_fork)
    out = run_py(script, env=forking_env, timeout=180)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "codes " + str([0] * 12) in out.stdout, out.stdout + out.stderr[-3000:]


# A forked child's first call through an inherited HTTP client shakes hands
# anew; the server never answers that handshake. The run's 1.5 s deadline
# ends the call (the handshake is part of it, waiting on no thread and no
# lock), and another Python thread of the child keeps ticking meanwhile: its
# longest pause during the run is held to its pauses before it.
SILENT_HANDSHAKE_CHILD = """
    import threading
    engine = compile_agent(Model(("add", {"a": 1, "b": 2})), tools)
    ticks, stop = [], threading.Event()
    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.005)
    threading.Thread(target=tick, daemon=True).start()
    time.sleep(0.5)
    before = max(b - a for a, b in zip(ticks, ticks[1:]))
    t0 = time.monotonic()
    try:
        engine.run(zk.RunConfig(input={"messages": [{"role": "user", "content": "go"}]}),
                   zk.RunMetadata(timeout_ms=1500))
    except Exception as e:
        text = str(e)
    else:
        text = "answered"
    took = time.monotonic() - t0
    stop.set()
    during = [b - a for a, b in zip(ticks, ticks[1:]) if b > t0]
    assert "deadline exceeded" in text, text
    # A handshake that outlived the deadline would wait for the client's 30 s.
    assert 1.5 <= took < 1.5 + 3.0 * SLOW, took
    assert max(during) < 10 * before + 0.2, (max(during), before)
"""


def test_a_forked_childs_first_call_shakes_hands_within_the_run_deadline(run_py, mcp_server):
    server = mcp_server()
    handshakes = []

    def silent_after_the_first(handler, msg):
        if msg.get("method") != "initialize":
            return False
        handshakes.append(1)
        if len(handshakes) == 1:
            return False  # the parent's
        server.release.wait(60)
        return True
    server.override = silent_after_the_first
    try:
        script = SCRIPT.replace("zk.mcp.MCPClient(ARGV)\n", f"zk.mcp.MCPClient({server.url!r})\n", 1).format(
            here=str(HERE), server=STDIO_SERVER,
            child=textwrap.indent("\nSLOW = %d\n" % SLOW + textwrap.dedent(SILENT_HANDSHAKE_CHILD), " " * 4))
        out = run_py(script, timeout=120)
    finally:
        server.release.set()
    assert out.returncode == 0, out.stdout + out.stderr
    line = next((ln for ln in out.stdout.splitlines() if ln.startswith("child ")), out.stdout + out.stderr)
    assert line.startswith("child 0 "), line
    assert len(handshakes) >= 2
