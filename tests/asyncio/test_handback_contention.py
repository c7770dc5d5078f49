"""Outcomes of awaitable runs handed back to one loop while many runs end at
once: each reaches its future, even while the loop's call_soon_threadsafe
lets other threads in and the loop delivers meanwhile (both are slowed here,
letting go of the interpreter lock, to widen that window). Each case
runs in a fresh interpreter: a lost outcome leaves a future pending there,
and a batch freed under a writer would crash that process, not this one."""

import pytest

from slowness import SLOW

SCRIPT = """
import asyncio, sys, time
sys.path.insert(0, {engine_dir!r})
import zelmarik_engine as zk
from engine_helpers import compile_graph, graph, node_type, write

def inc(node, input):
    return write("x", (input.state.get("x") or 0) + 1)

engine = compile_graph(graph({{"a": node_type(inc)}}, [("__start__", "a")]))

async def round_of(n):
    loop = asyncio.get_running_loop()
    plain = loop.call_soon_threadsafe
    def slowed(*args):
        handle = plain(*args)
        time.sleep(0.001)  # lets go of the interpreter lock, as the wake-up write may
        return handle
    loop.call_soon_threadsafe = slowed
    class SlowFuture(asyncio.Future):
        def set_result(self, result):
            time.sleep(0.0005)  # the loop lets go of the lock while it delivers
            super().set_result(result)
    loop.create_future = lambda: SlowFuture(loop=loop)
    futures = [engine.run_async(zk.RunConfig(input={{"x": i}})) for i in range(n)]
    done, pending = await asyncio.wait(futures, timeout={timeout})
    wrong = sum(1 for f in done if f.result().output["x"] != futures.index(f) + 1)
    return len(pending), wrong

lost = wrong = 0
for _ in range({rounds}):
    p, w = asyncio.run(round_of({runs}))
    lost += p
    wrong += w
print(lost, wrong)
"""


@pytest.mark.parametrize("rounds, runs", [
    pytest.param(10, 200, id="200 runs a round"),
    pytest.param(3, 100, id="sanitized", marks=[pytest.mark.asan, pytest.mark.tsan]),
])
def test_every_outcome_reaches_its_future_under_contention(run_py, rounds, runs):
    import os
    engine_dir = os.path.join(os.path.dirname(__file__), "..", "engine")
    script = SCRIPT.format(engine_dir=engine_dir, timeout=10 * SLOW, rounds=rounds, runs=runs)
    out = run_py(script, timeout=60 + rounds * 15 * SLOW)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.split() == ["0", "0"], out.stdout + out.stderr[-3000:]
