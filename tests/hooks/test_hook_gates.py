"""Gates that stay shut and waits that end: a non-idempotent gate that did not
succeed on its retry, rerun or resume; invocation ids with the separator in
their parts; the deduplication window; a strict profile's provider events;
huge timeouts; generator callbacks; the run's cancel and deadline reaching a
controller's hooks and a streaming Python provider; turn assembly at scale;
no hook thread to be had."""

import sys
import textwrap
import threading
import time
import warnings
from pathlib import Path

import pytest

import zelmarik_engine as zk

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "runtime_context"))
from rc_helpers import artifact_data, epoch_data, message  # noqa: E402

HP = zk.HookPhase
NON_IDEMPOTENT = zk.HookIdempotency.NonIdempotent
BLOCKED = zk.HookBoundaryBlocked
USER = {"role": "user", "content": "hello"}


# ---- a gate stays shut ------------------------------------------------------------------------------------------


def raises_first(calls):
    def hook(i, t, d):
        calls.append(t)
        if len(calls) == 1:
            raise PermissionError("refused")
    return hook


# The first call is held until the test's publications have returned:
# however late a busy host lets a publisher see its timeout, that call is
# still running (neither succeeded nor failed) through both.
PUBLISHED = threading.Event()


def slow_first(calls):
    def hook(i, t, d):
        calls.append(t)
        if len(calls) == 1:
            PUBLISHED.wait(60)
    return hook


# (callback maker, timeout_ms, failure mode, what each of two publications of one event gives)
GATES = {
    "refused, then retried": (raises_first, 60_000, zk.HookFailureMode.FailClosed, ["blocked", "blocked"]),
    "timed out, then retried": (slow_first, 50, zk.HookFailureMode.FailClosed, ["blocked", "blocked"]),
    "1 ms timeout": (slow_first, 1, zk.HookFailureMode.FailClosed, ["blocked", "blocked"]),
    "fail-open refused, then retried": (raises_first, 60_000, zk.HookFailureMode.Continue, ["failed", "failed"]),
    "succeeded, then repeated": (lambda calls: lambda i, t, d: calls.append(t), 60_000,
                                 zk.HookFailureMode.FailClosed, ["ran", "skipped"]),
}


@pytest.mark.parametrize("case", GATES)
def test_a_non_idempotent_gate_that_did_not_succeed_stays_shut(tk, hook_kit, case):
    make, timeout, mode, expected = GATES[case]
    calls = []
    runtime = zk.create_hook_runtime([hook_kit.definition("gate", idempotency=NON_IDEMPOTENT, failure_mode=mode)],
                                     {"t": make(calls)}, timeout)
    got = []
    PUBLISHED.clear()
    t0 = time.monotonic()
    try:
        for _ in range(2):
            try:
                receipts = hook_kit.publish(tk, runtime, event_id="e")
            except BLOCKED as e:
                assert str(e).startswith("hook gate blocked CheckpointPublished: ")
                got.append("blocked")
                continue
            got.append("skipped" if not receipts else "ran" if receipts[0]["status"] == 3 else "failed")
    finally:
        PUBLISHED.set()
    assert time.monotonic() - t0 < 30  # no wait for a 60 s timeout, nor for the held call
    assert got == expected
    assert len(calls) <= 1  # never run a second time
    journal = tk.hook_journal(runtime)
    if expected[1] != "skipped":
        assert journal[-1]["status"] == 4 and "is not run again" in journal[-1]["error"]


@pytest.mark.parametrize("how", ["rerun with the run id", "resume_if_exists"])
def test_a_refused_gate_blocks_the_rerun_of_its_run(hook_kit, how):
    calls = []
    runtime = zk.create_hook_runtime(
        [hook_kit.definition("gate", HP.BeforeTerminalPublication, idempotency=NON_IDEMPOTENT)],
        {"t": raises_first(calls)})
    engine = hook_kit.simple_engine()
    engine.set_checkpoint_store(zk.InMemoryCheckpointStore())
    engine.set_hook_runtime(runtime)
    for attempt in range(2):
        cfg = zk.RunConfig(thread_id="gate-thread", resume_if_exists=(how == "resume_if_exists" and attempt == 1))
        with pytest.raises(BLOCKED, match="hook gate blocked BeforeTerminalPublication"):
            engine.run(cfg, zk.RunMetadata(run_id="the-run"))
    assert calls == ["BeforeTerminalPublication"]


def test_the_separator_never_makes_two_invocations_one(tk, hook_kit):
    calls = []
    defs = [hook_kit.definition(d, HP.BeforeTerminalPublication, idempotency=NON_IDEMPOTENT) for d in ("x", "x@r")]
    runtime = zk.create_hook_runtime(defs, {"t": lambda i, t, d: calls.append(d["step"])})
    engine = hook_kit.simple_engine()
    engine.set_hook_runtime(runtime)
    for run_id in ("1", "r@1"):
        engine.run(zk.RunConfig(), zk.RunMetadata(run_id=run_id))
    assert len(calls) == 4
    ids = [r["invocation_id"] for r in tk.hook_journal(runtime)]
    assert len(set(ids)) == 4 and all(i.count("@") == 1 or i.startswith("x@r@") for i in ids)
    assert any(i.startswith("x@r%401:") for i in ids)  # the run id's '@' is escaped
    with pytest.raises(ValueError, match="must not contain '@'"):
        hook_kit.publish(tk, runtime, HP.BeforeTerminalPublication, event_id="a@b")


def test_the_deduplication_window_is_stated():
    doc = zk.create_hook_runtime.__doc__
    assert "65,536" in doc and "at most once" in doc
    text = (Path(__file__).resolve().parents[2] / "docs" / "hooks.md").read_text()
    assert "65,536 most recent invocations" in text and "window" in text


@pytest.mark.parametrize("timeout_ms", [9_300_000_000_000, 2 ** 62, 2 ** 63 - 1])
def test_a_huge_timeout_waits_as_long_as_the_hook_takes(tk, hook_kit, timeout_ms):
    seen = threading.Event()
    defs = [hook_kit.definition("gate"),
            hook_kit.definition("watch", "w", delivery=zk.HookDelivery.DurableObservational,
                                failure_mode=zk.HookFailureMode.Continue)]
    runtime = zk.create_hook_runtime(defs, {"t": lambda *a: time.sleep(0.05), "w": lambda *a: seen.set()},
                                     timeout_ms)
    receipts = hook_kit.publish(tk, runtime)
    assert [r["status"] for r in receipts] == [3]
    assert seen.wait(5)  # the observational one ran too


async def _coroutine_body(i, t, d):
    RAN.append("coroutine")


def _generator_body(i, t, d):
    RAN.append("generator")
    yield 1


async def _async_generator_body(i, t, d):
    RAN.append("async generator")
    yield 1


RAN = []


@pytest.mark.parametrize("callback, kind", [(_coroutine_body, "coroutine"), (_generator_body, "generator"),
                                            (_async_generator_body, "async_generator")])
def test_callbacks_whose_body_would_not_run_are_refused(tk, hook_kit, callback, kind):
    RAN.clear()
    runtime = zk.create_hook_runtime([hook_kit.definition(failure_mode=zk.HookFailureMode.Continue)],
                                     {"t": callback})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        (receipt,) = hook_kit.publish(tk, runtime)
        import gc
        gc.collect()
    assert receipt["status"] == 4 and not receipt["completed"]
    assert receipt["error"].startswith(f"TypeError: hook callback returned {kind} ")
    assert RAN == []


class Answer(zk.Provider):
    def __init__(self, text="answer"):
        super().__init__()
        self.text, self.calls = text, 0

    def complete(self, params):
        self.calls += 1
        c = zk.ChatCompletion()
        c.message.role, c.message.content = "assistant", self.text
        return c

    def get_name(self):
        return "answer"


def llm_graph():
    return {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
            "nodes": [{"name": "talk", "type": "llm_call", "config": {}}],
            "edges": [{"from": "__start__", "to": "talk"}]}


def strict_profile(tmp_path, provider, hooks, **kw):
    return zk.StrictRuntimeProfile(
        provider=provider, context_store=zk.SQLiteContextStore(str(tmp_path / "c.db")),
        dispatch_store=zk.SQLiteProviderDispatchReceiptStore(str(tmp_path / "r.db")), hook_runtime=hooks,
        provider_binding_identity="strict", max_input_tokens=0, **kw)


def test_attaching_a_profile_keeps_the_provider_events_data(tmp_path, hook_kit):
    ev = zk.RuntimeEventField
    scoped = {  # each hook is scoped to one thing of the run
        "node": hook_kit.predicate(zk.HookPredicateKind.Equals, field=ev.DataPointer, pointer="/node", value="talk"),
        "thread": hook_kit.predicate(zk.HookPredicateKind.Equals, field=ev.DataPointer, pointer="/thread_id",
                                     value="th"),
        "step": hook_kit.predicate(zk.HookPredicateKind.Exists, field=ev.DataPointer, pointer="/step"),
        "run": hook_kit.predicate(zk.HookPredicateKind.Equals, field=ev.RunId, value="run-7"),
        "owner": hook_kit.predicate(zk.HookPredicateKind.Equals, field=ev.OwnerScope, value="the-owner"),
    }

    def ran_with(attach):
        seen = []
        defs = [hook_kit.definition(name, HP.BeforeProviderRequest, predicate=p) for name, p in scoped.items()]
        hooks = zk.create_hook_runtime(defs, {"t": lambda i, t, d: seen.append(d)})
        engine = zk.GraphEngine.compile(llm_graph(), zk.NodeContext(provider=Answer()))
        if attach:
            profile = strict_profile(tmp_path, Answer(), hooks)
            profile.activate("profile-owner", zk.ContextEpoch.create(epoch_data()))
            profile.attach(engine=engine)
        else:
            engine.set_hook_runtime(hooks)
        engine.run(zk.RunConfig(thread_id="th", input={"messages": [USER]}),
                   zk.RunMetadata(run_id="run-7", owner_scope="the-owner"))
        return seen

    plain, attached = ran_with(False), ran_with(True)
    assert len(plain) == len(attached) == len(scoped)
    for data in attached:
        assert (data["node"], data["thread_id"], data["step"], data["model"]) == (
            plain[0]["node"], "th", plain[0]["step"], plain[0]["model"])


# ---- waits end --------------------------------------------------------------------------------------------------


# The hook is held until the test is done, and its timeout is an hour: a run
# that ends before then with its cancelled or deadline error was ended by
# that alone. The cancel is sent once the hook has been entered.
HOUR_MS = 3_600_000


def stop_by_cancel(cfg, entered):
    token = zk.CancelToken()
    cfg.cancel_token = token
    threading.Thread(target=lambda: entered.wait(60) and token.cancel(), daemon=True).start()
    return None, "run cancelled"


def stop_by_deadline(cfg, entered):
    return zk.RunMetadata(timeout_ms=3000), "deadline exceeded"


@pytest.mark.asan
@pytest.mark.parametrize("stop", [stop_by_cancel, stop_by_deadline])
@pytest.mark.parametrize("phase", [HP.BeforeProviderRequest, HP.AfterProviderResponse])
def test_a_profiles_hooks_end_with_the_runs_cancel_and_deadline(tmp_path, hook_kit, stop, phase):
    release = threading.Event()
    entered = threading.Event()
    hooks = zk.create_hook_runtime([hook_kit.definition("slow", phase)],
                                   {"t": lambda *a: entered.set() or release.wait(120)}, HOUR_MS)
    provider = Answer()
    profile = strict_profile(tmp_path, provider, hooks)
    profile.activate("owner", zk.ContextEpoch.create(epoch_data()))
    engine = zk.GraphEngine.compile(llm_graph(), zk.NodeContext(provider=Answer()))
    profile.attach(engine=engine)
    cfg = zk.RunConfig(input={"messages": [USER]})
    metadata, text = stop(cfg, entered)
    try:
        with pytest.raises(RuntimeError, match=text):
            engine.run(cfg, metadata)
    finally:
        release.set()
    # Nothing dispatched after the cancel.
    assert provider.calls == (0 if phase == HP.BeforeProviderRequest else 1)


class Endless(zk.Provider):
    """Streams chunks for as long as its chunk callable takes them."""

    def __init__(self):
        super().__init__()
        self.chunks, self.error = 0, None
        self.streaming = threading.Event()

    def complete_stream(self, params, on_chunk):
        try:
            while True:
                on_chunk("x")
                self.chunks += 1
                self.streaming.set()
                time.sleep(0.001)
        except Exception as e:  # noqa: BLE001 - kept for the test, then raised on
            self.error = e
            raise

    def get_name(self):
        return "endless"


@pytest.mark.parametrize("routed", [False, True])
def test_a_cancel_stops_a_python_provider_that_streams_forever(tmp_path, routed):
    provider = Endless()
    engine = zk.GraphEngine.compile(llm_graph(), zk.NodeContext(provider=provider))
    receipts = None
    if routed:
        receipts = zk.SQLiteProviderDispatchReceiptStore(str(tmp_path / "r.db"))
        controller = zk.RuntimeInterpositionController(provider, zk.InMemoryContextStore(), receipts, "b")
        controller.activate("owner", zk.ContextEpoch.create(epoch_data()))
        engine.set_runtime_interposition(controller)
    cfg = zk.RunConfig(input={"messages": [USER]})
    token = zk.CancelToken()
    cfg.cancel_token = token

    def cancel_once_streaming():
        # Not before the provider streams (a fixed delay can end before the
        # run reaches it on a busy host): the cancel must stop the stream.
        provider.streaming.wait(60)
        token.cancel()
    threading.Thread(target=cancel_once_streaming).start()
    t0 = time.monotonic()
    with pytest.raises(RuntimeError, match="cancelled"):
        engine.run_stream(cfg, lambda event: None)
    assert time.monotonic() - t0 < 30  # it streams for ever unless the cancel ends it
    assert isinstance(provider.error, RuntimeError) and "cancelled" in str(provider.error)
    ended_at = provider.chunks
    time.sleep(0.1)
    assert provider.chunks == ended_at
    if routed:
        import sqlite3
        with sqlite3.connect(str(tmp_path / "r.db")) as con:
            (state,), = con.execute("SELECT json_extract(outcome, '$.state') FROM zelmarik_dispatch_outcomes")
        assert state != zk.ProviderDispatchState.Succeeded.value


@pytest.mark.parametrize("count, required", [(20_000, False), (20_000, True)])
def test_turn_assembly_grows_n_log_n_with_its_artifacts(count, required):
    from scaling import growth
    store = zk.InMemoryContextStore()
    ids = []
    for i in range(count):
        a = zk.ContextArtifact.create(artifact_data(content=f"a{i}", priority=i % 7))
        store.put_artifact("owner", a)
        ids.append(a.id)
    params = zk.CompletionParams()
    params.messages = [message()]

    def assemble(n):
        ep = zk.ContextEpoch.create(epoch_data(artifact_ids=ids[:n]))
        requirements = zk.RuntimeContextRequirements()
        if required:
            requirements.required_artifact_ids = ids[:n]
        turned, receipt = zk.RuntimeTurnAssembler(store, 0, requirements).assemble("owner", ep, params)
        assert len(receipt.artifact_ids) == n

    # A tenth of the artifacts takes about a tenth of the time; quadratic
    # work (~4 s optional, ~50 s required at the full size), a hundredth.
    ratio = growth(assemble, count // 10, count)
    assert ratio < 40, ratio


def test_required_ids_listed_twice_are_one_requirement(tmp_path):
    store = zk.InMemoryContextStore()
    a = zk.ContextArtifact.create(artifact_data(content="rule"))
    store.put_artifact("owner", a)
    requirements = zk.RuntimeContextRequirements()
    requirements.required_artifact_ids = [a.id, a.id]
    params = zk.CompletionParams()
    params.messages = [message()]
    _, receipt = zk.RuntimeTurnAssembler(store, 0, requirements).assemble(
        "owner", zk.ContextEpoch.create(epoch_data()), params)
    assert list(receipt.artifact_ids) == [a.id]
    context = zk.SQLiteContextStore(str(tmp_path / "c.db"))
    context.put_artifact("owner", a)
    profile = zk.StrictRuntimeProfile(
        provider=Answer(), context_store=context,
        dispatch_store=zk.SQLiteProviderDispatchReceiptStore(str(tmp_path / "r.db")),
        hook_runtime=zk.create_hook_runtime([], {}), provider_binding_identity="s", max_input_tokens=0,
        required_context_artifact_ids=[a.id, a.id])
    profile.activate("owner", zk.ContextEpoch.create(epoch_data()))
    assert profile.invoke(params).message.content == "answer"


NO_THREAD = textwrap.dedent("""
    import resource, sys
    sys.path.insert(0, {helpers!r})
    import zelmarik_engine as zk
    from conftest import definition, simple_engine
    calls = []
    defs = [definition("gate", zk.HookPhase.BeforeTerminalPublication, failure_mode=zk.HookFailureMode.{mode})]
    runtime = zk.create_hook_runtime(defs, {{"t": lambda *a: calls.append(1)}})
    engine = simple_engine()
    engine.run(zk.RunConfig())  # the run's own threads exist before the limit
    engine.set_hook_runtime(runtime)
    size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + (4 << 20), resource.RLIM_INFINITY))
    try:
        out = engine.run(zk.RunConfig()).output["out"]
    except zk.HookBoundaryBlocked as e:
        out = "blocked: " + str(e)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(out, "|", len(calls))
""")


@pytest.mark.parametrize("mode, expected", [
    ("Continue", "done | 0"),
    ("FailClosed", "blocked: hook gate blocked BeforeTerminalPublication: hook gate did not run: "
                   "no hook thread could be started"),
])
def test_no_hook_thread_to_be_had_is_a_failure_receipt(run_py, mode, expected):
    code = NO_THREAD.format(helpers=str(Path(__file__).resolve().parent), mode=mode)
    done = run_py(code, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip().startswith(expected), done.stdout
