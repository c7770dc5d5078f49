"""MCPClient over a spawned process's stdio."""
import gc
import json
import os
import stat
import sys
import threading
import time

import pytest

from conftest import STDIO_SERVER, stdio_argv
from mcp_peer import wait_until
from slowness import SLOW
from slowness import SLOW


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def text_of(result):
    return result["content"][0]["text"]


def test_handshake_list_and_call(mcp):
    c = mcp.MCPClient(stdio_argv())
    assert c.initialize("stdio-tester")
    r = c.get_initialize_result()
    assert (r.protocol_version, r.server_info["name"]) == ("2025-06-18", "test-server")
    assert [t.name for t in c.get_tool_definitions()][:3] == ["echo", "add", "fail"]
    assert text_of(c.call_tool("add", {"a": 2, "b": 3})) == "5"
    assert c.call_tool_result("echo", [1, 2]).structured_content == {"arguments": [1, 2]}
    assert c.call_tool_result("fail").is_error
    with pytest.raises(mcp.MCPError) as e:
        c.call_tool("nope")
    assert str(e.value) == "MCP tools/call failed: error -32602: Unknown tool: nope"


def test_argv_reaches_the_program_literally(mcp, tmp_path):
    marker = tmp_path / "marker"
    args = ["two words", "$(touch %s)" % marker, "; touch %s" % marker, "`id`", "*", ""]
    c = mcp.MCPClient(tuple(stdio_argv(*args)))
    assert json.loads(text_of(c.call_tool("argv"))) == args
    assert not marker.exists()


def test_argv0_is_looked_up_in_path(mcp, tmp_path, monkeypatch):
    exe = tmp_path / "zk-mcp-test-server"
    exe.write_text("#!%s\nimport runpy, sys\nsys.argv[0] = %r\nrunpy.run_path(%r, run_name='__main__')\n"
                   % (sys.executable, STDIO_SERVER, STDIO_SERVER))
    exe.chmod(exe.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("PATH", str(tmp_path) + os.pathsep + os.environ["PATH"])
    c = mcp.MCPClient(["zk-mcp-test-server", "x"])
    assert json.loads(text_of(c.call_tool("argv"))) == ["x"]


@pytest.mark.parametrize("argv, error, text", [
    ([], ValueError, "argv must name the program to run"),
    ([""], ValueError, "argv[0] must not be empty"),
    (["zk-no-such-program-anywhere", "--token=SECRET"], "MCPError",
     "cannot start MCP server 'zk-no-such-program-anywhere': No such file or directory"),
    (["/dev/null", "--token=SECRET"], "MCPError", "cannot start MCP server '/dev/null': Permission denied"),
])
def test_programs_that_cannot_start(mcp, argv, error, text):
    error = mcp.MCPError if error == "MCPError" else error
    with pytest.raises(error) as e:
        mcp.MCPClient(argv)
    assert str(e.value) == text


def test_a_str_selects_the_http_transport(mcp):
    with pytest.raises(ValueError, match="not a valid absolute URL"):
        mcp.MCPClient(sys.executable)


def test_server_that_exits(mcp):
    c = mcp.MCPClient(stdio_argv("--exit-after", "2", "--token=SECRET"))
    c.initialize()
    c.list_tools()  # the second answer; then the server exits with status 3
    with pytest.raises(mcp.MCPError) as e:
        c.call_tool("add", {"a": 1, "b": 1})
    # Whether the client first sees the server's output close or its input
    # refuse the request is a race; either way the error names the server
    # and its exit.
    gone = ("MCP server '%s' closed its output (exit status 3)" % sys.executable,
            "MCP server '%s' exited (exit status 3)" % sys.executable)
    text = str(e.value)
    assert text.startswith("MCP tools/call failed: ")
    assert any(text.endswith(reason) for reason in gone), text
    assert "SECRET" not in text
    with pytest.raises(mcp.MCPError) as e:
        c.list_tools()
    assert any(str(e.value).endswith(reason) for reason in gone), str(e.value)


def test_stray_output_and_server_requests(mcp):
    c = mcp.MCPClient(stdio_argv("--noise", "--ping"))
    c.initialize()
    assert text_of(c.call_tool("add", {"a": 1, "b": 2})) == "3"
    replies = c.call_tool_result("replies").structured_content["replies"]
    assert replies == [
        {"jsonrpc": "2.0", "id": "s1", "result": {}},
        {"jsonrpc": "2.0", "id": "s2", "error": {"code": -32601, "message": "Method not found"}},
    ]


def test_overlong_message(mcp):
    c = mcp.MCPClient(stdio_argv("--long-line"))
    c.initialize()
    with pytest.raises(mcp.MCPError) as e:
        c.call_tool("echo")
    assert str(e.value) == ("MCP tools/call failed: MCP server '%s' sent a message longer than 16777216 bytes"
                            % sys.executable)


@pytest.mark.parametrize("kind, byte", [("utf8", 69), ("surrogate", 75), ("nul", 69), ("cut", 71)])
def test_an_answer_that_is_not_json_fails_at_once(mcp, kind, byte):
    # It was dropped as stray output, and the call waited out its 30 s.
    c = mcp.MCPClient(stdio_argv("--bad-answer", kind, "--noise"))
    c.initialize()
    started = time.monotonic()
    with pytest.raises(mcp.MCPError) as e:
        c.call_tool("echo", {"text": "x"})
    assert time.monotonic() - started < 15  # not the call's 30 s
    assert str(e.value) == ("MCP tools/call failed: a message from MCP server '%s' is not valid JSON (at byte %d)"
                            % (sys.executable, byte))
    str(e.value).encode("utf-8")
    assert c.list_tools()  # the server still answers


@pytest.mark.asan
def test_requests_overlap_by_id(mcp):
    c = mcp.MCPClient(stdio_argv("--concurrent"))
    c.initialize()
    out = {}
    waiter = threading.Thread(target=lambda: out.setdefault("r", c.call_tool("gate_wait")))
    waiter.start()
    assert text_of(c.call_tool("gate_open")) == "ok"
    waiter.join(30)
    assert text_of(out["r"]) == "opened"


@pytest.mark.asan
def test_subprocess_lives_while_a_tool_lives(mcp):
    c = mcp.MCPClient(stdio_argv())
    tools = {t.get_name(): t for t in c.get_tools()}
    pid = int(text_of(c.call_tool("pid")))
    pid_tool = tools["pid"]
    del c, tools
    gc.collect()
    assert alive(pid)
    assert pid_tool.execute_result().content[0]["text"] == str(pid)
    definition = pid_tool.get_mcp_definition()
    del pid_tool
    gc.collect()
    assert alive(pid)  # the definition view keeps the tool, and so the session
    assert definition.name == "pid"
    del definition
    gc.collect()
    assert wait_until(lambda: not alive(pid))  # reaped in the background


def test_subprocess_ends_with_the_client(mcp):
    c = mcp.MCPClient(stdio_argv())
    pid = int(text_of(c.call_tool("pid")))
    del c
    gc.collect()
    assert wait_until(lambda: not alive(pid))  # reaped in the background


@pytest.mark.asan
def test_dropping_the_client_of_a_stubborn_server_does_not_wait(mcp):
    """The server ignores the end of its input and SIGTERM: dropping the
    client (with the interpreter lock held) leaves it to the background."""
    c = mcp.MCPClient(stdio_argv("--stubborn"))
    pid = int(text_of(c.call_tool("pid")))
    del c
    gc.collect()
    # It used to wait out two grace periods, then SIGKILL the server: the
    # server is alive, so the drop did not wait for that.
    assert alive(pid)  # still in its grace, then SIGTERM goes unheeded...
    assert wait_until(lambda: not alive(pid), 15)  # ...and SIGKILL ends it


@pytest.mark.parametrize("ending", ["del c\ngc.collect()\n", "", "sys.exit(3)\n"],
                         ids=["client dropped", "client still open", "client open, sys.exit"])
def test_exit_leaves_no_stubborn_server_behind(run_py, ending):
    """The server ignores the end of its input and SIGTERM; the process's
    exit ends it whether or not its client was dropped."""
    code = ("import gc, sys, zelmarik_engine as zk\n"
            "c = zk.mcp.MCPClient(%r)\n"
            "print(c.call_tool('pid')['content'][0]['text'], flush=True)\n"
            % (stdio_argv("--stubborn"),)) + ending
    started = time.monotonic()
    done = run_py(code, timeout=60)
    assert done.returncode == (3 if "exit" in ending else 0), done.stderr
    # the server holds no copy of the output pipe, so this is the exit's own time
    assert time.monotonic() - started < 10
    pid = int(done.stdout)
    assert wait_until(lambda: not alive(pid), 5)


FORKED = """
import gc, os, sys, time, zelmarik_engine as zk

def dropped_server():
    c = zk.mcp.MCPClient(%r)
    pid = int(c.call_tool("pid")["content"][0]["text"])
    del c
    gc.collect()
    return pid

def state(pid):
    try:
        with open("/proc/%%d/stat" %% pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return "gone"

before = dropped_server()  # in its grace period, left to the background
child = os.fork()
if child == 0:
    if sys.argv[1] == "adopts":
        # The child's own dropped server is ended and reaped by the child (a
        # zombie is what it is between the two).
        pid = dropped_server()
        deadline = time.monotonic() + 15
        while state(pid) != "gone" and time.monotonic() < deadline:
            time.sleep(0.05)
        os._exit(0 if state(pid) == "gone" else 1)
    sys.exit(0)  # a normal exit: the exit handlers run in the child
_, status = os.waitpid(child, 0)
print(os.waitstatus_to_exitcode(status), state(before), flush=True)
"""


@pytest.mark.asan
@pytest.mark.parametrize("child", ["exits", "adopts"])
def test_a_forked_child_neither_ends_the_parents_servers_nor_leaves_its_own(child):
    # A forked child has the parent's list of dropped servers but not its
    # thread: at its exit it must not signal the parent's servers, and the
    # servers it drops itself are still ended (and reaped) by it.
    import subprocess
    done = subprocess.run([sys.executable, "-c", FORKED % (stdio_argv("--lingering"),), child],
                          capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    assert done.returncode == 0, done.stderr
    code, state = done.stdout.split()
    assert code == "0"
    if child == "exits":
        # Still in its grace period: the parent's own reaper ends it later.
        assert state not in ("gone", "Z")


EXITING_SERVER = """
import json, os, signal, subprocess, sys
how, output = sys.argv[1], sys.argv[2]
if output == "held by a grandchild":
    # a process of its own that keeps the server's output open for a while
    subprocess.Popen([sys.executable, "-c", "import time; time.sleep(15)"], stdin=subprocess.DEVNULL)
def send(msg):
    sys.stdout.write(json.dumps(msg) + "\\n")
    sys.stdout.flush()
for line in sys.stdin:
    msg = json.loads(line)
    if msg.get("method") == "initialize":
        send({"jsonrpc": "2.0", "id": msg["id"], "result": {"protocolVersion": "2025-06-18",
              "capabilities": {"tools": {}}, "serverInfo": {"name": "s", "version": "1"}}})
    elif msg.get("method") == "tools/call":
        if msg["params"]["name"] == "answer, then end":
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"content": [{"type": "text", "text": "last"}]}})
        if how == "exit":
            os._exit(3)
        os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.asan
@pytest.mark.parametrize("output", ["closed", "held by a grandchild"])
@pytest.mark.parametrize("how, status", [("exit", "exit status 3"), ("kill", "killed by signal 9")])
@pytest.mark.parametrize("call", ["pending", "answer, then end"])
def test_a_server_that_ends_fails_its_calls_at_once(mcp, tmp_path, call, how, status, output):
    # A server whose output a process of its own kept open was noticed only
    # at the 30 s timeout, and its exit was never named.
    path = tmp_path / "server.py"
    path.write_text(EXITING_SERVER)
    c = mcp.MCPClient([sys.executable, str(path), how, output])
    c.initialize()
    started = time.monotonic()
    if call == "pending":
        with pytest.raises(mcp.MCPError) as e:
            c.call_tool(call)
        text = str(e.value)
        if output == "closed":
            # the output's end is read as the process ends; its exit is named all the same
            assert text == "MCP tools/call failed: MCP server '%s' closed its output (%s)" % (sys.executable, status), \
                text
        else:
            assert text == "MCP tools/call failed: MCP server '%s' exited (%s)" % (sys.executable, status)
    else:
        # what the server wrote before it went is read
        assert text_of(c.call_tool(call)) == "last"
    assert time.monotonic() - started < 15  # not the call's 30 s


DYING_SERVER = """
import os, signal, subprocess, sys
how, when = sys.argv[1], sys.argv[2]
if when == "after a grandchild holds the pipe":
    subprocess.Popen([sys.executable, "-c", "import time; time.sleep(15)"], stdin=subprocess.DEVNULL)
if when == "mid-call":
    sys.stdin.readline()      # the request, unanswered
if how == "exit":
    os._exit(3)
os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.asan
@pytest.mark.parametrize("how, status", [("exit", "exit status 3"), ("kill", "killed by signal 9")])
@pytest.mark.parametrize("when", ["before initialize", "mid-call", "after a grandchild holds the pipe"])
def test_every_death_text_names_the_exit(mcp, tmp_path, how, status, when):
    # The status was named only when the process had been reaped before its
    # output was seen to close: over repeated deaths both texts appeared.
    path = tmp_path / "server.py"
    path.write_text(DYING_SERVER)
    texts = set()
    for _ in range(5):
        c = mcp.MCPClient([sys.executable, str(path), how, when])
        with pytest.raises(mcp.MCPError) as e:
            c.initialize()
        texts.add(str(e.value))
        del c
    program = "MCP server '%s'" % sys.executable
    for text in texts:
        assert text.startswith("MCP initialize failed: "), text
        assert text.endswith("(%s)" % status), text
        assert program + " closed its output (" in text or program + " exited (" in text, text
