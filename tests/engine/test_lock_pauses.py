"""Steps over large lists do not pause the other Python threads: the commit
of many appends to a large list (and of one append to a very large one) lets
go of the interpreter lock and copies the list at most once per step. A
ticking thread measures the longest pause while the steps run; each case
runs in its own interpreter. A pause counts only the time the process could
have run: what its threads spent waiting for a CPU (a loaded machine's doing,
read from the kernel's scheduler statistics) is taken off, so the bound holds
on a busy machine. Not in the sanitizer jobs: their timings say nothing about
the engine's."""

import pytest

PRELUDE = """
import asyncio, os, threading, time
import zelmarik_engine as zk
from engine_helpers import compile_graph, graph, node_type, write

done = threading.Event()
window = []  # when the measured steps begin and end, as the nodes see it
ticks = []


class Measuring:
    @staticmethod
    def set():
        window.append((time.perf_counter(), waited()))

    clear = set


measuring = Measuring


def waited():
    # Seconds this process's threads have spent runnable but off the CPU,
    # summed over its threads.
    total = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/schedstat") as f:
                total += int(f.read().split()[1])
        except (OSError, IndexError, ValueError):  # a thread that just ended
            pass
    return total / 1e9


def tick():
    while not done.is_set():
        ticks.append((time.perf_counter(), waited()))
        time.sleep(0.001)


def longest_pause():
    # The longest stretch inside the window in which the ticking thread did
    # not run, less the time the process's threads waited for a CPU in it.
    start, end = window
    points = [start] + [t for t in ticks if start[0] < t[0] < end[0]] + [end]
    return max(max(0.0, (b[0] - a[0]) - (b[1] - a[1])) for a, b in zip(points, points[1:]))

def run(engine, cfg, awaitable):
    if not awaitable:
        return engine.run(cfg)
    async def go():
        return await engine.run_async(cfg)
    return asyncio.run(go())

def measured(engine, cfg, awaitable):
    ticker = threading.Thread(target=tick, daemon=True)
    ticker.start()
    try:
        result = run(engine, cfg, awaitable)
    finally:
        done.set()
    ticker.join()
    return result, longest_pause() * 1000
"""

# One step of 400 sends, each appending one item to a 200k-item list.
SENDS = """
def make(node, input):
    return write("items", list(range(200_000)), zk.ChannelWrite.OVERWRITE)
def fan(node, input):
    measuring.set()
    return [zk.Send("part", {"n": i}) for i in range(400)]
def part(node, input):
    return write("items", input.state.get("n"))
def after(node, input):
    measuring.clear()
    return write("seen", True)
defn = graph({"make": node_type(make), "fan": node_type(fan), "part": node_type(part), "after": node_type(after)},
             [("__start__", "make"), ("make", "fan"), ("part", "after")],
             {"items": {"reducer": "append", "default": []}, "seen": {"default": False}})
defn["nodes"][1]["targets"] = ["part"]
expected_length = 200_400
"""

# Ten steps, each appending one item to a 2M-item list.
LONG_LIST = """
import uuid
def make(node, input):
    return write("items", list(range(2_000_000)), zk.ChannelWrite.OVERWRITE)
def grow(node, input):
    count = input.state.get("count")
    if count == 0:
        measuring.set()
    if count == 9:
        measuring.clear()
    return [write("items", count), write("count", count + 1)]
condition = f"grow_more_{uuid.uuid4().hex}"
zk.ConditionRegistry.register_condition(condition, lambda state: "grow" if state.get("count") < 10 else "__end__")
defn = graph({"make": node_type(make), "grow": node_type(grow)},
             [("__start__", "make"), ("make", "grow"), {"from": "grow", "condition": condition}],
             {"items": {"reducer": "append", "default": []}, "count": {"default": 0}})
expected_length = 2_000_010
"""

STORES = {"no store": "None", "in-memory store": "zk.InMemoryCheckpointStore()"}


@pytest.mark.parametrize("awaitable", [False, True], ids=["run", "run_async"])
@pytest.mark.parametrize("store", list(STORES.values()), ids=list(STORES))
@pytest.mark.parametrize("steps", [SENDS, LONG_LIST], ids=["400 sends to a 200k list", "appends to a 2M list"])
def test_large_list_steps_do_not_pause_other_threads(run_py, steps, store, awaitable):
    script = PRELUDE + steps + f"""
engine = compile_graph(defn)
store = {store}
if store is not None:
    engine.set_checkpoint_store(store)
result, longest = measured(engine, zk.RunConfig(thread_id="t", max_steps=100), {awaitable})
assert len(result.output["items"]) == expected_length
print(f"{{longest:.1f}}")
"""
    # A step that held the lock through its copies pauses the ticker in every
    # try; a loaded machine that did not schedule it for a while does so in
    # one try now and then, not three in a row.
    pauses = []
    for _ in range(3):
        out = run_py(script, timeout=120)
        assert out.returncode == 0, out.stderr
        pauses.append(float(out.stdout.strip()))
        if pauses[-1] < 50:
            break
    assert pauses[-1] < 50, pauses
