"""Forked children (the way gunicorn, multiprocessing and Celery workers are
born): fresh worker pools, runtime threads and id randomness, and an exit
that neither hangs nor crashes. Each case runs in its own interpreter, whose
children are bounded by a timeout. Under AddressSanitizer the parent forks
once its other threads are at rest (fork_storm.fork_at_rest): a child forked
while one of them allocates can hang inside the sanitizer's allocator."""

import pytest

from slowness import SLOW

pytestmark = pytest.mark.asan

PRELUDE = """
import asyncio, os, signal, sys, threading, time
import zelmarik_engine as zk
from engine_helpers import compile_graph, graph, node_type, write
import fork_storm
from slowness import SANITIZED, SLOW

IN_FLIGHT, RELEASE = threading.Event(), threading.Event()

def fan(node, input):
    if input.state.get("hold"):  # a run held in flight until the parent lets it go
        IN_FLIGHT.set()
        RELEASE.wait()
    return [zk.Send("part", {"piece": p}) for p in range(6)]

def hold_a_run(engine):
    threading.Thread(target=lambda: engine.run(zk.RunConfig(input={"hold": True})), daemon=True).start()
    IN_FLIGHT.wait()

def part(node, input):
    return write("parts", [input.state.get("piece")])

FAN = graph({"fan": node_type(fan), "part": node_type(part)}, [("__start__", "fan")],
            {"parts": {"reducer": "append", "default": []}})
FAN["nodes"][0]["targets"] = ["part"]

def fan_engine(workers):
    engine = compile_graph(FAN)
    if workers:
        engine.set_worker_count(workers)
    return engine

def check(engine):
    assert sorted(engine.run(zk.RunConfig()).output["parts"]) == list(range(6))
    async def awaited():
        return await asyncio.gather(*(engine.run_async(zk.RunConfig()) for _ in range(3)))
    for r in asyncio.run(awaited()):
        assert sorted(r.output["parts"]) == list(range(6))

FAILED_ONCE = set()

def flaky(node, input):
    key = (os.getpid(), input.state.get("key"))
    if key not in FAILED_ONCE:
        FAILED_ONCE.add(key)
        raise ValueError("once")
    return write("x", 1)

def retried_run():
    # A retry sleep: a timer on the context the calling thread drives runs on.
    engine = compile_graph(graph({"a": node_type(flaky)}, [("__start__", "a")]))
    policy = zk.RetryPolicy()
    policy.max_retries = 1
    policy.initial_delay_ms = 5
    engine.set_retry_policy(policy)
    key = time.monotonic_ns()
    assert engine.run(zk.RunConfig(input={"key": key})).output["x"] == 1

def runs_on_threads(engine):
    # Awaitable and pooled runs on two other threads, ended right before
    # the fork: the engine's threads go on finishing them for a while.
    async def awaited():
        return await asyncio.gather(*(engine.run_async(zk.RunConfig()) for _ in range(3)))
    threads = [threading.Thread(target=lambda: [asyncio.run(awaited()) for _ in range(5)]),
               threading.Thread(target=lambda: [engine.run(zk.RunConfig()) for _ in range(5)])]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

def fork():
    # Under AddressSanitizer, with the parent's threads at rest (see
    # fork_storm.fork_at_rest); elsewhere wherever they are, as a user's
    # fork comes.
    return fork_storm.fork_at_rest(60 * SLOW) if SANITIZED else os.fork()

def allocate_every_size():
    # Blocks of each size the allocator keeps apart (up to 256 KiB, past its
    # largest class), enough of each to run out of the thread's cache: a
    # lock of any size copied held into the child hangs it here.
    size = 1
    while size <= 1 << 18:
        kept = [bytearray(size) for _ in range(max(4, min(256, (1 << 21) // size)))]
        size = size * 9 // 8 + 1

def wait_children(pids, seconds=30.0):
    # Each child must exit 0 in time; one that hangs (the fault: a lock or a
    # thread the fork left behind) is killed and reported as "hung".
    return sorted(fork_storm.wait_children(pids, seconds * SLOW), key=str)
"""

# What the parent does before it forks: its engine's pool unused, used or
# absent, and the asynchronous runtime started or not.
PARENT = {
    "no pool": "engine = fan_engine(0)",
    "pool unused": "engine = fan_engine(4)",
    "pool used": "engine = fan_engine(4); engine.run(zk.RunConfig())",
    "runtime started": "engine = fan_engine(0); check(engine)",
    "pool and runtime used": "engine = fan_engine(4); check(engine)",
    "runs ended on other threads": "engine = fan_engine(4); runs_on_threads(engine)",
    "a retry sleep on the thread": "engine = fan_engine(0); retried_run(); engine.run(zk.RunConfig())",
    # none of the parent's runs is in flight in the child (its worker count
    # can be set there)
    "a run in flight on another thread": "engine = fan_engine(4); hold_a_run(engine)",
}

# What the child does, before it exits through the interpreter's own exit.
CHILD = {
    "sync, pooled and awaitable runs": "check(engine)",
    "a new engine": "check(fan_engine(3))",
    "set_worker_count(1) then runs": "engine.set_worker_count(1); check(engine)",
    "set_worker_count(2) then runs": "engine.set_worker_count(2); check(engine)",
    "a retry sleep, then runs": "retried_run(); check(engine)",
    "allocates every size": "allocate_every_size()",
    "drops the engine": "del engine",
    "nothing": "pass",
}


@pytest.mark.parametrize("child", list(CHILD.values()), ids=list(CHILD))
@pytest.mark.parametrize("parent", list(PARENT.values()), ids=list(PARENT))
def test_a_forked_child_runs_and_exits(run_py, parent, child):
    script = PRELUDE + f"""
{parent}
pids = []
for _ in range(2):
    pid = fork()
    if pid == 0:
        {child}
        sys.exit(0)
    pids.append(pid)
print(wait_children(pids))
RELEASE.set()
check(engine)  # the parent goes on as before
print("parent ok")
"""
    out = run_py(script, timeout=60 + 60 * SLOW)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == ["[0, 0]", "parent ok"], out.stdout + out.stderr


def test_forked_children_make_different_checkpoint_ids(run_py):
    script = PRELUDE + """
import json
store = zk.InMemoryCheckpointStore()
engine = compile_graph(graph({"a": node_type(lambda n, i: write("x", 1))}, [("__start__", "a")]))
engine.set_checkpoint_store(store)
engine.run(zk.RunConfig(thread_id="parent"))  # the parent has made ids
read, write_end = os.pipe()
pids = []
for k in range(2):
    pid = fork()
    if pid == 0:
        os.close(read)
        ids = []
        for i in range(200):
            engine.run(zk.RunConfig(thread_id=f"child-{k}-{i}"))
            ids += [c.id for c in store.list(f"child-{k}-{i}", 10)]
        os.write(write_end, (json.dumps(ids) + "\\n").encode())
        os._exit(0)
    pids.append(pid)
os.close(write_end)
with os.fdopen(read) as f:
    lists = [json.loads(line) for line in f]
print(wait_children(pids))
a, b = (set(ids) for ids in lists)
print(len(a), len(b), len(a & b))
"""
    out = run_py(script, timeout=60 + 60 * SLOW)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.split("\n")
    assert lines[0] == "[0, 0]", out.stdout
    n_a, n_b, common = map(int, lines[1].split())
    assert n_a == n_b >= 400 and common == 0


def test_forked_workers_share_one_sqlite_file(run_py, tmp_path):
    # Two forked workers saving to one file: no id of one lands on the other's
    # thread.
    script = PRELUDE + f"""
path = {str(tmp_path / "shared.db")!r}
engine = compile_graph(graph({{"a": node_type(lambda n, i: write("x", 1))}}, [("__start__", "a")]))
engine.set_checkpoint_store(zk.SqliteCheckpointStore(path))
engine.run(zk.RunConfig(thread_id="parent"))
pids = []
for k in range(2):
    pid = fork()
    if pid == 0:
        engine.set_checkpoint_store(zk.SqliteCheckpointStore(path))
        for i in range(100):
            engine.run(zk.RunConfig(thread_id=f"worker-{{k}}-t{{i}}"))
        sys.exit(0)
    pids.append(pid)
print(wait_children(pids, 60))
"""
    out = run_py(script, timeout=60 + 90 * SLOW)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[0] == "[0, 0]", out.stdout + out.stderr



# How the parent's engine threads end right before the fork (setup, then the
# statement that ends them): each leaves the thread states of ended threads
# for the interpreter's main thread to delete later.
THREADS_END = {
    "engine dropped": ("held = fan_engine(4); held.run(zk.RunConfig())", "held = None"),
    "worker count changed": ("held = fan_engine(4); held.run(zk.RunConfig())", "held.set_worker_count(2)"),
    "awaitable runs ended": ("import asyncio; held = fan_engine(3); check(held)", "held = None"),
}

# Where the fork happens, right after end_threads() (no Python call in
# between that would let the parent delete the states first); each returns
# the child's exit code.
FORK_FROM = {
    "main thread": """
def fork_child(end_threads):
    end_threads()
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    return wait_children([pid])[0]
""",
    "another thread": """
import threading
def fork_child(end_threads):
    codes = []
    def fork():
        end_threads()
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        codes.extend(wait_children([pid]))
    t = threading.Thread(target=fork)
    t.start()
    t.join()
    return codes[0]
""",
    "multiprocessing fork from a thread": """
import multiprocessing, threading
def fork_child(end_threads):
    codes = []
    def start():
        end_threads()
        p = multiprocessing.get_context("fork").Process(target=int)
        p.start()
        p.join(20)
        codes.append(p.exitcode if p.exitcode is not None else "hung")
    t = threading.Thread(target=start)
    t.start()
    t.join()
    return codes[0]
""",
}


@pytest.mark.parametrize("fork_from", list(FORK_FROM.values()), ids=list(FORK_FROM))
@pytest.mark.parametrize("threads_end", list(THREADS_END.values()), ids=list(THREADS_END))
def test_a_child_forked_right_after_engine_threads_ended_exits_cleanly(run_py, threads_end, fork_from):
    # The child inherits no thread state of the parent's ended threads to
    # delete a second time. Without asyncio (and the logging module it
    # imports, whose before-fork hook would let the parent delete them first)
    # unless the case needs it.
    setup, end = threads_end
    script = PRELUDE.replace("import asyncio, os", "import os") + fork_from + f"""
def end_threads():
    global held
    {end}
codes = []
for _ in range(8):
    {setup}
    if SANITIZED:
        fork_storm.wait_at_rest(60 * SLOW)  # but for what end_threads() ends
    codes.append(fork_child(end_threads))
print(codes)
"""
    out = run_py(script, timeout=60 + 90 * SLOW)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[0] == str([0] * 8), out.stdout + out.stderr
