"""An MCP stdio server that stops reading its input and floods the client
with requests of its own (pings, sampling) carrying huge ids: the answers
that wait for the writer are bounded in bytes, so the client's memory stays
bounded, and it survives under an address-space limit where it once died of
an allocation failure on its reader thread."""
import json
import sys

import pytest

from hostile_peer import RSS_BOUND_MB, peak_rss_code

FLOODER = r"""
import json, sys
method, count = sys.argv[1], int(sys.argv[2])
first = json.loads(sys.stdin.readline())           # initialize; then nothing more is read
sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": first["id"], "result": {
    "protocolVersion": "2025-06-18", "capabilities": {}, "serverInfo": {"name": "f", "version": "1"}}}) + "\n")
sys.stdout.flush()
line = (json.dumps({"jsonrpc": "2.0", "id": "i" * (4 << 20), "method": method}) + "\n").encode()
for _ in range(count):
    sys.stdout.buffer.write(line)
    sys.stdout.buffer.flush()
sys.exit(7)
"""

# 400 MiB of requests: before, each queued its answer (a copy of its 4 MiB
# id), three times the bound. (More would only take longer to pipe through:
# on a busy host, longer than the call's 30 s limit, which then ends it first.)
FLOOD = 100


@pytest.mark.parametrize("method", ["ping", "sampling/createMessage"])
def test_a_server_that_floods_without_reading_leaves_memory_bounded(run_py, tmp_path, method):
    server = tmp_path / "flooder.py"
    server.write_text(FLOODER)
    body = f"""
import resource
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, resource.RLIM_INFINITY))
client = zk.mcp.MCPClient([{sys.executable!r}, {str(server)!r}, {method!r}, "{FLOOD}"])
client.initialize()
try:
    client.call_tool("anything", {{}})
except zk.mcp.MCPError as e:
    print(json.dumps(str(e)))
"""
    proc = run_py(peak_rss_code(body), timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    said, measured = (json.loads(line) for line in proc.stdout.strip().splitlines()[-2:])
    assert measured["error"] is None
    assert measured["rss_mb"] < RSS_BOUND_MB, measured
    # the call ended when the server did, naming its exit
    assert said.startswith("MCP tools/call failed: MCP server '%s' " % sys.executable), said
    assert said.endswith("(exit status 7)"), said
