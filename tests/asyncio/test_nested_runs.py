"""Awaitable runs started from inside the nodes of awaitable runs
(`asyncio.run(other.run_async(...))` in a node): deep and wide nesting
completes, a cancel of the outer runs leaves no thread blocked, and the
process stays usable. Each case runs in a child process, bounded by a
timeout."""

import pytest

from slowness import SLOW

pytestmark = [pytest.mark.asan, pytest.mark.tsan]

PRELUDE = """
import asyncio, threading, time
import zelmarik_engine as zk
from async_helpers import chain, compile_graph, counting, graph, node_type, write
from slowness import SLOW

def leaf():
    return compile_graph(chain(counting("leaf", [])))

def awaited(engine):
    # What a node does to run `engine` as an awaitable run and wait for it.
    async def go():
        return await engine.run_async(zk.RunConfig())
    return asyncio.run(go())

def nesting(inner):
    def nest(node, input):
        return write("x", awaited(inner).output["x"] + 1)
    return compile_graph(chain(node_type(nest)))

def bounded(coro, seconds=10):
    # A bound on a hang, not on speed: as long again per the build's slowness.
    async def go():
        return await asyncio.wait_for(coro(), seconds * SLOW)
    return asyncio.run(go())

def still_usable():
    engine = leaf()
    async def runs():
        return await asyncio.gather(*(engine.run_async(zk.RunConfig()) for _ in range(20)))
    assert [r.output["x"] for r in bounded(runs)] == [1] * 20
    print("usable")
"""

DEEP = """
engine = leaf()
for _ in range(13):
    engine = nesting(engine)
async def run():
    return await engine.run_async(zk.RunConfig())
print(bounded(run).output["x"])
still_usable()
"""

WIDE = """
engine = nesting(leaf())
async def runs():
    return await asyncio.gather(*(engine.run_async(zk.RunConfig()) for _ in range({width})))
print(sum(r.output["x"] for r in bounded(runs)))
still_usable()
"""

# The nesting nodes are the tasks of one step on an engine pool.
POOL_STEP = """
inner = leaf()
def fan(node, input):
    return [zk.Send("part", {{}}) for _ in range({width})]
def part(node, input):
    return write("x", [awaited(inner).output["x"]])
defn = graph({{"fan": node_type(fan), "part": node_type(part)}}, [("__start__", "fan")],
             {{"x": {{"reducer": "append", "default": []}}}})
defn["nodes"][0]["targets"] = ["part"]
engine = compile_graph(defn)
engine.set_worker_count(4)
async def run():
    return await engine.run_async(zk.RunConfig())
print(sum(bounded(run).output["x"]))
still_usable()
"""


@pytest.mark.parametrize("script, expected", [
    (DEEP, "14"),
    (WIDE.format(width=12), "24"),
    (WIDE.format(width=40), "80"),
    (POOL_STEP.format(width=12), "12"),
], ids=["13 deep", "12 wide", "40 wide", "12 wide from a pool step"])
def test_nested_awaitable_runs_complete(run_py, script, expected):
    out = run_py(PRELUDE + script, timeout=60 * SLOW)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [expected, "usable"], out.stdout + out.stderr


def test_cancelled_outer_runs_cancel_their_nested_runs_and_free_the_threads(run_py):
    # Every run thread is held by an outer run's node waiting for its nested
    # run, whose node waits until its run is cancelled. Cancelling the outer
    # runs cancels the nested ones, so the nodes return and the threads are
    # free again.
    script = PRELUDE + """
entered, saw_cancel = [], []
def held(node, input):
    entered.append(1)
    end = time.monotonic() + 30
    while time.monotonic() < end:
        if input.ctx.cancel_token.is_cancelled():
            saw_cancel.append(1)
            return None
        time.sleep(0.005)
    return write("x", 1)
inner = compile_graph(chain(node_type(held)))
outer = nesting(inner)
width = min(32, (os.cpu_count() or 1) + 4)
async def cancel_them():
    futures = [asyncio.ensure_future(outer.run_async(zk.RunConfig())) for _ in range(width)]
    while len(entered) < width:
        await asyncio.sleep(0.01)
    for f in futures:
        f.cancel()
    await asyncio.gather(*futures, return_exceptions=True)
    return all(f.cancelled() for f in futures)
print(bounded(cancel_them))
still_usable()
end = time.monotonic() + 10
while len(saw_cancel) < width and time.monotonic() < end:
    time.sleep(0.01)
print(len(saw_cancel) == width)
"""
    out = run_py(script.replace("import asyncio,", "import asyncio, os,"), timeout=60 * SLOW)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "usable", "True"], out.stdout + out.stderr


def test_too_many_nested_runs_at_once_are_refused_by_name(run_py):
    # Past the bound on nested runs' threads a nested run_async raises, naming
    # the limit; the runs that got a thread finish, and so does the process.
    script = PRELUDE + """
release = threading.Event()
def held(node, input):
    # Until all 260 nodes have started their nested runs: some 500 threads
    # starting, which under ThreadSanitizer on a busy host took over 30 s.
    assert release.wait(30 * SLOW)
    return write("x", 1)
inner = compile_graph(chain(node_type(held)))
errors = []
started = threading.Semaphore(0)
def nest(node, input):
    async def go():
        fut = inner.run_async(zk.RunConfig())
        started.release()
        return await fut
    try:
        return write("x", asyncio.run(go()).output["x"])
    except RuntimeError as e:
        errors.append(str(e))
        started.release()
        return write("x", 0)
def fan(node, input):
    return [zk.Send("part", {}) for _ in range(260)]
defn = graph({"fan": node_type(fan), "part": node_type(nest)}, [("__start__", "fan")],
             {"x": {"reducer": "append", "default": []}})
defn["nodes"][0]["targets"] = ["part"]
outer = compile_graph(defn)
outer.set_worker_count(260)
def releaser():
    for _ in range(260):
        started.acquire()
    release.set()
threading.Thread(target=releaser, daemon=True).start()
async def run():
    return await outer.run_async(zk.RunConfig())
print(sum(bounded(run, 60).output["x"]), len(errors))
print(errors[0] if errors else "")
still_usable()
"""
    out = run_py(script, timeout=90 * SLOW)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    total, refused = map(int, lines[0].split())
    assert total == 256 and refused == 4, out.stdout
    assert "too many nested awaitable runs at once" in lines[1] and "256" in lines[1]
    assert lines[2] == "usable"
