"""A forked child makes its awaited network calls on call threads of its
own: the parent's are not there in the child, and a child that waited for
them hung (the sanitizer-free and AddressSanitizer jobs run it; forking a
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
run_graph(engine)            # the parent's call threads exist now
pid = os.fork()
if pid == 0:
    signal.alarm(20)         # a child waiting for threads that are not there ends, failing
    try:
        os._exit(0 if run_graph(engine).output["messages"][-1]["content"] == "fine" else 1)
    except BaseException:
        os._exit(2)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), run_graph(engine).output["messages"][-1]["content"])
"""


@pytest.mark.asan
def test_a_forked_child_makes_its_calls_on_threads_of_its_own(run_py):
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    proc = run_py(FORKED % [here, os.path.dirname(here)], timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == ["0", "fine"], proc.stdout
