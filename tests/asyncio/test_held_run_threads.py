"""Awaitable runs whose run threads are held in waits (a lifecycle hook that
waits for another awaitable run, a node that hands a run to the caller's
loop and waits for it there, slow calls in Python nodes) never leave other
awaitable runs queued for ever: the runs complete within a bound, or, past
the bound on threads of their own, are refused with an error naming the
limit; runs that only wait long are never failed for it. Each case runs in
a child process, several runs at once."""

import pytest

PRELUDE = """
import asyncio, os, sys, threading, time
import zelmarik_engine as zk
from async_helpers import chain, compile_graph, counting, node_type, write

N = min(32, (os.cpu_count() or 1) + 4)  # the runtime's run threads
main_loop = None

def leaf():
    return compile_graph(chain(counting("leaf", [])))

async def awaited(engine):
    return await engine.run_async(zk.RunConfig())

def on_main_loop(engine):
    # A synchronous wait for an awaitable run started on the caller's loop.
    return asyncio.run_coroutine_threadsafe(awaited(engine), main_loop).result()

def main(coro, seconds=60):
    async def go():
        global main_loop
        main_loop = asyncio.get_running_loop()
        return await asyncio.wait_for(coro(), seconds)
    return asyncio.run(go())

def added_threads():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names.count("zelmarik-extra")

def still_usable():
    engine = leaf()
    async def runs():
        return await asyncio.gather(*(engine.run_async(zk.RunConfig()) for _ in range(20)))
    assert [r.output["x"] for r in main(runs)] == [1] * 20
    print("usable")
"""

# N awaitable runs at once (one per run thread), each waiting for a blocking
# MessageAdmitted hook; what the hook's callback does is @WAIT@, and then it
# waits for an unrelated run, started after them, to end. Every hook still
# waiting when that run ended shows that the run was never held up behind
# them, however long it took on a busy host (held up, it would have waited
# for the hooks to give up their wait).
HOOKED = PRELUDE + """
inner = leaf()
released, held = threading.Event(), []
def hook(input, type_, data):
    @WAIT@
    held.append(released.wait(25))
outer = leaf()
d = zk.HookDefinitionData(); d.definition_id = "h"; d.target_id = "t"
d.phase = zk.HookPhase.MessageAdmitted
outer.set_hook_runtime(zk.create_hook_runtime([zk.HookDefinition.create(d)], {"t": hook}, timeout_ms=30000))
unrelated = leaf()
async def runs():
    t0 = time.monotonic()
    outers = [asyncio.ensure_future(outer.run_async(zk.RunConfig())) for _ in range(N)]
    await asyncio.sleep(0.05)
    assert (await unrelated.run_async(zk.RunConfig())).output["x"] == 1
    released.set()
    done = await asyncio.gather(*outers)
    return [r.output["x"] for r in done], time.monotonic() - t0
outputs, all_s = main(runs)
print(outputs == [1] * N, round(all_s, 2), len(held) == N and all(held))
still_usable()
"""

# What the hook does.
HOOK_WAITS = {
    # Started on the hook thread: a thread of its own, at once.
    "a run awaited with asyncio.run": "asyncio.run(awaited(inner))",
    # Started on the caller's loop: the run threads get company.
    "a run started on the caller's loop": "on_main_loop(inner)",
    # Nothing to start: the unrelated run is not held up behind the sleeps.
    "a 2 s sleep": "time.sleep(2)",
}


@pytest.mark.asan
@pytest.mark.tsan
@pytest.mark.parametrize("wait", list(HOOK_WAITS), ids=list(HOOK_WAITS))
def test_runs_waiting_for_hooks_hold_up_no_other_awaitable_run(run_py, wait):
    out = run_py(HOOKED.replace("@WAIT@", HOOK_WAITS[wait]), timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    ok, all_s, unrelated_first, usable = out.stdout.split()
    # Before: every run hung until the hook timed out (30 s), and the runs
    # then failed (ok is False); the unrelated run waited for the hooks'
    # waits to end, which then gave up (unrelated_first is False). Both are
    # told by what happened, not by how long it took: all_s (the time of
    # all the runs) is shown only.
    assert ok == "True" and usable == "usable", out.stdout
    assert unrelated_first == "True", out.stdout


# Runs `depth` levels deep and `width` wide, each level's node waiting
# synchronously for the next level's run, which it has the caller's loop start.
NESTED_ON_LOOP = PRELUDE + """
def nesting(inner):
    def nest(node, input):
        try:
            x = on_main_loop(inner).output["x"]
        except RuntimeError as e:
            return write("x", str(e))
        return write("x", x + 1 if isinstance(x, int) else x)
    return compile_graph(chain(node_type(nest)))
def held_leaf(node, input):
    time.sleep(@HOLD@)  # so that every chain is at its deepest at once, however busy the machine
    return write("x", 1)
engine = compile_graph(chain(node_type(held_leaf)))
for _ in range(@DEPTH@):
    engine = nesting(engine)
async def runs():
    t0 = time.monotonic()
    done = await asyncio.gather(*(engine.run_async(zk.RunConfig()) for _ in range(@WIDTH@)),
                                return_exceptions=True)
    return done, time.monotonic() - t0
done, took = main(runs)
outputs = [r.output["x"] if not isinstance(r, BaseException) else str(r) for r in done]
completed = sum(1 for x in outputs if x == @DEPTH@ + 1)
refused = [x for x in outputs if x != @DEPTH@ + 1]
print(completed, len(refused), round(took, 2))
print(refused[0] if refused else "-")
print(added_threads() > 0)
still_usable()
"""


def nested_on_loop(depth, width, hold=0.0):
    return (NESTED_ON_LOOP.replace("@DEPTH@", str(depth)).replace("@WIDTH@", str(width))
            .replace("@HOLD@", str(hold)))


@pytest.mark.asan
@pytest.mark.tsan
def test_runs_waiting_for_runs_started_on_the_callers_loop_complete(run_py):
    # 13 deep x 12 wide: 156 runs waited for at once. Before: a silent
    # deadlock once the first level held every run thread. The loop runs
    # the handed code in the node thread's context, so each inner run is
    # known as nested and gets a thread of its own.
    # A deadlock ends the child at its own limit (main()'s 60 s), so the exit
    # status tells it, however slow the host.
    out = run_py(nested_on_loop(depth=13, width=12), timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    lines = out.stdout.splitlines()
    completed, refused, took = lines[0].split()
    assert (completed, refused) == ("12", "0"), out.stdout
    assert (lines[1], lines[3]) == ("-", "usable"), out.stdout


@pytest.mark.asan
@pytest.mark.tsan
def test_past_the_bound_on_nested_threads_runs_are_refused_naming_the_limit(run_py):
    # 25 deep x 12 wide, each level's node waiting for a run started on the
    # caller's loop: 300 nested runs waited for at once, more than the 256
    # threads nested runs may have. The runs that cannot get one are refused
    # with the limit named; their waiters go on (their nodes return the
    # error), and nothing is left hanging.
    out = run_py(nested_on_loop(depth=25, width=12, hold=3.0), timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    lines = out.stdout.splitlines()
    completed, refused, took = map(float, lines[0].split())
    assert refused > 0 and completed + refused == 12, out.stdout  # nothing hung past main()'s 60 s
    assert "too many nested awaitable runs at once" in lines[1] and "256" in lines[1], out.stdout
    assert lines[3:] == ["usable"], out.stdout


@pytest.mark.asan
def test_runs_held_in_long_calls_are_never_failed_for_it(run_py):
    # 300 runs whose Python nodes block 1.5 s (a slow request): every run
    # thread, added ones too, is held in one call while runs queue behind
    # them. Threads are added, and every run completes.
    script = PRELUDE + """
lock, at_once = threading.Lock(), [0, 0]  # slow calls now, and the most at once
def slow(node, input):
    with lock:
        at_once[0] += 1
        at_once[1] = max(at_once)
    time.sleep(1.5)
    with lock:
        at_once[0] -= 1
    return write("x", 1)
engine = compile_graph(chain(node_type(slow)))
async def runs():
    return await asyncio.gather(*(engine.run_async(zk.RunConfig()) for _ in range(300)), return_exceptions=True)
done = main(runs)
print(sum(1 for r in done if not isinstance(r, BaseException) and r.output["x"] == 1), added_threads() > 0,
      at_once[1] >= 2 * N, at_once[1])
"""
    out = run_py(script, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    completed, added, many, _ = out.stdout.split()
    assert (completed, added) == ("300", "True"), out.stdout
    # The added threads hold calls at once with the run threads: at least
    # twice as many as the run threads alone (before: 25 rounds of 12).
    assert many == "True", out.stdout


@pytest.mark.asan
def test_a_long_queue_of_busy_runs_adds_no_run_thread(run_py):
    # Runs that compute rather than wait are not held: however long the
    # queue (300 runs of 6 ms under one interpreter lock), the run threads
    # run, or wait for a CPU, and none is added. Before, a run thread that
    # finished no handler in 100 ms was taken for a stalled one, and compute
    # on a busy host added a round (N threads) every 100 ms.
    script = PRELUDE + """
def busy(node, input):
    end = time.perf_counter() + 0.002
    while time.perf_counter() < end:
        pass
    return write("x", (input.state.get("x") or 0) + 1)
engine = compile_graph(chain(node_type(busy), node_type(busy), node_type(busy)))
async def runs():
    return await asyncio.gather(*(engine.run_async(zk.RunConfig()) for _ in range(300)))
print(all(r.output["x"] == 3 for r in main(runs)), added_threads(), N)
"""
    # Compute taken for a stall adds rounds in every try; a machine so loaded
    # that handlers stall for whole windows does so in one try now and then,
    # not three in a row.
    for _ in range(3):
        out = run_py(script, timeout=120)
        assert out.returncode == 0, out.stderr[-3000:]
        completed, added, n = out.stdout.split()
        assert completed == "True", out.stdout
        if int(added) <= int(n):
            break
    assert int(added) <= int(n), out.stdout


# 2N runs at once, their one Python node held as @HOW@ describes: twice as
# many as the run threads, so half of them queue behind the others.
HELD_OR_BUSY = PRELUDE + """
lock, entered, in_node = threading.Lock(), [0], [0]
more_than_run_threads = threading.Event()
def node(node, input):
    with lock:
        entered[0] += 1
        in_node[0] += 1
        if in_node[0] > N:
            more_than_run_threads.set()
    try:
        @HOW@
    finally:
        with lock:
            in_node[0] -= 1
    return write("x", 1)
engine = compile_graph(chain(node_type(node)))
async def runs():
    return await asyncio.gather(*(engine.run_async(zk.RunConfig()) for _ in range(2 * N)))
print(all(r.output["x"] == 1 for r in main(runs)), entered[0], more_than_run_threads.is_set(), added_threads())
"""

HOLDS = {
    # Plain compute, counted in the thread's own CPU time, 200 ms of it per
    # node: no handler finishes in the old 100 ms window, and every thread
    # was taken for a stalled one. Each takes turns at the interpreter lock
    # and comes back to the queue: no thread is added.
    "computing in Python": ("""end = time.thread_time() + 0.2
        while time.thread_time() < end:
            pass""", False),
    # A wait that only a thread past the run threads ends: the queued runs'
    # nodes must start while the first N wait. Threads are added.
    "waiting in Python": ("assert more_than_run_threads.wait(60)", True),
}


@pytest.mark.asan
@pytest.mark.tsan
@pytest.mark.parametrize("how", list(HOLDS), ids=list(HOLDS))
def test_threads_are_added_for_runs_held_in_waits_never_for_runs_computing(run_py, how):
    code, added = HOLDS[how]
    out = run_py(HELD_OR_BUSY.replace("@HOW@", code), timeout=180)
    assert out.returncode == 0, out.stderr[-3000:]
    completed, entered, beyond, extra = out.stdout.split()
    assert completed == "True", out.stdout
    if added:
        assert beyond == "True" and int(extra) > 0, out.stdout
    else:
        # Before: a round of N threads for every 100 ms of compute (48 on
        # two busy cores under AddressSanitizer for the 300 short runs above).
        assert beyond == "False" and extra == "0", out.stdout


# One awaitable run in flight, its node waiting on an event: the run threads
# are free to take any work, so the watcher has nothing to look at. Its
# voluntary context switches (each a wake-up) are counted for a second.
WATCHER_AT_REST = PRELUDE + """
waiting, release = threading.Event(), threading.Event()
def node(node, input):
    waiting.set()
    assert release.wait(60)
    return write("x", 1)
engine = compile_graph(chain(node_type(node)))

def watcher_switches():
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                if f.read().strip() != "zelmarik-watch":
                    continue
            with open(f"/proc/self/task/{task}/status") as f:
                return int([l for l in f if l.startswith("voluntary_ctxt_switches")][0].split()[1])
        except OSError:
            pass
    return None

async def runs():
    run = asyncio.ensure_future(engine.run_async(zk.RunConfig()))
    await asyncio.get_running_loop().run_in_executor(None, waiting.wait, 60)
    before, t0 = watcher_switches(), time.monotonic()
    await asyncio.sleep(1.0)
    woke, waited = watcher_switches() - before, time.monotonic() - t0
    release.set()
    return (await run).output["x"], woke, waited
x, woke, waited = main(runs)
print(x, woke, waited >= 1.0)
"""


@pytest.mark.asan
def test_the_watcher_sleeps_while_a_run_waits_with_run_threads_free(run_py):
    out = run_py(WATCHER_AT_REST, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    x, woke, waited = out.stdout.split()
    # Before: it looked every 50 ms while any run was in flight, some 20
    # wake-ups in that second (more on a slow host, which sleeps longer).
    assert (x, waited) == ("1", "True"), out.stdout
    assert int(woke) == 0, out.stdout
