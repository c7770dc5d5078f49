"""Controlled dispatch, runtime interposition and the strict profile: the
receipts they journal, hooks, chunks, the interpreter lock, cancellation and
engine runs routed through them."""

import gc
import signal
import sqlite3
import sys
import textwrap
import threading
import time
import weakref

import pytest

import zelmarik_engine as zk
from zelmarik_engine import _zelmarik_testkit as tk
from child_signals import answering_ctrl_c
from rc_helpers import epoch, history_chain, message

S = zk.ProviderDispatchState

pytestmark = [pytest.mark.asan, pytest.mark.tsan]


class Answer(zk.Provider):
    """Answers "ok" (or raises); records the threads it was called on."""

    def __init__(self, reply="ok", error=None):
        super().__init__()
        self.reply, self.error, self.threads, self.seen = reply, error, [], []

    def complete(self, params):
        self.threads.append(threading.get_ident())
        self.seen.append([(m.role, m.content) for m in params.messages])
        if self.error:
            raise self.error
        c = zk.ChatCompletion()
        c.message.role = "assistant"
        c.message.content = self.reply
        return c

    def get_name(self):
        return "answer"


class PyStore(zk.DurableProviderDispatchReceiptStore):
    def __init__(self):
        super().__init__()
        self.receipts, self.outcomes, self.threads = {}, {}, []

    def persist(self, receipt):
        self.threads.append(threading.get_ident())
        if receipt.dispatch_id in self.receipts:
            return zk.ProviderDispatchReceiptPutResult.AlreadyPresent
        self.receipts[receipt.dispatch_id] = receipt
        return zk.ProviderDispatchReceiptPutResult.Stored

    def settle(self, dispatch_id, outcome):
        self.outcomes[dispatch_id] = outcome
        return zk.ProviderDispatchOutcomePutResult.Stored

    def outcome(self, dispatch_id, receipt_id):
        return self.outcomes.get(dispatch_id)


def params(text="hello"):
    p = zk.CompletionParams()
    p.model = "m"
    p.messages.append(message("user", text))
    return p


def controller(provider=None, receipts=None, store=None, **kw):
    c = zk.RuntimeInterpositionController(
        provider=provider or Answer(), context_store=store or zk.InMemoryContextStore(),
        dispatch_store=receipts or zk.InMemoryProviderDispatchReceiptStore(), provider_binding_identity="binding",
        **kw)
    c.activate("owner", epoch())
    return c


def hook_def(definition_id, phase, failure_mode=zk.HookFailureMode.FailClosed):
    d = zk.HookDefinitionData()
    d.definition_id, d.target_id, d.phase, d.failure_mode = definition_id, "t", phase, failure_mode
    return zk.HookDefinition.create(d)


def recording_hooks(seen, target=None):
    defs = [hook_def("before", zk.HookPhase.BeforeProviderRequest),
            hook_def("after", zk.HookPhase.AfterProviderResponse)]
    return zk.create_hook_runtime(defs, {"t": target or (lambda *a: seen.append(a))})


# ---- arguments ----------------------------------------------------------------

@pytest.mark.parametrize("kwargs, error", [
    ({"max_input_tokens": -1}, TypeError),
    ({"max_input_tokens": 1.5}, TypeError),
    ({"static_required_skill_artifact_ids": "abc"}, TypeError),
    ({"static_required_skill_artifact_ids": ["a", 1]}, TypeError),
    ({"provider": None}, ValueError),
    ({"context_store": None}, ValueError),
    ({"dispatch_store": None}, ValueError),
    ({"provider_binding_identity": ""}, ValueError),
])
def test_controller_constructor_refusals(kwargs, error):
    base = dict(provider=Answer(), context_store=zk.InMemoryContextStore(),
                dispatch_store=zk.InMemoryProviderDispatchReceiptStore(), provider_binding_identity="b")
    base.update(kwargs)
    with pytest.raises(error):
        zk.RuntimeInterpositionController(**base)


@pytest.mark.parametrize("args", [(None, zk.InMemoryProviderDispatchReceiptStore(), "b"), (Answer(), None, "b")])
def test_controlled_provider_refuses_empty_collaborators(args):
    with pytest.raises(ValueError, match="required"):
        zk.ControlledProvider(*args)


def test_invoke_arguments():
    c = controller()
    with pytest.raises(TypeError, match="^Object of type 'int' is not an instance of 'function'$"):
        c.invoke(params(), on_chunk=5)
    with pytest.raises(TypeError):
        c.invoke(None)
    with pytest.raises(TypeError):
        c.activate(owner_id="o", epoch=epoch())
    assert c.active
    c.clear()
    assert not c.active
    with pytest.raises(RuntimeError, match="no epoch is active"):
        c.invoke(params())


@pytest.mark.parametrize("kind", ["function", "bound", "class", "instance"])
def test_chunks_reach_any_callable_and_the_reference_is_returned(kind):
    got = []

    class Sink:
        def __init__(self, chunk=None):
            if chunk is not None:
                got.append(chunk)

        def add(self, chunk):
            got.append(chunk)
            return "ignored"

        def __call__(self, chunk):
            got.append(chunk)

    sink = {"function": lambda ch: got.append(ch), "bound": Sink().add, "class": Sink, "instance": Sink()}[kind]
    c = controller()
    before = sys.getrefcount(sink)
    result = c.invoke(params(), on_chunk=sink)
    assert got == ["ok"] and result.message.content == "ok"
    assert sys.getrefcount(sink) == before
    got.clear()
    c.invoke(params())
    assert got == []


def test_chunk_callable_raising_reaches_the_caller_and_the_answer_is_journaled():
    receipts = PyStore()
    c = controller(receipts=receipts)

    def boom(chunk):
        raise ValueError("no chunks please")
    with pytest.raises(ValueError, match="no chunks please"):
        c.invoke(params(), on_chunk=boom)
    (outcome,) = receipts.outcomes.values()
    # the provider answered: the caller's own error does not make it a failure
    assert outcome.state == S.Succeeded and outcome.response_digest and outcome.error == ""


# ---- receipts -----------------------------------------------------------------

@pytest.fixture(params=["memory", "sqlite", "python"])
def receipts(request, tmp_path):
    return {"memory": zk.InMemoryProviderDispatchReceiptStore,
            "sqlite": lambda: zk.SQLiteProviderDispatchReceiptStore(str(tmp_path / "r.db")),
            "python": PyStore}[request.param]()


def test_dispatch_journals_receipt_and_outcome(receipts):
    store = zk.InMemoryContextStore()
    asm = zk.RuntimeTurnAssembler(store)
    ep = epoch()
    p2, assembly = asm.assemble("owner", ep, params())
    cp = zk.ControlledProvider(Answer(), receipts, "binding")
    got = []
    result = cp.dispatch("d-1", assembly, p2, on_chunk=got.append)  # not streaming: the callable is dropped
    assert result.message.content == "ok" and got == []
    assert cp.dispatch("d-2", assembly, p2, stream=True, on_chunk=got.append).message.content == "ok"
    assert got == ["ok"]
    for did in ("d-1", "d-2"):
        if isinstance(receipts, PyStore):
            assert receipts.outcomes[did].state == S.Succeeded and receipts.outcomes[did].response_digest
            assert receipts.threads and set(receipts.threads) == {threading.get_ident()}
        else:
            assert receipts.state(did) == S.Succeeded
    with pytest.raises(RuntimeError, match="never dispatched twice"):
        cp.dispatch("d-1", assembly, p2)
    with pytest.raises(ValueError, match="assembly receipt"):
        cp.dispatch("d-3", assembly, params("another request"))
    with pytest.raises(TypeError):
        cp.dispatch("d-4", assembly, p2, on_chunk=5)


def test_a_provider_that_raises_leaves_a_failed_outcome(receipts):
    c = controller(Answer(error=KeyError("provider down")), receipts)
    seen = []
    c.set_hook_runtime(recording_hooks(seen))
    with pytest.raises(KeyError, match="provider down"):
        c.invoke(params())
    dispatch_id = seen[0][2]["dispatch_id"]
    if isinstance(receipts, PyStore):
        out = receipts.outcomes[dispatch_id]
        assert out.state == S.Failed and "provider down" in out.error
    else:
        assert receipts.state(dispatch_id) == S.Failed
    assert [s[1] for s in seen] == ["BeforeProviderRequest"]


def test_cancelled_run_settles_reconciliation_required(tmp_path):
    path = str(tmp_path / "r.db")
    receipts = zk.SQLiteProviderDispatchReceiptStore(path)
    provider = tk.make_waiting_provider(30.0)
    c = controller(provider, receipts)
    engine = zk.GraphEngine.compile(llm_graph(), zk.NodeContext(provider=Answer()))
    engine.set_runtime_interposition(c)
    cfg = zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]})
    cfg.cancel_token = zk.CancelToken()

    cancelled_at = []

    def cancel_once_dispatched():
        # Once the provider has the call: a cancel that comes after the
        # receipt's write but before the call is made fails the dispatch.
        deadline = time.monotonic() + 60
        while tk.waiting_provider_calls(provider) == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        cancelled_at.append(time.monotonic())
        cfg.cancel_token.cancel()

    threading.Thread(target=cancel_once_dispatched, daemon=True).start()
    with pytest.raises(Exception, match="cancel"):
        engine.run(cfg)
    # Timed from the cancel, not from the run's start: a slow start is the
    # host's; a provider that ignores the cancel waits out its 30 s.
    assert time.monotonic() - cancelled_at[0] < 25
    with sqlite3.connect(path) as con:
        (did,), = con.execute("SELECT dispatch_id FROM zelmarik_dispatch_receipts").fetchall()
    assert receipts.state(did) == S.ReconciliationRequired


CTRL_C_CALLS = {
    "controller.invoke": """
        c = zk.RuntimeInterpositionController(provider=Slow(), context_store=zk.InMemoryContextStore(),
                                              dispatch_store=store, provider_binding_identity="b")
        c.activate("owner", epoch())
        call = lambda: c.invoke(p)
    """,
    "profile.invoke": """
        prof = zk.StrictRuntimeProfile(provider=Slow(), context_store=zk.SQLiteContextStore(PATH + ".ctx"),
                                       dispatch_store=store, hook_runtime=zk.create_hook_runtime([], {}),
                                       provider_binding_identity="b", max_input_tokens=0)
        prof.activate("owner", epoch())
        call = lambda: prof.invoke(p)
    """,
    "ControlledProvider.dispatch": """
        request, assembly = zk.RuntimeTurnAssembler(zk.InMemoryContextStore()).assemble("owner", epoch(), p)
        cp = zk.ControlledProvider(Slow(), store, "b")
        call = lambda: cp.dispatch("d-1", assembly, request)
    """,
    "routed engine.run": """
        c = zk.RuntimeInterpositionController(provider=Slow(), context_store=zk.InMemoryContextStore(),
                                              dispatch_store=store, provider_binding_identity="b")
        c.activate("owner", epoch())
        graph = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                 "nodes": [{"name": "talk", "type": "llm_call", "config": {}}],
                 "edges": [{"from": "__start__", "to": "talk"}]}
        engine = zk.GraphEngine.compile(graph, zk.NodeContext(provider=Slow()))
        engine.set_runtime_interposition(c)
        call = lambda: engine.run(zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]}))
    """,
}

CTRL_C_STORES = {
    # The outcome is read back from the file.
    "sqlite": "store = zk.SQLiteProviderDispatchReceiptStore(PATH)",
    # A store that cannot record it: the KeyboardInterrupt is raised all
    # the same, the store's failure kept with it.
    "settle fails": """
        class SettleFails(zk.DurableProviderDispatchReceiptStore):
            def persist(self, receipt):
                return zk.ProviderDispatchReceiptPutResult.Stored
            def settle(self, dispatch_id, outcome):
                raise OSError(28, "disk full")
            def outcome(self, dispatch_id, receipt_id):
                return None
        store = SettleFails()
    """,
}


@pytest.mark.parametrize("store", list(CTRL_C_STORES))
@pytest.mark.parametrize("via", list(CTRL_C_CALLS))
def test_ctrl_c_during_a_slow_python_provider_leaves_the_call_to_reconcile(tmp_path, run_py, via, store):
    # The provider may have acted on the request: Ctrl-C mid-call settles it
    # ReconciliationRequired, as a cancel does, never a final Failed.
    path = str(tmp_path / "r.db")
    code = answering_ctrl_c(textwrap.dedent(f"""
        import os, signal, sys, threading, time
        sys.path.insert(0, {str(__import__('pathlib').Path(__file__).parent)!r})
        import zelmarik_engine as zk
        from rc_helpers import epoch, message
        PATH = {path!r}

        class Slow(zk.Provider):
            def complete(self, params):
                threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
                time.sleep(60)
            def get_name(self):
                return "slow"

        p = zk.CompletionParams(); p.model = "m"; p.messages.append(message())
    """)) + textwrap.dedent(CTRL_C_STORES[store]) + textwrap.dedent(CTRL_C_CALLS[via]) + textwrap.dedent("""
        t = time.monotonic()
        try:
            call()
        except Exception as e:
            print("escaped", type(e).__name__, e)
        except KeyboardInterrupt as e:
            kept = e.__context__ or e.__cause__
            print("interrupted", round(time.monotonic() - t), type(kept).__name__ if kept else "-")
    """)
    done = run_py(code, timeout=60)
    assert done.returncode == 0, done.stderr
    word, seconds, kept = done.stdout.split()
    assert word == "interrupted" and int(seconds) < 10, done.stdout
    if store == "sqlite":
        assert kept == "-"
        with sqlite3.connect(path) as con:
            (state, error), = con.execute("SELECT json_extract(outcome, '$.state'), json_extract(outcome, "
                                          "'$.error') FROM zelmarik_dispatch_outcomes").fetchall()
        assert state == S.ReconciliationRequired.value and error == "KeyboardInterrupt"
    else:
        assert kept == "OSError"


# ---- hooks and budget ---------------------------------------------------------

def test_hooks_fire_once_per_call_and_can_block():
    seen = []
    c = controller()
    runtime = recording_hooks(seen)
    c.set_hook_runtime(runtime)
    c.invoke(params())
    assert [s[1] for s in seen] == ["BeforeProviderRequest", "AfterProviderResponse"]
    assert all(len(s) == 3 for s in seen) and seen[1][2]["content"] == "ok"
    c.set_hook_runtime(None)
    c.invoke(params())
    assert len(seen) == 2

    def refuse(*args):
        raise PermissionError("not now")
    receipts = PyStore()
    blocked = controller(receipts=receipts)
    blocked.set_hook_runtime(recording_hooks(seen, refuse))
    with pytest.raises(zk.HookBoundaryBlocked, match="not now"):
        blocked.invoke(params())
    assert receipts.receipts == {}  # blocked before the dispatch: nothing journaled


def test_budget_of_one_token_blocks():
    c = controller(max_input_tokens=1)
    with pytest.raises(zk.ContextBudgetBlocked):
        c.invoke(params("a long prompt " * 50))


def test_turn_is_assembled_from_the_active_epoch():
    store = zk.InMemoryContextStore()
    feed = zk.ContextStoreFeed("owner", "feed")
    for r in history_chain(2):
        store.append_history(feed, r, None)
    provider = Answer()
    c = controller(provider, store=store)
    c.activate("owner", epoch(through=2))
    c.invoke(params("now"))
    assert provider.seen[-1] == [("user", "turn 1"), ("assistant", "turn 2"), ("user", "now")]


# ---- lifetimes ------------------------------------------------------------------

def test_controller_keeps_its_collaborators_and_hook_runtimes_alive():
    provider, receipts = Answer(), PyStore()
    refs = [weakref.ref(provider), weakref.ref(receipts)]
    c = controller(provider, receipts)
    runtimes = [recording_hooks([]) for _ in range(3)]
    for r in runtimes:
        c.set_hook_runtime(r)
    refs += [weakref.ref(r) for r in runtimes]
    del provider, receipts, runtimes, r
    gc.collect()
    assert all(ref() is not None for ref in refs)
    assert c.invoke(params()).message.content == "ok"
    del c
    gc.collect()
    assert all(ref() is None for ref in refs)


# ---- concurrency --------------------------------------------------------------

def test_threads_invoking_one_controller(tmp_path):
    path = str(tmp_path / "r.db")
    receipts = zk.SQLiteProviderDispatchReceiptStore(path)
    c = controller(Answer(), receipts)
    chunks, errors = [], []

    def work():
        try:
            for _ in range(50):
                assert c.invoke(params(), on_chunk=chunks.append).message.content == "ok"
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)
    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads) and not errors
    assert len(chunks) == 200
    with sqlite3.connect(path) as con:
        ids = [row[0] for row in con.execute("SELECT dispatch_id FROM zelmarik_dispatch_receipts")]
        states = {row[0] for row in con.execute("SELECT json_extract(outcome, '$.state') FROM zelmarik_dispatch_outcomes")}
    assert len(ids) == len(set(ids)) == 200 and states == {S.Succeeded.value}


def test_dispatch_ids_are_unique_across_processes(tmp_path, run_py):
    path = str(tmp_path / "r.db")
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(__import__('pathlib').Path(__file__).parent)!r})
        import zelmarik_engine as zk
        from test_interposition import controller, params
        c = controller(receipts=zk.SQLiteProviderDispatchReceiptStore({path!r}))
        for _ in range(50):
            c.invoke(params())
    """)
    procs = [__import__("subprocess").Popen([sys.executable, "-c", code], env=_env()) for _ in range(3)]
    for p in procs:
        assert p.wait(timeout=120) == 0
    with sqlite3.connect(path) as con:
        (count, distinct), = con.execute("SELECT count(*), count(DISTINCT dispatch_id) FROM "
                                         "zelmarik_dispatch_receipts").fetchall()
    assert count == distinct == 150


def _env():
    import os
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


# ---- strict profile and engine routing ------------------------------------------

def llm_graph():
    return {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
            "nodes": [{"name": "talk", "type": "llm_call", "config": {}}],
            "edges": [{"from": "__start__", "to": "talk"}]}


def profile(tmp_path, provider=None, seen=None, receipts=None, **kw):
    return zk.StrictRuntimeProfile(
        provider=provider or Answer("routed"), context_store=zk.SQLiteContextStore(str(tmp_path / "c.db")),
        dispatch_store=receipts or zk.SQLiteProviderDispatchReceiptStore(str(tmp_path / "r.db")),
        hook_runtime=recording_hooks(seen if seen is not None else []), provider_binding_identity="strict",
        max_input_tokens=kw.pop("max_input_tokens", 0), **kw)


def test_profile_construction_and_accessors(tmp_path):
    with pytest.raises(TypeError):
        zk.StrictRuntimeProfile(provider=Answer(), context_store=zk.InMemoryContextStore(),
                                dispatch_store=zk.SQLiteProviderDispatchReceiptStore(str(tmp_path / "r.db")),
                                hook_runtime=recording_hooks([]), provider_binding_identity="s", max_input_tokens=0)
    with pytest.raises(TypeError):
        zk.StrictRuntimeProfile(provider=Answer(), context_store=zk.SQLiteContextStore(str(tmp_path / "c.db")),
                                dispatch_store=zk.InMemoryProviderDispatchReceiptStore(),
                                hook_runtime=recording_hooks([]), provider_binding_identity="s", max_input_tokens=0)
    with pytest.raises(ValueError, match="hook runtime"):
        zk.StrictRuntimeProfile(provider=Answer(), context_store=zk.SQLiteContextStore(str(tmp_path / "c.db")),
                                dispatch_store=PyStore(), hook_runtime=None, provider_binding_identity="s",
                                max_input_tokens=0)
    receipts = PyStore()
    p = profile(tmp_path, receipts=receipts)
    assert p.interposition is p.interposition and isinstance(p.interposition, zk.RuntimeInterpositionController)
    assert p.dispatch_store is receipts and type(p.context_store) is zk.SQLiteContextStore
    assert isinstance(p.hooks, zk.HookRuntime)
    assert not p.active
    p.activate("owner", epoch())
    assert p.active and p.interposition.active
    got = []
    assert p.invoke(params()).message.content == "routed" and got == []
    assert p.interposition.invoke(params(), on_chunk=got.append).message.content == "routed" and got == ["routed"]
    assert len(receipts.outcomes) == 2
    controller_ref = p.interposition
    profile_ref = weakref.ref(p)
    del p
    gc.collect()
    # the controller read from the profile keeps the profile and its Python collaborators
    assert controller_ref.invoke(params()).message.content == "routed" and len(receipts.outcomes) == 3
    del controller_ref, receipts
    gc.collect()
    assert profile_ref() is None


def test_attached_profile_routes_llm_calls_and_lives_as_long_as_the_engine(tmp_path, run_py):
    seen = []
    provider = Answer("through the profile")
    p = profile(tmp_path, provider=provider, seen=seen)
    p.activate("owner", epoch())
    direct = Answer("direct")
    engine = zk.GraphEngine.compile(llm_graph(), zk.NodeContext(provider=direct))
    p.attach(engine=engine)
    ref = weakref.ref(p)
    del p
    gc.collect()
    assert ref() is not None
    result = engine.run(zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]}))
    assert result.output["messages"][-1]["content"] == "through the profile"
    assert direct.seen == [] and len(provider.seen) == 1
    assert [s[1] for s in seen] == ["BeforeProviderRequest", "AfterProviderResponse"]  # once each, not twice
    code = textwrap.dedent(f"""
        import sqlite3
        con = sqlite3.connect({str(tmp_path / 'r.db')!r})
        print(con.execute("SELECT count(*) FROM zelmarik_dispatch_receipts").fetchone()[0],
              con.execute("SELECT json_extract(outcome, '$.state') FROM zelmarik_dispatch_outcomes").fetchone()[0])
    """)
    done = run_py(code, timeout=60)
    assert done.stdout.split() == ["1", str(S.Succeeded.value)], done.stderr
    del engine
    gc.collect()
    assert ref() is None


def test_engine_without_controller_hooks_fire_from_the_node():
    seen = []
    provider = Answer()
    engine = zk.GraphEngine.compile(llm_graph(), zk.NodeContext(provider=provider))
    engine.set_hook_runtime(recording_hooks(seen))
    engine.run(zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]}))
    assert [s[1] for s in seen] == ["BeforeProviderRequest", "AfterProviderResponse"]
    # routed through a controller without hooks of its own: the run's hooks fire, once each
    seen.clear()
    engine.set_runtime_interposition(controller(provider))
    engine.run(zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]}))
    assert [s[1] for s in seen] == ["BeforeProviderRequest", "AfterProviderResponse"]


def test_engine_with_an_inactive_controller_fails_the_node():
    engine = zk.GraphEngine.compile(llm_graph(), zk.NodeContext(provider=Answer()))
    c = controller()
    c.clear()
    engine.set_runtime_interposition(c)
    with pytest.raises(Exception, match="no epoch is active"):
        engine.run(zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]}))


def test_dispatch_through_a_native_provider_lets_other_threads_run(tmp_path):
    """The lock is let go around the provider's HTTP call: another Python
    thread keeps running while the call waits for a server that never answers."""
    import socket
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    held = []
    threading.Thread(target=lambda: held.append(listener.accept()), daemon=True).start()
    provider = zk.OpenAIProvider(base_url=f"http://127.0.0.1:{listener.getsockname()[1]}",
                                 allow_insecure_loopback=True, timeout_seconds=1)
    cp = zk.ControlledProvider(provider, zk.InMemoryProviderDispatchReceiptStore(), "b")
    p2, assembly = zk.RuntimeTurnAssembler(zk.InMemoryContextStore()).assemble("owner", epoch(), params())
    ticks, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    t = threading.Thread(target=tick)
    t.start()
    try:
        started = time.monotonic()
        with pytest.raises(RuntimeError):
            cp.dispatch("d-1", assembly, p2)
        waited = time.monotonic() - started
    finally:
        stop.set()
        t.join()
        listener.close()
    assert 0.8 < waited < 30  # the provider's 1 s timeout ended it
    # Another thread ran while the call waited (a call holding the lock
    # lets it tick at most once).
    assert len(ticks) >= 3, len(ticks)
