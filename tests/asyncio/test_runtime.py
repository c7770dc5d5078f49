"""The asynchronous runtime's threads: started by the first awaitable run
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
def test_one_set_of_runtime_threads_started_by_the_first_awaitable_run(run_py, first_runs):
    import os
    out = run_py(SCRIPT.format(first_runs=first_runs), timeout=60)
    assert out.returncode == 0, out.stderr
    # Nothing but the main thread until the first awaitable run; then run
    # threads started as the runs need them, never more than asyncio's
    # default executor has, and none stopped.
    n = min(32, (os.cpu_count() or 1) + 4)
    before, alone, first, second = (int(x) for x in out.stdout.split())
    assert (before, alone) == (0, 1), out.stdout
    assert 1 <= first <= second <= n, out.stdout


def test_python_nodes_of_awaitable_runs_run_beside_each_other_off_the_loop_thread(arun):
    import asyncio
    import threading

    import zelmarik_engine as zk
    from async_helpers import chain, compile_graph, node_type, thread_name, write

    n = 4  # the runtime has at least five node threads
    meet = threading.Barrier(n, timeout=30)
    names = []

    def together(node, input):
        names.append(thread_name())
        meet.wait()  # passes only once all n nodes run at the same time
        return write("x", 1)

    engine = compile_graph(chain(node_type(together)))

    async def runs():
        return await asyncio.gather(*(engine.run_async(zk.RunConfig()) for _ in range(n)))

    assert [r.output["x"] for r in arun(runs)] == [1] * n
    assert names == ["zelmarik-node"] * n


def test_a_blocked_node_holds_up_its_own_awaitable_run_only(arun):
    import asyncio
    import threading

    import zelmarik_engine as zk
    from async_helpers import chain, compile_graph, counting, node_type, write

    release = threading.Event()

    def held(node, input):
        assert release.wait(30)
        return write("x", "held")

    slow = compile_graph(chain(node_type(held)))
    quick = compile_graph(chain(counting("n", []), counting("n", [])))

    async def runs():
        pending = asyncio.ensure_future(slow.run_async(zk.RunConfig()))
        for _ in range(20):  # each one passes the held run
            assert (await quick.run_async(zk.RunConfig())).output["x"] == 2
        release.set()
        return await pending

    assert arun(runs).output["x"] == "held"


def test_python_providers_of_awaitable_runs_are_called_off_the_loop_thread(arun):
    import asyncio
    import threading

    import zelmarik_engine as zk
    from async_helpers import USER_TURN, compile_graph, graph, thread_name

    n = 4
    meet = threading.Barrier(n, timeout=30)
    names = []

    class Together(zk.Provider):
        def complete(self, params):
            names.append(thread_name())
            meet.wait()  # passes only once all n calls run at the same time
            c = zk.ChatCompletion()
            c.message.role, c.message.content = "assistant", "hello"
            return c

        def get_name(self):
            return "together"

    defn = graph({"ask": "llm_call"}, [("__start__", "ask")], {"messages": {"reducer": "append", "default": []}})
    engine = compile_graph(defn, zk.NodeContext(provider=Together(), model="m"))

    async def runs():
        return await asyncio.gather(*(engine.run_async(zk.RunConfig(input=USER_TURN)) for _ in range(n)))

    assert [r.output["messages"][-1]["content"] for r in arun(runs)] == ["hello"] * n
    assert names == ["zelmarik-node"] * n
