"""A forked child makes its network calls on a transfer loop of its own: the
parent's loop thread is not there in the child, and a child that waited for
it would hang (the sanitizer-free and AddressSanitizer jobs run it; forking a
threaded process under ThreadSanitizer is not supported)."""
import pytest


FORKED = """
import os, signal, sys
sys.path[:0] = %r
import zelmarik_engine as zk
from _native_http import LoopbackServer
from concurrent_runs import GRAPH, run_graph
server = LoopbackServer()
server.reply({"json": {"choices": [{"message": {"role": "assistant", "content": "fine"}, "finish_reason": "stop"}]}})
engine = zk.GraphEngine.compile(GRAPH, zk.NodeContext(
    provider=zk.OpenAIProvider(base_url=server.url, timeout_seconds=5, allow_insecure_loopback=True), model="m"))
run_graph(engine)            # the parent's transfer loop exists now
pid = os.fork()
if pid == 0:
    signal.alarm(20)         # a child waiting for a loop that is not there ends, failing
    try:
        os._exit(0 if run_graph(engine).output["messages"][-1]["content"] == "fine" else 1)
    except BaseException:
        os._exit(2)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), run_graph(engine).output["messages"][-1]["content"])
"""


@pytest.mark.asan
def test_a_forked_child_makes_its_calls_on_a_loop_of_its_own(run_py):
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    proc = run_py(FORKED % [here, os.path.dirname(here)], timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == ["0", "fine"], proc.stdout


# Forks while the parent's threads call a loopback model server: each child
# calls through what it inherited (or makes a provider of its own: the
# built-in schemas are kept process-wide) from three threads at once, and
# none hangs on a lock one of the parent's threads held at the fork. Not in
# the sanitizer jobs (tests/fork_storm.py).
STORM = """
import asyncio, sys
sys.path[:0] = %r
import zelmarik_engine as zk
from _native_http import LoopbackServer
from concurrent_runs import GRAPH, run_graph
from fork_storm import storm
server = LoopbackServer()
server.reply({"json": {"choices": [{"message": {"role": "assistant", "content": "fine"}, "finish_reason": "stop"}]}})

def provider():
    return zk.OpenAIProvider(base_url=server.url, timeout_seconds=10, allow_insecure_loopback=True)

def compile_with(p):
    return zk.GraphEngine.compile(GRAPH, zk.NodeContext(provider=p, model="m"))

engine = compile_with(provider())

def check(result):
    assert result.output["messages"][-1]["content"] == "fine", result.output

def awaited(engine):
    async def go():
        return await engine.run_async(zk.RunConfig(input={"messages": [{"role": "user", "content": "go"}]}))
    return asyncio.run(go())

%s
check(run_graph(engine))
codes = storm(busy, child)
check(run_graph(engine))  # the parent's goes on
print("codes", codes)
"""

STORM_CASES = {
    "runs through the inherited provider": """
def busy(k):
    check(run_graph(engine))
def child(k, j):
    for _ in range(2):
        check(run_graph(engine))
""",
    "awaits runs through it": """
def busy(k):
    check(awaited(engine) if k % 2 else run_graph(engine))
def child(k, j):
    for _ in range(2):
        check(awaited(engine))
""",
    "makes providers of its own": """
def busy(k):
    check(run_graph(compile_with(provider())))
def child(k, j):
    check(run_graph(compile_with(provider())))
""",
}


@pytest.mark.parametrize("case", list(STORM_CASES.values()), ids=list(STORM_CASES))
def test_children_forked_while_threads_call_use_what_they_inherited_at_once(run_py, forking_env, case):
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    out = run_py(STORM % ([here, os.path.dirname(here)], case), env=forking_env, timeout=180)
    assert out.returncode == 0, out.stdout + out.stderr[-3000:]
    assert "codes " + str([0] * 12) in out.stdout, out.stdout + out.stderr[-3000:]
