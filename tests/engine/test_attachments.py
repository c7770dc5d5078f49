"""What hosts attach to an engine: the long-term store, the hook runtime and
the interposition controller, and how long each stays alive; every
attachment changed while runs start and end on other threads."""

import asyncio
import gc
import json
import textwrap
import threading
import time
import weakref

import pytest

import zelmarik_engine as zk
from engine_helpers import chain, compile_graph, node_type, write


class DictStore(zk.Store):
    def __init__(self):
        super().__init__()
        self.items = {}

    def put(self, ns, key, value):
        item = zk.StoreItem()
        item.ns, item.key, item.value = ns, key, value
        self.items[(tuple(ns), key)] = item

    def get(self, ns, key):
        return self.items.get((tuple(ns), key))


def remembering_engine():
    """A node that counts its visits in the engine's store."""
    def remember(node, input):
        store = input.ctx.store
        item = store.get(["users", "u1"], "visits")
        visits = (item.value["n"] if item is not None else 0) + 1
        store.put(["users", "u1"], "visits", {"n": visits})
        return write("visits", visits)

    return compile_graph(chain(node_type(remember)))


# ---- the long-term store ----------------------------------------------------------

def test_fresh_engine_has_no_store():
    engine = remembering_engine()
    assert engine.get_store() is None
    assert not hasattr(engine, "_pystore")


@pytest.mark.parametrize("make", [zk.InMemoryStore, DictStore], ids=["memory", "python"])
def test_installed_store_is_returned_and_reaches_nodes_across_runs(make):
    engine = remembering_engine()
    store = make()
    assert engine.set_store(store) is None
    assert engine.get_store() is store and engine._pystore is store
    assert [engine.run(zk.RunConfig()).output["visits"] for _ in range(3)] == [1, 2, 3]
    assert store.get(["users", "u1"], "visits").value == {"n": 3}


def test_a_python_store_lives_as_long_as_the_engine():
    engine = remembering_engine()
    engine.set_store(DictStore())
    gc.collect()
    assert engine.run(zk.RunConfig()).output["visits"] == 1
    assert isinstance(engine.get_store(), DictStore)
    assert engine.get_store().items[(("users", "u1"), "visits")].value == {"n": 1}


def test_store_none_clears_and_replacing_swaps():
    engine = remembering_engine()
    first, second = zk.InMemoryStore(), zk.InMemoryStore()
    engine.set_store(first)
    engine.set_store(second)
    assert engine.get_store() is second and engine._pystore is second
    engine.set_store(None)
    assert engine.get_store() is None and engine._pystore is None
    with pytest.raises(AttributeError):  # the node finds None at ctx.store
        engine.run(zk.RunConfig())


def store_swapping_engine(swap):
    """A node that calls ``swap(engine)`` between reading and writing the
    store the run started with, then reports what it reached."""
    holder = {}

    def remember(node, input):
        input.ctx.store.put(["u"], "before", {"n": 1})  # no reference kept
        swap(holder["engine"])
        gc.collect()
        input.ctx.store.put(["u"], "after", {"n": 2})
        again = input.ctx.store  # the run's store, not the engine's new one
        return write("seen", [again.get(["u"], "before").value["n"], again.get(["u"], "after").value["n"]])

    holder["engine"] = compile_graph(chain(node_type(remember)))
    return holder["engine"]


def swap_in_node(replacement):
    return lambda engine: engine.set_store(replacement() if replacement else None)


def swap_from_thread(replacement):
    def swap(engine):
        done = threading.Event()
        def other():
            engine.set_store(replacement() if replacement else None)
            gc.collect()
            done.set()
        threading.Thread(target=other).start()
        # The node waits without the lock only inside Event.wait.
        assert done.wait(30)
    return swap


@pytest.mark.asan
@pytest.mark.parametrize("swapper", [swap_in_node, swap_from_thread], ids=["from the node", "from another thread"])
@pytest.mark.parametrize("replacement", [None, DictStore, zk.InMemoryStore], ids=["cleared", "python", "memory"])
def test_a_run_keeps_its_python_store_when_the_engine_is_given_another(swapper, replacement):
    engine = store_swapping_engine(swapper(replacement))
    engine.set_store(DictStore())  # held by the engine alone
    gc.collect()
    assert engine.run(zk.RunConfig()).output["seen"] == [1, 2]
    later = engine.get_store()
    assert (later is None) if replacement is None else isinstance(later, replacement)


@pytest.mark.parametrize("bad", [5, "store", object(), zk.RunConfig()])
def test_set_store_with_something_else_changes_nothing(bad):
    engine = remembering_engine()
    store = zk.InMemoryStore()
    engine.set_store(store)
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        engine.set_store(bad)
    assert engine.get_store() is store and engine._pystore is store


# ---- hook runtime and interposition ------------------------------------------------

def interposition_controller(tk):
    return zk.RuntimeInterpositionController(
        provider=zk.Provider(), context_store=zk.InMemoryContextStore(),
        dispatch_store=zk.InMemoryProviderDispatchReceiptStore(), provider_binding_identity="p")


ATTACHMENTS = [
    ("set_hook_runtime", lambda tk: tk.make_hook_runtime(), "engine_hook_runtime", "HookRuntime"),
    ("set_runtime_interposition", interposition_controller, "engine_interposition",
     "RuntimeInterpositionController"),
]


@pytest.mark.parametrize("setter, make, held, cls", ATTACHMENTS)
def test_none_clears_and_other_objects_raise_type_error(tk, setter, make, held, cls):
    engine = remembering_engine()
    assert getattr(engine, setter)(None) is None
    assert getattr(tk, held)(engine) is None
    for bad in (object(), "runtime", 1, zk.InMemoryStore()):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            getattr(engine, setter)(bad)
    attachment = make(tk)
    assert type(attachment) is getattr(zk, cls)
    getattr(engine, setter)(attachment)
    assert getattr(tk, held)(engine) is attachment
    getattr(engine, setter)(None)
    assert getattr(tk, held)(engine) is None
    with pytest.raises(TypeError, match="No constructor defined!$|incompatible constructor arguments"):
        getattr(zk, cls)()


@pytest.mark.asan
@pytest.mark.parametrize("setter, make, held, cls", ATTACHMENTS)
def test_an_attachment_lives_while_installed_or_used_by_a_run_and_no_longer(tk, setter, make, held, cls):
    entered, release = threading.Event(), threading.Event()

    def hold(node, input):
        entered.set()
        release.wait(60)
        return write("n", 1)

    engine = compile_graph(chain(node_type(hold)))
    first, second = make(tk), make(tk)
    refs = [weakref.ref(first), weakref.ref(second)]
    getattr(engine, setter)(first)
    del first
    running = threading.Thread(target=lambda: engine.run(zk.RunConfig()))
    running.start()
    assert entered.wait(60)
    getattr(engine, setter)(second)  # the run took the first as it started
    assert getattr(tk, held)(engine) is second
    del second
    gc.collect()
    assert all(r() is not None for r in refs)
    release.set()
    running.join()
    gc.collect()
    assert refs[0]() is None and refs[1]() is not None  # the run has ended: the first is let go
    getattr(engine, setter)(None)
    gc.collect()
    assert refs[1]() is None


SWAPS = textwrap.dedent("""
    import json, os, time
    import zelmarik_engine as zk
    from engine_helpers import chain, compile_graph, node_type, write

    d = zk.HookDefinitionData()
    d.definition_id, d.target_id, d.phase = "d", "t", zk.HookPhase.BeforeProviderRequest
    DEFINITIONS = [zk.HookDefinition.create(d)]
    engine = compile_graph(chain(node_type(lambda node, input: write("n", 1))))

    def swap(n):
        for _ in range(n):
            engine.set_hook_runtime(zk.create_hook_runtime(DEFINITIONS, {"t": lambda i, t, d: None}))

    def rss():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) << 10 for line in f if line.startswith("VmRSS:"))

    def fork_time():
        # The least of a few forks: a child that exits at once.
        best = None
        for _ in range(7):
            start = time.perf_counter()
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            took = time.perf_counter() - start
            os.waitpid(pid, 0)
            best = took if best is None else min(best, took)
        return best

    swap(1000)
    first = {"rss": rss(), "fork": fork_time()}
    swap(8000)
    swap(1000)
    last = {"rss": rss(), "fork": fork_time()}
    print(json.dumps({"first": first, "last": last}))
""")


def test_ten_thousand_hook_runtime_swaps_keep_memory_and_fork_time_flat(run_py):
    out = run_py(SWAPS, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    figures = json.loads(out.stdout.splitlines()[-1])
    first, last = figures["first"], figures["last"]
    # Kept, each runtime would add its memory and a lock every fork takes:
    # about 40 MiB and ten times the fork time over the last 9,000 swaps.
    assert last["rss"] - first["rss"] < 8 << 20, figures
    assert last["fork"] < 3 * first["fork"], figures


@pytest.mark.parametrize("setter, make, held, cls", ATTACHMENTS)
def test_runs_go_on_with_attachments_installed(tk, setter, make, held, cls):
    engine = remembering_engine()
    engine.set_store(zk.InMemoryStore())
    getattr(engine, setter)(make(tk))
    assert engine.run(zk.RunConfig()).output["visits"] == 1


def test_signatures_name_the_parameters():
    assert zk.GraphEngine.set_hook_runtime.__doc__.splitlines()[2] == (
        "Install the host-owned mandatory lifecycle Hook runtime. Pass None to clear it.")
    assert "(self: object, store: object) -> None" in zk.GraphEngine.set_store.__doc__
    assert zk.GraphEngine.get_store.__doc__.splitlines()[2] == "The Store installed with set_store(), or None."
    assert "controller" in zk.GraphEngine.set_runtime_interposition.__doc__.splitlines()[0]


# ---- attachments changed while runs start on other threads -----------------------

def counting_engine():
    return compile_graph(chain(node_type(lambda node, input: write("n", 1))))


@pytest.mark.asan
@pytest.mark.tsan
def test_attachments_change_while_runs_start_on_other_threads(tk, tmp_path):
    """Every attachment may be replaced or cleared while runs of the engine
    start and end on other threads: a run takes its copies when it starts,
    and a replaced attachment is released only once no run holds it. (With
    a store on disk a blocking run lets go of the interpreter lock from its
    start; an awaitable run starts on the engine's runtime thread.)"""
    engine = counting_engine()
    controller = zk.ToolExecutionController(zk.ToolExecutionPolicyRegistry())
    files = [str(tmp_path / "a.db"), str(tmp_path / "b.db")]
    # setter, the value of even turns, of odd turns
    settings = [
        ("set_checkpoint_store", lambda: zk.SqliteCheckpointStore(files[0]),
         lambda: zk.SqliteCheckpointStore(files[1])),
        ("set_store", lambda: zk.InMemoryStore(), lambda: None),
        ("set_tool_gate", lambda: (lambda call, gctx: zk.ToolDecision.allow()), lambda: None),
        ("set_tool_execution_controller", lambda: controller, lambda: None),
        ("set_hook_runtime", lambda: tk.make_hook_runtime(), lambda: None),
        ("set_runtime_interposition", lambda: interposition_controller(tk), lambda: None),
    ]
    engine.set_checkpoint_store(zk.SqliteCheckpointStore(files[0]))
    stop = threading.Event()
    errors, runs = [], [0]

    async def awaited(i):
        while not stop.is_set():
            assert (await engine.run_async(zk.RunConfig(thread_id="a%d" % i))).output["n"] == 1
            runs[0] += 1

    def runner(i):
        # Blocking runs start on this thread; awaitable ones on the engine's
        # runtime thread, without the interpreter lock.
        try:
            if i % 2:
                asyncio.run(awaited(i))
            while not stop.is_set():
                assert engine.run(zk.RunConfig(thread_id="t%d" % i)).output["n"] == 1
                runs[0] += 1
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=runner, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    try:
        end = time.monotonic() + 1.5
        turn = 0
        while time.monotonic() < end:
            for setter, even, odd in settings:
                getattr(engine, setter)(even() if turn % 2 == 0 else odd())
            turn += 1
            time.sleep(0.001)
    finally:
        stop.set()
        for t in threads:
            t.join(30)
    assert not errors, errors
    assert runs[0] > 0 and turn > 0
