"""An awaited MCP call over HTTP and the transfer loop: the run's cancel
wakes the loop (nothing there looks at it on a tick), and the call's answer
is parsed where the caller runs, so a big answer being parsed holds up no
other call's answer."""
import json
import statistics
import textwrap
import threading
import time
from pathlib import Path

import pytest

from hostile_peer import HostilePeer, jsonrpc_result, whole
from slowness import SLOW

TESTS = Path(__file__).resolve().parent.parent

INIT = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}}, "serverInfo": {"name": "h", "version": "1"}}

# A tool call held by the server (gate_wait), cancelled by the run's token
# (a sync run) or by cancelling the asyncio task of an awaited run. The
# loop's handlers are counted (its wake-ups): none while the call waits,
# whatever the wait's length, so no tick is left; a cancel then ends it.
CANCEL_CHILD = textwrap.dedent("""
    import asyncio, importlib, json, sys, threading, time
    sys.path[:0] = [{protocols!r}, {tests!r}]
    import zelmarik_engine as zk
    tk = importlib.import_module("zelmarik_engine._zelmarik_testkit")
    from conftest import McpHttpServer
    from calling_model import Model
    from test_mcp_graph import GRAPH
    how = {how!r}
    server = McpHttpServer()
    tools = zk.mcp.MCPClient(server.url).get_tools()
    engine = zk.GraphEngine.compile(GRAPH, zk.NodeContext(provider=Model(("gate_wait", {{}})), tools=tools, model="m"))
    cfg = zk.RunConfig(input={{"messages": [{{"role": "user", "content": "go"}}]}})
    token = zk.CancelToken()
    cfg.cancel_token = token
    out = {{}}
    box = {{}}

    def go():
        try:
            if how == "sync run, token":
                engine.run(cfg)
            else:
                async def main():
                    box["loop"] = asyncio.get_running_loop()
                    box["task"] = asyncio.ensure_future(engine.run_async(cfg))
                    await box["task"]
                asyncio.run(main())
        except BaseException as e:
            out["error"] = type(e).__name__ + ": " + str(e)

    runner = threading.Thread(target=go)
    runner.start()
    end = time.monotonic() + 30
    while not (server.logic.calls("tools/call") and tk.transfer_counts()[0] == 1):
        assert time.monotonic() < end, tk.transfer_counts()
        time.sleep(0.01)
    time.sleep(0.2)  # the request's last handlers on the loop
    before = tk.transfer_counts()[2]
    t0 = time.monotonic()
    time.sleep(1.0)
    idle = tk.transfer_counts()[2] - before
    waited = time.monotonic() - t0
    if how == "sync run, token":
        token.cancel()
    else:
        box["loop"].call_soon_threadsafe(box["task"].cancel)
    runner.join(30)
    end = time.monotonic() + 30  # the transfer ends on the loop, at the cancel's wake-up
    while tk.transfer_counts()[0] and time.monotonic() < end:
        time.sleep(0.01)
    print(json.dumps({{"idle": idle, "waited": waited, "alive": runner.is_alive(), "error": out.get("error"),
                      "in_flight": tk.transfer_counts()[0]}}))
    server.logic.gate.set()
""")


@pytest.mark.tsan
@pytest.mark.parametrize("how, error", [
    ("sync run, token", "RuntimeError: zelmarik: run cancelled \u2014 during tool execution"),
    ("awaited run, task cancelled", "CancelledError: "),
])
def test_a_cancelled_call_is_woken_not_polled(run_py, how, error):
    proc = run_py(CANCEL_CHILD.format(protocols=str(TESTS / "protocols"), tests=str(TESTS), how=how),
                  timeout=120 * SLOW)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    # A look on a 50 ms tick would have run about 20 handlers in that second
    # (more on a slow host, which sleeps longer); none ran.
    assert out["waited"] >= 1.0 and out["idle"] == 0, out
    # ... and the cancel still ended the call, and the run, at once: the
    # cancel's own wake-up is the only way it could.
    assert not out["alive"] and out["error"] == error and out["in_flight"] == 0, out


# About 15 MiB of small text parts: some 1.7 million values to parse and
# 580,000 parts to make, a stretch of processor time on whichever thread
# does it.
BIG = b'{"content":[%s]}' % b",".join([b'{"type":"text","text":"x"}'] * 580_000)


def test_a_big_answer_being_parsed_delays_no_other_call(mcp, mcp_server, tk):
    sent = {}

    def script(peer, conn, request):
        msg = request.json()
        if not isinstance(msg, dict) or "id" not in msg:
            return peer.send(conn, whole(b"", status=202))
        if msg["method"] == "initialize":
            return peer.send(conn, whole(jsonrpc_result(request, INIT)))
        if msg["method"] == "tools/list":
            return peer.send(conn, whole(jsonrpc_result(request, {"tools": [{"name": "t", "inputSchema": {}}]})))
        ok = peer.send(conn, whole(b'{"jsonrpc":"2.0","id":%d,"result":%s}' % (msg["id"], BIG)))
        sent["at"] = time.monotonic()
        return ok

    fast = mcp.MCPClient(mcp_server().url)
    fast.initialize()

    def fast_call():
        t0 = time.monotonic()
        assert fast.call_tool("add", {"a": 1, "b": 2})["content"][0]["text"] == "3"
        return t0, time.monotonic() - t0

    # Baseline: the same call with nothing else going on.
    alone = [fast_call()[1] for _ in range(30)]
    with HostilePeer(script, lifetime=120 * SLOW) as peer:
        cfg = mcp.MCPClientConfig()
        cfg.request_timeout = 60.0 * SLOW
        big = mcp.MCPClient(peer.url, cfg).get_tools()[0]
        got = {}

        def big_call():
            # awaited on an io_context of this thread, the interpreter lock let go
            got["text"] = tk.mcp_execute_async_together([big], [{}])[0]
            got["at"] = time.monotonic()

        caller = threading.Thread(target=big_call)
        caller.start()
        calls = []
        while caller.is_alive():
            calls.append(fast_call())
        caller.join()
    assert got["text"] == "\n".join(["x"] * 580_000), got["text"][:80]
    # The stretch in which the whole answer was in and being parsed (and
    # made into parts), and the fast calls made across it.
    window = got["at"] - sent["at"]
    during = [took for start, took in calls if start < got["at"] and start + took > sent["at"]]
    assert window > 20 * statistics.median(alone), (window, statistics.median(alone))
    assert len(during) >= 3, (window, len(during))
    # Parsed on the transfer loop, the fast call in flight when the parse
    # began would wait for all of it (close to the whole window).
    assert max(during) < window / 4, (max(during), window, statistics.median(alone))
