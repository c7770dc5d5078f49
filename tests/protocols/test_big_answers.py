"""MCP and A2A clients against peers whose answers are big in values rather
than in bytes: an answer holds at most 2**21 values (the one JSON reader's
bound), so its memory stays a small multiple of the answer cap; the
conversion of a tool's answer to Python objects keeps to the call's deadline
and lets other Python threads run. Memory and threads are measured in a
child process; the peers run here, bounded in time."""

import json
import sys
import textwrap
import threading

import pytest

from hostile_peer import HostilePeer, jsonrpc_result, run_measured, whole
from slowness import SLOW

INIT = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}}, "serverInfo": {"name": "h", "version": "1"}}
MAX_VALUES = 2**21
REFUSED = "holds more than %d values" % MAX_VALUES

# Peak resident size of the child: the interpreter with the module (about
# 30 MB), the answer's 16 MiB text, and at most 2**21 values, each some 50
# bytes in the engine's copy and up to about 90 as a Python object. Before
# the bound a 16 MiB answer of `[]` took 1,087 MB.
REFUSED_RSS_MB = 256
TAKEN_RSS_MB = 400
# The processor time of a call on a big answer, against Python's own JSON
# reader on the same answer in the same process: up to about 3 times.
CPU_PER_REFERENCE = 15


def items(item, n):
    return b"[" + b",".join([item] * n) + b"]"


def under_16_mib(item):
    """A list of as many copies of item as fit in just under 16 MiB."""
    return items(item, (16 * 2**20 - 4096) // (len(item) + 1))


def mcp_http(result):
    """An MCP server over HTTP that answers tools/call with the result text."""
    def script(peer, conn, request):
        msg = request.json()
        if not isinstance(msg, dict) or "id" not in msg:
            return peer.send(conn, whole(b"", status=202))
        if msg["method"] == "initialize":
            return peer.send(conn, whole(jsonrpc_result(request, INIT)))
        return peer.send(conn, whole(b'{"jsonrpc":"2.0","id":%d,"result":%s}' % (msg["id"], result)))
    return script


STDIO_SERVER = textwrap.dedent("""
    import json, sys
    result = open(sys.argv[1], "rb").read()
    for line in sys.stdin:
        msg = json.loads(line)
        if "id" not in msg:
            continue
        if msg["method"] == "initialize":
            answer = json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": %r}).encode()
        else:
            answer = b'{"jsonrpc":"2.0","id":%%d,"result":%%s}' %% (msg["id"], result)
        sys.stdout.buffer.write(answer + b"\\n")
        sys.stdout.buffer.flush()
""" % INIT)


def part_list(n):
    return items(b'{"kind":"text","text":"x"}', n)


def a2a_task(parts):
    return (b'{"id":"t1","contextId":"c","kind":"task","status":{"state":"completed"},"history":'
            b'[{"kind":"message","messageId":"m","role":"agent","parts":%s}]}' % parts)


# client, the answer's result, what the call gives (None: refused), peak RSS bound;
# each made only when its case runs (together they take seconds to build).
CASES = {
    "mcp http: 16 MiB of []": lambda: ("mcp", b'{"content":%s}' % under_16_mib(b"[]"), None, REFUSED_RSS_MB),
    "mcp http: 16 MiB of {}": lambda: ("mcp", b'{"content":%s}' % under_16_mib(b"{}"), None, REFUSED_RSS_MB),
    "mcp http: 16 MiB of 0": lambda: ("mcp", b'{"content":%s}' % under_16_mib(b"0"), None, REFUSED_RSS_MB),
    "mcp http: structured 16 MiB of []": lambda: (
        "mcp", b'{"content":[],"structuredContent":%s}' % under_16_mib(b"[]"), None, REFUSED_RSS_MB),
    "mcp http: the most values taken": lambda: ("mcp", b'{"content":%s}' % items(b"{}", MAX_VALUES - 8), MAX_VALUES - 8,
                                        TAKEN_RSS_MB),
    "mcp stdio: 16 MiB of []": lambda: ("stdio", b'{"content":%s}' % under_16_mib(b"[]"), None, REFUSED_RSS_MB),
    "mcp stdio: the most values taken": lambda: ("stdio", b'{"content":%s}' % items(b"[]", MAX_VALUES - 8),
                                         MAX_VALUES - 8, TAKEN_RSS_MB),
    # A part's record and its Python view cost more than its text's value:
    # the answer is freed as the records are made (before: 302 MB).
    "a2a: a task of 500k parts": lambda: ("a2a", a2a_task(part_list(500_000)), 500_000, 270),
    "a2a: a task of 16 MiB of {} parts": lambda: ("a2a", a2a_task(under_16_mib(b"{}")), None, REFUSED_RSS_MB),
    # A page of too many tools is refused before its records are made
    # (before: 450 MB for 450k tools, refused only after).
    "mcp list: a page of 450k tools": lambda: ("list", b'{"tools":%s}' % items(b'{"name":"a","inputSchema":{}}', 450_000),
                                       "MCPError: MCP server lists more than 10000 tools", 200),
    # The page's raw answer, the tool's raw copy and its members: three
    # engine copies of the values, never four (before: 479 MB).
    "mcp list: a schema of the most values": lambda: ("list", b'{"tools":[{"name":"a","inputSchema":{"x":%s}}]}' % items(
        b"[]", MAX_VALUES - 16), 1, 450),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_big_answer_costs_a_small_multiple_of_its_bytes(run_py, tmp_path, case):
    client, result, count, rss_bound = CASES[case]()
    if client == "stdio":
        (tmp_path / "result.json").write_bytes(result)
        (tmp_path / "server.py").write_text(STDIO_SERVER)
        argv = [sys.executable, str(tmp_path / "server.py"), str(tmp_path / "result.json")]
        out = run_measured(run_py, "print(len(zk.mcp.MCPClient(%r).call_tool('t', {})['content']))" % argv,
                           reference=result)
        where = "MCP server '%s'" % sys.executable
    elif client in ("mcp", "list"):
        call = "get_tool_definitions()" if client == "list" else "call_tool('t', {})['content']"
        with HostilePeer(mcp_http(result), lifetime=60) as peer:
            out = run_measured(run_py, """
cfg = zk.mcp.MCPClientConfig()
cfg.request_timeout = 30.0
print(len(zk.mcp.MCPClient(%r, cfg).%s))
""" % (peer.url, call), reference=result)
        where = peer.host
    else:
        def script(peer, conn, request):
            return peer.send(conn, whole(b'{"jsonrpc":"2.0","id":%d,"result":%s}' % (request.json()["id"], result)))
        with HostilePeer(script, lifetime=60) as peer:
            out = run_measured(run_py, """
c = zk.a2a.A2AClient(%r)
c.set_timeout(30)
print(len(c.get_task('t1').history[0].parts))
""" % peer.url, reference=result)
        where = peer.host
    if count is None:
        assert out["error"] is not None and REFUSED in out["error"] and where in out["error"], out
    elif isinstance(count, str):
        assert out["error"] == count, out
    else:
        assert out["error"] is None, out
    assert out["rss_mb"] < rss_bound, out
    # Reading, parsing and converting the answer: a small multiple of the
    # processor time Python's own JSON reader takes for it, in the same
    # process (a step quadratic in the values would be many times that).
    assert out["cpu"] < CPU_PER_REFERENCE * SLOW * out["ref"], out
    if client != "a2a":
        # The conversion lets go of the interpreter lock every few thousand
        # values: the other thread waits for no whole answer (before: 3.1 s
        # for 16 MiB of `[]`). What remains are the interpreter's own
        # collections of the objects made, a fraction of a second for 2**21.
        # (An A2A call hands back records, each converted when it is read.)
        assert out["gap"] < 1.0 * SLOW, out


@pytest.mark.asan
@pytest.mark.tsan
def test_the_deadline_covers_the_conversion_and_other_threads_run(run_py):
    """An answer that is read within the call's deadline but whose
    conversion to Python objects would end past it: the call ends at its
    deadline with the transport's timeout, not later with a result, and a
    thread that ticks every 10 ms keeps ticking meanwhile."""
    result = b'{"content":%s}' % items(b"[]", MAX_VALUES - 8)
    with HostilePeer(mcp_http(result), lifetime=60) as peer:
        out = run_measured(run_py, """
cfg = zk.mcp.MCPClientConfig()
cfg.request_timeout = 0.5 * %d
zk.mcp.MCPClient(%r, cfg).call_tool('t', {})
""" % (SLOW, peer.url))
    limit = "%d s" % (SLOW // 2) if SLOW % 2 == 0 else "%d ms" % (500 * SLOW)
    assert out["error"] == "MCPError: MCP tools/call failed: request to %s timed out after %s" % (
        peer.host, limit), out
    # The deadline, and time to start the client and for the handshake.
    # (Converting all of it took over 3 s, in one stretch.)
    assert out["seconds"] < (0.5 + 2.0) * SLOW, out
    assert out["gap"] < 1.5 * SLOW, out


@pytest.mark.asan
@pytest.mark.tsan
def test_answers_converted_on_several_threads_at_once_come_whole():
    """The conversion frees the answer as it goes and lets go of the lock
    every 4096 values: three calls converting at once, each pausing many
    times, still give every value in its place."""
    import zelmarik_engine as zk
    value = {"content": [{"type": "text", "text": "t%d" % i, "n": [i, 1.5, None, True, {"k": "v" * (i % 40)}]}
                         for i in range(20000)], "structuredContent": {"k%d" % i: [i] for i in range(5000)}}
    with HostilePeer(mcp_http(json.dumps(value).encode()), lifetime=60) as peer:
        cfg = zk.mcp.MCPClientConfig()
        cfg.request_timeout = 30.0 * SLOW
        client = zk.mcp.MCPClient(peer.url, cfg)
        results = []
        threads = [threading.Thread(target=lambda: results.append(client.call_tool("t", {}))) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60 * SLOW)
    assert len(results) == 3 and all(r == value for r in results)
