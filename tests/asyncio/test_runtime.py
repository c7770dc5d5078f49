"""The asynchronous runtime's thread: started by the first awaitable run
only, shared by every run and every thread of the process."""

import pytest

pytestmark = pytest.mark.asan

SCRIPT = """
import asyncio, os, threading
import zelmarik_engine as zk
from async_helpers import chain, compile_graph, counting, runtime_threads
engine = compile_graph(chain(counting("n", [])))
engine.run(zk.RunConfig())
engine.run_stream(zk.RunConfig(), lambda e: None)
try:
    engine.run_async(zk.RunConfig())
except RuntimeError:
    pass
print(runtime_threads(), len(os.listdir("/proc/self/task")))
async def some_runs():
    await asyncio.gather(*(engine.run_async(zk.RunConfig()) for _ in range(5)))
{first_runs}
print(runtime_threads())
asyncio.run(some_runs())
print(runtime_threads())
"""

ONE_THREAD = "asyncio.run(some_runs())"

TWO_THREADS_AT_ONCE = """
barrier = threading.Barrier(2)
def first():
    barrier.wait()
    asyncio.run(some_runs())
threads = [threading.Thread(target=first) for _ in range(2)]
for t in threads:
    t.start()
for t in threads:
    t.join()
"""


@pytest.mark.parametrize("first_runs", [ONE_THREAD, TWO_THREADS_AT_ONCE], ids=["one thread", "two threads at once"])
def test_one_runtime_thread_started_by_the_first_awaitable_run(run_py, first_runs):
    out = run_py(SCRIPT.format(first_runs=first_runs), timeout=60)
    assert out.returncode == 0, out.stderr
    # Nothing but the main thread until the first awaitable run.
    assert out.stdout.split() == ["0", "1", "1", "1"]
