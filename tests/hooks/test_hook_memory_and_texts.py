"""Memory that stays bounded and texts that tell the truth: huge hook error
texts, long ids, hook thread states, tool-call arguments nested far too
deep; configured secrets in raised errors, and a Python receipt store's
faults named as its own. The memory cases run in child processes that read
their own peak RSS."""

import sys
import textwrap
from pathlib import Path

import pytest

import zelmarik_engine as zk

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "runtime_context"))
from rc_helpers import epoch_data, message  # noqa: E402

PRELUDE = textwrap.dedent(f"""
    import gc, resource, sys, threading, time
    sys.path.insert(0, {str(HERE)!r})
    sys.path.insert(0, {str(HERE.parent / "tools")!r})
    sys.path.insert(0, {str(HERE.parent / "runtime_context")!r})
    import zelmarik_engine as zk
    from zelmarik_engine import _zelmarik_testkit as tk
    from conftest import definition, simple_engine

    def peak_mb():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
""")

# name: (body printing "<growth of peak RSS in MB> <check>", bound in MB on the growth)
MEMORY = {
    # 40 failures raising a 20 MB text: ~50 MB kept per failure before.
    "huge exception texts": ("""
        def hook(i, t, d):
            raise ValueError("x" * 20_000_000)
        runtime = zk.create_hook_runtime([definition()], {"t": hook})
        tk.hook_publish(runtime, zk.HookPhase.CheckpointPublished, "warm", "{}") if False else None
        base = peak_mb()
        texts = []
        for n in range(40):
            try:
                tk.hook_publish(runtime, zk.HookPhase.CheckpointPublished, f"e{n}", "{}")
            except zk.HookBoundaryBlocked as e:
                texts.append(len(str(e)))
        journal = tk.hook_journal(runtime)
        ok = len(texts) == 40 and max(texts) < 4200 and all(
            len(r["error"]) <= 4096 and r["error"].endswith("...") for r in journal)
        print(round(peak_mb() - base), ok)
    """, 300),
    # 300 events with 1 MB ids: ~5 MB kept per execution before.
    "long event ids": ("""
        runtime = zk.create_hook_runtime([definition()], {"t": lambda *a: None})
        base = peak_mb()
        for n in range(300):
            tk.hook_publish(runtime, zk.HookPhase.CheckpointPublished, f"{n}-" + "i" * 1_000_000, "{}")
        journal = tk.hook_journal(runtime)
        print(round(peak_mb() - base), 0 < len(journal) < 300)
    """, 200),
    # Agent runs whose model answers with 256 KB tool-call ids.
    "long tool-call ids": ("""
        from tool_helpers import Model, RecordingTool, agent, ask, call
        defs = [definition("before", zk.HookPhase.BeforeToolExecution),
                definition("after", zk.HookPhase.AfterToolExecution)]
        runtime = zk.create_hook_runtime(defs, {"t": lambda *a: None})
        def run_once(n):
            engine = agent(Model([call("echo", {}, id=f"{n}" + "c" * 262_144)]), [RecordingTool()])
            engine.set_hook_runtime(runtime)
            ask(engine)
        run_once(-1)
        base = peak_mb()
        for n in range(150):
            run_once(n)
        print(round(peak_mb() - base), len(tk.hook_journal(runtime)) < 300)
    """, 250),
    # A slow observer of 1,500 answers of 256 KB: each queued execution kept
    # its own event and input, ~3,200x the answer size (800 MB) before.
    "a slow observer of large answers": ("""
        from rc_helpers import epoch, message
        big = "x" * 262_144
        class Answers(zk.Provider):
            def complete(self, params):
                c = zk.ChatCompletion(); c.message.role = "assistant"; c.message.content = big
                return c
            def get_name(self):
                return "answers"
        go = threading.Event()
        ran = []
        def slow(i, t, d):
            go.wait(60)
            ran.append(len(d["content"]))
        watch = definition("watch", zk.HookPhase.AfterProviderResponse, delivery=zk.HookDelivery.DurableObservational,
                           failure_mode=zk.HookFailureMode.Continue)
        c = zk.RuntimeInterpositionController(provider=Answers(), context_store=zk.InMemoryContextStore(),
                                              dispatch_store=zk.InMemoryProviderDispatchReceiptStore(),
                                              provider_binding_identity="b")
        c.set_hook_runtime(zk.create_hook_runtime([watch], {"t": slow}, timeout_ms=60_000))
        c.activate("owner", epoch())
        p = zk.CompletionParams(); p.model = "m"; p.messages.append(message())
        base = peak_mb()
        answered = sum(len(c.invoke(p).message.content) == len(big) for _ in range(1500))
        growth = peak_mb() - base
        go.set()
        deadline = time.monotonic() + 60
        while not ran and time.monotonic() < deadline:
            time.sleep(0.01)
        print(round(growth), answered == 1500 and ran[0] == len(big))
    """, 300),
}


@pytest.mark.parametrize("case", MEMORY)
def test_memory_kept_by_hooks_is_bounded(run_py, case):
    body, bound = MEMORY[case]
    done = run_py(PRELUDE + textwrap.dedent(body), timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    growth, ok = done.stdout.split()
    assert ok == "True", done.stdout
    assert int(growth) < bound, f"peak RSS grew {growth} MB"


THREAD_STATES = PRELUDE + textwrap.dedent("""
    import ctypes, os
    api = ctypes.pythonapi
    api.PyInterpreterState_Get.restype = ctypes.c_void_p
    api.PyInterpreterState_ThreadHead.restype = ctypes.c_void_p
    api.PyInterpreterState_ThreadHead.argtypes = [ctypes.c_void_p]
    api.PyThreadState_Next.restype = ctypes.c_void_p
    api.PyThreadState_Next.argtypes = [ctypes.c_void_p]

    def states():
        n, s = 0, api.PyInterpreterState_ThreadHead(api.PyInterpreterState_Get())
        while s:
            n, s = n + 1, api.PyThreadState_Next(s)
        return n

    def settle():
        for _ in range(50):  # the main thread runs its pending calls between these
            sum(range(1000))
            time.sleep(0.001)

    def tasks():
        return len(os.listdir("/proc/self/task"))

    base, base_tasks = states(), tasks()
    watch = definition("watch", delivery=zk.HookDelivery.DurableObservational,
                       failure_mode=zk.HookFailureMode.Continue)
    for burst in range(4):
        started = threading.Barrier(121, timeout=30)
        runtime = zk.create_hook_runtime([watch], {"t": lambda *a: started.wait()})
        tk.hook_publish_many(runtime, zk.HookPhase.CheckpointPublished, f"b{burst}-", 120)
        started.wait()  # 120 hook threads, each with its state
        del runtime
        gc.collect()  # the runner goes: its idle threads end...
        time.sleep(0.5)  # ...while the main thread waits in C
    # Every hook thread has ended (the OS says so), queueing its state: a
    # loaded machine may take longer than the waits above to end them.
    deadline = time.monotonic() + 60
    while tasks() > base_tasks and time.monotonic() < deadline:
        time.sleep(0.5)
    settle()
    # One more execution on a hook thread deletes whatever is still queued.
    runtime = zk.create_hook_runtime([definition()], {"t": lambda *a: None})
    tk.hook_publish(runtime, zk.HookPhase.CheckpointPublished, "last", "{}")
    settle()
    print(base, states())
""")


@pytest.mark.asan
def test_hook_thread_states_are_released_after_bursts(run_py):
    done = run_py(THREAD_STATES, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    base, after = map(int, done.stdout.split())
    assert after <= base + 3, (base, after)  # not the ~89 per burst abandoned before


DEEP = PRELUDE + textwrap.dedent("""
    from tool_helpers import Model, RecordingTool, agent, ask, call, tool_messages
    deep = "[" * 50_000 + "]" * 50_000
    def run(hooks):
        tool = RecordingTool()
        engine = agent(Model([call("echo", raw=deep)]), [tool])
        if hooks:
            defs = [definition("before", zk.HookPhase.BeforeToolExecution)]
            engine.set_hook_runtime(zk.create_hook_runtime(defs, {"t": lambda *a: None}))
        (answer,) = tool_messages(ask(engine))
        return tool.calls == [] and "nested deeper than" in answer["content"]
    results = [run(False), run(True)]
    worker = threading.Thread(target=lambda: results.append(run(True)))
    worker.start()
    worker.join(60)
    print(results)
""")


@pytest.mark.asan
def test_tool_call_arguments_nested_50000_deep_never_copy_recursively(run_py):
    done = run_py(DEEP, timeout=180)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split("\n")[0] == "[True, True, True]", done.stdout


# ---- texts ------------------------------------------------------------------------------------------------------


class Answer(zk.Provider):
    def __init__(self, error=None):
        super().__init__()
        self.error = error

    def complete(self, params):
        if self.error is not None:
            raise self.error
        c = zk.ChatCompletion()
        c.message.role, c.message.content = "assistant", "answer"
        return c

    def get_name(self):
        return "answer"


SECRET = "tok-secret-9876"


def llm_engine(provider):
    graph = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
             "nodes": [{"name": "talk", "type": "llm_call", "config": {}}],
             "edges": [{"from": "__start__", "to": "talk"}]}
    return zk.GraphEngine.compile(graph, zk.NodeContext(provider=provider))


def through_invoke(profile, params):
    profile.invoke(params)


def through_engine_run(profile, params):
    engine = llm_engine(Answer())
    profile.attach(engine=engine)
    engine.run(zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]}))


# (provider error, hook error, how it is called, the error raised)
SECRETS = [
    (PermissionError(f"key {SECRET} refused"), None, through_invoke, PermissionError),
    (PermissionError(f"key {SECRET} refused"), None, through_engine_run, PermissionError),
    (None, ValueError(f"hook saw {SECRET}"), through_invoke, zk.HookBoundaryBlocked),
    (None, ValueError(f"hook saw {SECRET}"), through_engine_run, zk.HookBoundaryBlocked),
]


@pytest.mark.parametrize("provider_error, hook_error, call, raised", SECRETS)
def test_configured_secrets_are_masked_in_raised_errors(tmp_path, hook_kit, provider_error, hook_error, call,
                                                         raised):
    def hook(*a):
        if hook_error is not None:
            raise hook_error
    hooks = zk.create_hook_runtime([hook_kit.definition("gate", zk.HookPhase.BeforeProviderRequest)],
                                   {"t": hook})
    profile = zk.StrictRuntimeProfile(
        provider=Answer(provider_error), context_store=zk.SQLiteContextStore(str(tmp_path / "c.db")),
        dispatch_store=zk.SQLiteProviderDispatchReceiptStore(str(tmp_path / "r.db")), hook_runtime=hooks,
        provider_binding_identity="s", max_input_tokens=0, secrets=[SECRET])
    profile.activate("owner", zk.ContextEpoch.create(epoch_data()))
    params = zk.CompletionParams()
    params.messages = [message()]
    with pytest.raises(raised) as info:
        call(profile, params)
    text = str(info.value) + "".join(getattr(info.value, "__notes__", []))
    assert SECRET not in text and "***" in text


class Store(zk.DurableProviderDispatchReceiptStore):
    """Keeps receipts in dicts; `persist_result` (when set) is what persist answers."""

    def __init__(self, persist_result=None, reenter=None):
        super().__init__()
        self.receipts, self.outcomes = {}, {}
        self.persist_result, self.reenter = persist_result, reenter

    def persist(self, receipt):
        if self.reenter is not None:
            nested, self.reenter = self.reenter, None
            nested()  # a dispatch of its own through the same controller
        if self.persist_result is not None:
            return self.persist_result
        self.receipts[receipt.dispatch_id] = receipt
        return zk.ProviderDispatchReceiptPutResult.Stored

    def state(self, dispatch_id):
        return zk.ProviderDispatchState.Missing

    def settle(self, dispatch_id, outcome):
        self.outcomes[dispatch_id] = outcome
        return zk.ProviderDispatchOutcomePutResult.Stored

    def outcome(self, dispatch_id, receipt_id):
        return self.outcomes.get(dispatch_id)


STORE_FAULTS = [
    (lambda: Store(persist_result=7), TypeError,
     r"^receipt store method Store.persist\(\) returned a value of type int; "
     r"it must return a ProviderDispatchReceiptPutResult$"),
    (lambda: Store(persist_result=zk.ProviderDispatchReceiptPutResult(9)), TypeError,
     r"^receipt store method Store.persist\(\) returned <ProviderDispatchReceiptPutResult.\?\?\?: 9>, "
     r"which names no result; it must return a ProviderDispatchReceiptPutResult$"),
    (lambda: Store(persist_result="Stored"), TypeError, r"returned a value of type str"),
]


@pytest.mark.parametrize("make, error, text", STORE_FAULTS)
def test_a_python_receipt_stores_faults_are_named_as_its_own(make, error, text):
    controller = zk.RuntimeInterpositionController(Answer(), zk.InMemoryContextStore(), make(), "b")
    controller.activate("owner", zk.ContextEpoch.create(epoch_data()))
    params = zk.CompletionParams()
    params.messages = [message()]
    with pytest.raises(error, match=text):
        controller.invoke(params)


def test_a_receipt_store_that_reenters_its_controller_is_called_again():
    store = Store()
    controller = zk.RuntimeInterpositionController(Answer(), zk.InMemoryContextStore(), store, "b")
    controller.activate("owner", zk.ContextEpoch.create(epoch_data()))
    params = zk.CompletionParams()
    params.messages = [message()]
    store.reenter = lambda: controller.invoke(params)
    assert controller.invoke(params).message.content == "answer"
    assert len(store.receipts) == len(store.outcomes) == 2
