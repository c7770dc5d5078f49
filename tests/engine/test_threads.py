"""The interpreter lock during runs, engines shared between threads, worker
pools, and lifetimes."""

import gc
import threading
import time

import pytest

import zelmarik_engine as zk
from engine_helpers import chain, compile_graph, graph, node_type, run, write
from slowness import SANITIZED

pytestmark = pytest.mark.asan


def test_lock_is_released_during_a_run():
    started, release = threading.Event(), threading.Event()

    def wait(node, input):
        started.set()
        assert release.wait(30)
        return write("done", True)

    engine = compile_graph(chain(node_type(wait)))

    def setter():
        assert started.wait(30)
        release.set()

    t = threading.Thread(target=setter)
    t.start()
    result = engine.run(zk.RunConfig())
    t.join()
    assert result.output == {"done": True}


@pytest.mark.parametrize("workers", [1, 4])
def test_a_run_keeping_the_lock_still_lets_other_threads_run(workers):
    # The nodes spin in pure Python until another Python thread, which needs
    # the lock to do anything, has set the flag.
    flag = threading.Event()
    spins = []

    def fan(node, input):
        return [zk.Send("spin", {"i": i}) for i in range(3)]

    def spin(node, input):
        n = 0
        while not flag.is_set():
            n += 1
        spins.append(n)
        return write("done", [input.state.get("i")])

    engine = compile_graph(graph({"fan": node_type(fan), "spin": node_type(spin)}, [("__start__", "fan")],
                                 {"done": {"reducer": "append", "default": []}}))
    engine.set_worker_count(workers)
    setter = threading.Thread(target=lambda: (time.sleep(0.02), flag.set()))
    setter.start()
    assert sorted(engine.run(zk.RunConfig()).output["done"]) == [0, 1, 2]
    setter.join()
    assert len(spins) == 3


def _add(node, input):
    return write("total", input.state.get("total") + input.state.get("step"))


def _fan(node, input):
    return [zk.Send("part", {"piece": p}) for p in range(4)]


def _part(node, input):
    return write("parts", [input.state.get("piece") + input.state.get("step")])


@pytest.mark.parametrize("store", [None, "sqlite"])
@pytest.mark.parametrize("workers", [1, 4])
def test_many_threads_share_one_engine(workers, store):
    add = node_type(_add)
    defn = chain(add, add, add)
    defn["nodes"].append({"name": "fan", "type": node_type(_fan), "targets": ["part"]})
    defn["nodes"].append({"name": "part", "type": node_type(_part)})
    defn["edges"] = [e for e in defn["edges"] if e["to"] != "__end__"] + [{"from": "n2", "to": "fan"}]
    defn["channels"] = {"parts": {"reducer": "append", "default": []}}
    # With a database store the runs let the lock go for the whole engine
    # call; without one they keep it and let it go where they wait.
    engine = zk.GraphEngine.compile(defn, zk.NodeContext(), zk.SqliteCheckpointStore(":memory:") if store else None)
    engine.set_worker_count(workers)
    errors, counts = [], []
    # A quarter as many runs each under a sanitizer: the eight threads still
    # meet on the engine throughout.
    runs = 50 if SANITIZED else 200

    def worker(k):
        try:
            n = 0
            for i in range(runs):
                r = engine.run(zk.RunConfig(thread_id=f"t{k}", input={"total": i, "step": k}))
                assert r.output["total"] == i + 3 * k
                assert r.output["parts"] == [k, k + 1, k + 2, k + 3]
                n += 1
            counts.append(n)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and counts == [runs] * 8


def test_worker_pool_runs_fan_out_on_engine_threads():
    threads_seen = set()
    barrier = threading.Barrier(4, timeout=30)

    def fan(node, input):
        return [zk.Send("work", {"i": i}) for i in range(4)]

    def work(node, input):
        threads_seen.add(threading.get_ident())
        barrier.wait()  # only passes when four tasks run at once
        return write("done", [input.state.get("i")])

    engine = compile_graph(graph({"fan": node_type(fan), "work": node_type(work)}, [("__start__", "fan")],
                                 {"done": {"reducer": "append", "default": []}}))
    engine.set_worker_count(4)
    for _ in range(3):
        assert engine.run(zk.RunConfig()).output["done"] == [0, 1, 2, 3]
    assert threading.get_ident() not in threads_seen
    engine.set_worker_count(1)
    engine.set_worker_count_auto()
    del engine
    gc.collect()


def test_worker_count_cannot_change_during_a_run():
    seen = []
    started, release = threading.Event(), threading.Event()

    def hold(node, input):
        started.set()
        release.wait(30)

    engine = compile_graph(chain(node_type(hold)))
    t = threading.Thread(target=lambda: engine.run(zk.RunConfig()))
    t.start()
    assert started.wait(30)
    try:
        with pytest.raises(RuntimeError, match="while a run is in progress"):
            engine.set_worker_count(3)
    finally:
        release.set()
        t.join()
    engine.set_worker_count(3)


def test_deleting_the_engine_runs_node_finalisers():
    finalised = []

    class Node(zk.GraphNode):
        def run(self, input):
            return write("x", 1)

        def __del__(self):
            finalised.append(self.get_name())

    zk.NodeFactory.register_type("finalised_node", lambda name, cfg, ctx: Node(name))
    engine = compile_graph(chain("finalised_node", "finalised_node"))
    engine.set_worker_count(2)
    engine.run(zk.RunConfig())
    del engine
    gc.collect()
    assert sorted(finalised) == ["n0", "n1"]


def test_engine_dropped_on_another_thread():
    finalised = []

    class Node(zk.GraphNode):
        def run(self, input):
            return None

        def __del__(self):
            finalised.append(threading.get_ident())

    zk.NodeFactory.register_type("finalised_elsewhere", lambda name, cfg, ctx: Node(name))
    holder = [compile_graph(chain("finalised_elsewhere"))]
    holder[0].set_worker_count(2)

    def drop():
        holder.clear()
        gc.collect()

    t = threading.Thread(target=drop)
    t.start()
    t.join()
    assert len(finalised) == 1


def test_stashed_input_raises_after_the_run():
    stash = []

    def keep(node, input):
        stash.append(input)
        return [zk.ChannelWrite("x", 1)]

    engine = compile_graph(chain(node_type(keep)))
    engine.set_worker_count(2)
    engine.run(zk.RunConfig())
    del engine
    gc.collect()
    with pytest.raises(ReferenceError):
        stash[0].state.get("x")
    with pytest.raises(ReferenceError):
        stash[0].ctx


def test_engine_threads_keep_their_python_thread_state():
    # threading.local() lives in the thread state: it survives from one node
    # call to the next only when the engine thread keeps its state.
    local = threading.local()
    fresh = []

    def fan(node, input):
        return [zk.Send("work") for _ in range(4)]

    def work(node, input):
        calls = getattr(local, "calls", 0)
        fresh.append(calls == 0)
        local.calls = calls + 1

    engine = compile_graph(graph({"fan": node_type(fan), "work": node_type(work)}, [("__start__", "fan")]))
    engine.set_worker_count(2)
    for _ in range(10):
        engine.run(zk.RunConfig())
    assert len(fresh) == 40
    assert fresh.count(True) <= 2  # one fresh state per worker thread, at most


@pytest.mark.parametrize("run_first", [True, False])
def test_interpreter_exits_with_a_pooled_engine_alive(run_first):
    import subprocess
    import sys

    script = f"""
import zelmarik_engine as zk
class N(zk.GraphNode):
    def run(self, input):
        return [zk.Send("n", {{"i": 1}})] if input.state.get("i") is None else None
zk.NodeFactory.register_type("exit_node", lambda name, cfg, ctx: N(name))
engine = zk.GraphEngine.compile({{"schema_version": 1, "nodes": [{{"name": "n", "type": "exit_node"}}],
                                 "edges": [{{"from": "__start__", "to": "n"}}]}}, zk.NodeContext())
engine.set_worker_count(4)
if {run_first}:
    engine.run(zk.RunConfig())
print("ok")
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


# ---- interpreter exit with a daemon thread inside a synchronous run ----------------

EXIT_PRELUDE = """
import sys, threading, time
sys.path.insert(0, {engine_dir!r})
import zelmarik_engine as zk
from engine_helpers import chain, compile_graph, graph, node_type, write
started = threading.Event()

def sleeping(node, input):
    started.set()
    while True:
        time.sleep(0.001)          # lets the lock go and takes it back

def spinning(node, input):
    started.set()
    n = 0
    while True:
        n += 1                     # gives the lock up only when asked for it

def fan(node, input):
    return [zk.Send("work", {{"i": i}}) for i in range(4)]

def pooled(work):
    defn = graph({{"fan": node_type(fan), "work": node_type(work)}}, [("__start__", "fan")])
    defn["nodes"][0]["targets"] = ["work"]
    engine = compile_graph(defn)
    engine.set_worker_count(4)
    return engine
"""

EXIT_RUNS = {
    "run, node sleeping": "compile_graph(chain(node_type(sleeping))).run(zk.RunConfig())",
    "run, node spinning": "compile_graph(chain(node_type(spinning))).run(zk.RunConfig())",
    "run with a SQLite store (lock let go), node sleeping": """zk.GraphEngine.compile(chain(node_type(sleeping)),
    zk.NodeContext(), zk.SqliteCheckpointStore(":memory:")).run(zk.RunConfig(thread_id="t"))""",
    "run with a Python checkpoint store sleeping": """class Sleepy(zk.CheckpointStore):
    def save(self, checkpoint):
        sleeping(None, None)
    def load_latest(self, thread_id):
        return None
    def load_by_id(self, checkpoint_id):
        return None
    def list(self, thread_id, limit):
        return []
    def delete_thread(self, thread_id):
        pass
zk.GraphEngine.compile(chain(node_type(lambda n, i: write("x", 1))), zk.NodeContext(), Sleepy()).run(
    zk.RunConfig(thread_id="t"))""",
    "run_stream, callback sleeping": """compile_graph(chain(node_type(lambda n, i: write("x", 1)))).run_stream(
        zk.RunConfig(), lambda event: sleeping(None, None))""",
    "pooled run, nodes sleeping": "pooled(sleeping).run(zk.RunConfig())",
    "pooled run, nodes spinning": "pooled(spinning).run(zk.RunConfig())",
    "llm_call, Python provider sleeping": """class Sleepy(zk.Provider):
    def complete(self, params):
        sleeping(None, None)
    def get_name(self):
        return "sleepy"
defn = graph({"ask": "llm_call"}, [("__start__", "ask")], {"messages": {"reducer": "append", "default": []}})
compile_graph(defn, zk.NodeContext(provider=Sleepy(), model="m")).run(
    zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]}))""",
    "reducer spinning": """zk.ReducerRegistry.register_reducer("spin", lambda current, incoming: spinning(None, None))
compile_graph(chain(node_type(lambda n, i: write("x", 1)), channels={"x": {"reducer": "spin"}})).run(
    zk.RunConfig())""",
    "condition sleeping": """zk.ConditionRegistry.register_condition("sleepy", lambda state: sleeping(None, None))
defn = chain(node_type(lambda n, i: write("x", 1)))
defn["edges"][-1] = {"from": "n0", "condition": "sleepy"}
compile_graph(defn).run(zk.RunConfig())""",
}

EXIT_ENDINGS = {"normal end": ("print('ok')", 0), "uncaught KeyError": ("raise KeyError('mine')", 1)}


@pytest.mark.parametrize("ending", EXIT_ENDINGS.values(), ids=list(EXIT_ENDINGS))
@pytest.mark.parametrize("body", EXIT_RUNS.values(), ids=list(EXIT_RUNS))
def test_exit_with_a_daemon_thread_inside_a_synchronous_run(run_py, body, ending):
    import os
    import textwrap

    last_line, code = ending
    script = EXIT_PRELUDE.format(engine_dir=os.path.dirname(__file__)) + textwrap.dedent(f"""
def target():
{textwrap.indent(body, "    ")}
threading.Thread(target=target, daemon=True).start()
assert started.wait(30)
time.sleep(0.05)
{last_line}
""")
    out = run_py(script, timeout=60)
    assert out.returncode == code, out.stderr
    assert "Fatal Python error" not in out.stderr and "FATAL" not in out.stderr, out.stderr
    assert "terminate called" not in out.stderr, out.stderr
    if code == 0:
        assert out.stdout.strip() == "ok" and out.stderr == "", out.stderr
    else:
        assert out.stderr.count("Traceback") == 1 and "KeyError: 'mine'" in out.stderr, out.stderr


ROUTED = """
sys.path.insert(0, {rc_dir!r})
from rc_helpers import epoch
controller = zk.RuntimeInterpositionController(
    provider=provider, context_store=zk.InMemoryContextStore(),
    dispatch_store=zk.InMemoryProviderDispatchReceiptStore(), provider_binding_identity="binding")
controller.activate("owner", epoch())
engine.set_runtime_interposition(controller)
"""


@pytest.mark.parametrize("routed", [False, True], ids=["direct", "through an interposition controller"])
def test_a_native_provider_waiting_for_its_own_thread_inside_a_run(run_py, routed):
    # The provider's thread delivers tokens to the run's Python callback while
    # the provider waits for it: the run must not keep the lock meanwhile.
    import os

    here = os.path.dirname(__file__)
    route = ROUTED.format(rc_dir=os.path.join(here, "..", "runtime_context")) if routed else ""
    script = f"""
import sys
sys.path.insert(0, {here!r})
import zelmarik_engine as zk
from engine_helpers import compile_graph, graph
defn = graph({{"ask": "llm_call"}}, [("__start__", "ask")], {{"messages": {{"reducer": "append", "default": []}}}})
provider = zk._zelmarik._CallbackThreadProvider()
engine = compile_graph(defn, zk.NodeContext(provider=provider, model="m"))
{route}
tokens = []
result = engine.run_stream(zk.RunConfig(input={{"messages": [{{"role": "user", "content": "hi"}}]}},
                                        stream_mode=zk.StreamMode.TOKENS), lambda e: tokens.append(e.data["token"]))
print("".join(tokens), result.output["messages"][-1]["content"])
"""
    out = run_py(script, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["one-two", "one-two"]
