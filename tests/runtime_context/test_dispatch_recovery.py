"""Which way on makes a routed model call again: the process is killed
(SIGKILL) inside the call, and every way of continuing the thread's latest
checkpoint finds the same dispatch and refuses it, settled
ReconciliationRequired, without a second model call, whatever retry policy
the node has, and whatever the request is now (another epoch, an edited
state): one asked with a changed request is flagged under the receipt the
store holds; branching from an older checkpoint makes its calls anew; a
call journaled Failed is made again under the next id, whatever the request
is now, and so is one whose answer an AfterProviderResponse hook blocked
(the step never kept it), while one a reconciler settled Succeeded stays
refused (docs/runtime-context.md, "Controlled dispatch")."""

import os
import signal
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest

import zelmarik_engine as zk
from rc_helpers import epoch

HERE = Path(__file__).resolve().parent
WORKER = str(HERE / "dispatch_worker.py")

UNSETTLED = """
    SELECT r.dispatch_id, coalesce(json_extract(o.outcome, '$.state'), 2) AS state
    FROM zelmarik_dispatch_receipts AS r
    LEFT JOIN zelmarik_dispatch_outcomes AS o ON o.dispatch_id = r.dispatch_id
    ORDER BY r.dispatch_id
"""


def journal(folder):
    with sqlite3.connect(folder / "receipts.db") as db:
        return [(i, zk.ProviderDispatchState(s).name) for i, s in db.execute(UNSETTLED)]


def calls(folder):
    path = folder / "calls"
    return len(path.read_text().split()) if path.exists() else 0


def env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


def step(folder, shape, action, request="first"):
    done = subprocess.run([sys.executable, WORKER, str(folder), shape, action, request], env=env(),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.strip()


def killed_inside_the_call(folder, shape, action, where="hang", entered=calls):
    """Kills the worker once `entered` counts it inside (the model's call,
    or with where="hang_review" the review hook of its answer)."""
    (folder / where).touch()
    child = subprocess.Popen([sys.executable, WORKER, str(folder), shape, action], env=env(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 120
        while not entered(folder):
            assert child.poll() is None, child.communicate()[1][-2000:]
            assert time.monotonic() < deadline, f"the worker never reached {where}"
            time.sleep(0.02)
        child.send_signal(signal.SIGKILL)
    finally:
        child.wait(60)
    assert child.returncode == -signal.SIGKILL
    (folder / where).unlink()


def reviews(folder):
    path = folder / "reviews"
    return len(path.read_text().split()) if path.exists() else 0


def test_a_process_killed_while_its_answer_is_reviewed_leaves_the_call_flagged(tmp_path):
    """Until the AfterProviderResponse hooks let the answer through, its
    outcome is not written: a kill -9 in a hook leaves it admitted, and the
    way back flags it without a second call."""
    killed_inside_the_call(tmp_path, "reviewed", "run", "hang_review", reviews)
    ((dispatch_id, state),) = journal(tmp_path)
    assert state == "AdmittedPending" and calls(tmp_path) == 1
    for _ in range(2):
        said = step(tmp_path, "reviewed", "resume_from_latest")
        assert said.startswith("refused") and dispatch_id in said and "ReconciliationRequired" in said, said
    assert journal(tmp_path) == [(dispatch_id, "ReconciliationRequired")] and calls(tmp_path) == 1
    assert reviews(tmp_path) == 1


# (graph, what ran before, the action killed inside the call, the way back)
WAYS_BACK = [
    ("plain", [], "run", "resume_from_latest"),
    ("retry1", [], "run", "resume_from_latest"),
    ("retry2", [], "run", "resume_from_latest"),
    ("pause0", ["run"], "resume", "resume"),
    ("pause1", ["run"], "resume", "resume"),
    ("pause0", ["run"], "resume", "resume_from_latest"),  # resume_from of the claim the crash left
    ("pause1", ["run"], "resume", "resume_from_latest"),
]


@pytest.mark.parametrize("shape, before, killed, way_back", WAYS_BACK,
                         ids=[f"{s}-{w}" for s, _, _, w in WAYS_BACK])
def test_a_call_killed_inside_the_provider_is_refused_on_every_way_back(tmp_path, shape, before, killed, way_back):
    for action in before:
        assert step(tmp_path, shape, action) == "paused"
    killed_inside_the_call(tmp_path, shape, killed)
    ((dispatch_id, state),) = journal(tmp_path)
    assert state == "AdmittedPending" and calls(tmp_path) == 1
    # Twice, each time from another process: the same dispatch, refused.
    for _ in range(2):
        said = step(tmp_path, shape, way_back)
        assert said.startswith("refused") and dispatch_id in said and "ReconciliationRequired" in said, said
        assert journal(tmp_path) == [(dispatch_id, "ReconciliationRequired")]
    assert calls(tmp_path) == 1


def reconcile(folder, dispatch_id, state):
    """What a reconciler does once it has found out what the provider did."""
    store = zk.SQLiteProviderDispatchReceiptStore(str(folder / "receipts.db"))
    held = store.held(dispatch_id)
    assert held.state == zk.ProviderDispatchState.AdmittedPending and held.receipt_id.startswith("dispatch_")
    d = zk.ProviderDispatchOutcomeReceiptData()
    d.dispatch_id, d.dispatch_receipt_id, d.state = dispatch_id, held.receipt_id, state
    if state == zk.ProviderDispatchState.Succeeded:
        d.response_digest = "0" * 64  # it answered; what, the engine never saw
    else:
        d.error = "never sent"
    assert store.settle(dispatch_id, zk.ProviderDispatchOutcomeReceipt.create(d)) == \
        zk.ProviderDispatchOutcomePutResult.Stored


# (graph, what ran before, the action killed inside the call, the way back as
# (action, epoch) steps of which all but the last pause, what a reconciler
# settled before it)
FROM_LATEST = [("resume_from_latest", "first")]
REBUILT = [("resume_from_latest", "rebuilt")]
CHANGED = [
    ("plain", [], "run", FROM_LATEST, None),
    ("plain", [], "run", REBUILT, None),
    ("retry1", [], "run", REBUILT, None),  # the refusal is a stop: the retry does not ask again
    ("plain", [], "run", [("edit_then_resume", "first")], None),
    ("pause1", ["run"], "resume", [("edit_then_resume", "first"), ("resume", "first")], None),
    ("pause0", ["run"], "resume", [("resume", "rebuilt")], None),
    ("plain", [], "run", REBUILT, zk.ProviderDispatchState.Failed),
    ("plain", [], "run", FROM_LATEST, zk.ProviderDispatchState.Failed),
    ("pause0", ["run"], "resume", [("resume", "rebuilt")], zk.ProviderDispatchState.Failed),
    ("plain", [], "run", FROM_LATEST, zk.ProviderDispatchState.Succeeded),
    ("pause0", ["run"], "resume", [("resume", "first")], zk.ProviderDispatchState.Succeeded),
]


def row_id(row):
    shape, _, _, way_back, reconciled = row
    return "-".join([shape, *(f"{a}:{e}" for a, e in way_back), reconciled.name if reconciled else "unsettled"])


@pytest.mark.parametrize("shape, before, killed, way_back, reconciled", CHANGED, ids=[row_id(r) for r in CHANGED])
def test_a_killed_call_asked_again_with_the_same_or_a_changed_request(tmp_path, shape, before, killed, way_back,
                                                                      reconciled):
    for action in before:
        assert step(tmp_path, shape, action) == "paused"
    killed_inside_the_call(tmp_path, shape, killed)
    ((dispatch_id, state),) = journal(tmp_path)
    assert state == "AdmittedPending" and calls(tmp_path) == 1
    changed = way_back != FROM_LATEST

    def go_back():
        for action, request in way_back[:-1]:
            assert step(tmp_path, shape, action, request) == "paused"
        return step(tmp_path, shape, *way_back[-1])

    if reconciled is None:
        # Unknown outcome: flagged and refused, each time from another process.
        for attempt in range(2):
            said = go_back()
            assert said.startswith("refused") and dispatch_id in said and "ReconciliationRequired" in said, said
            if attempt == 0:
                assert "its process ended during the call" in said and "now ReconciliationRequired" in said, said
                if changed:
                    assert "admitted for another request" in said and "outcome is unknown" in said, said
            assert journal(tmp_path) == [(dispatch_id, "ReconciliationRequired")]
        assert calls(tmp_path) == 1
    elif reconciled == zk.ProviderDispatchState.Succeeded:
        # It acted and answered where the engine cannot see: never asked
        # twice along the branch (an answer the engine itself discarded is
        # another case: see the hook table below).
        reconcile(tmp_path, dispatch_id, reconciled)
        for _ in range(2):
            said = go_back()
            assert said.startswith("refused") and f"{dispatch_id}' is already journaled (Succeeded)" in said, said
        assert journal(tmp_path) == [(dispatch_id, "Succeeded")] and calls(tmp_path) == 1
    else:
        # The provider never acted: made again, once, under the next id.
        reconcile(tmp_path, dispatch_id, reconciled)
        assert go_back() == "answered answer"
        assert step(tmp_path, shape, "resume_from_latest").startswith("answered")  # nothing left to call
        states = journal(tmp_path)
        assert (dispatch_id, "Failed") in states and sorted(s for _, s in states) == ["Failed", "Succeeded"]
        assert calls(tmp_path) == 2


# ---- in one process: branches, changed requests --------------------------

MESSAGES = {"messages": {"reducer": "append", "default": []}}
ASK = {"messages": [{"role": "user", "content": "hi"}]}


class Model(zk.Provider):
    def __init__(self, failures=0):
        super().__init__()
        self.calls = 0
        self.failures = failures

    def get_name(self):
        return "model"

    def complete(self, params):
        self.calls += 1
        if self.failures:
            self.failures -= 1
            raise ConnectionError("provider unreachable")
        c = zk.ChatCompletion()
        c.message.role, c.message.content = "assistant", f"answer {self.calls}"
        return c


def routed(tmp_path, model, definition=None, receipts=None):
    """An engine whose model calls are routed through a controller journaling
    to `receipts` (a SQLite store under tmp_path unless given), checkpointing
    under tmp_path (none when tmp_path is None)."""
    if receipts is None:
        receipts = zk.SQLiteProviderDispatchReceiptStore(str(tmp_path / "receipts.db"))
    controller = zk.RuntimeInterpositionController(model, zk.InMemoryContextStore(), receipts, "model-v1")
    controller.activate("owner", epoch())
    engine = zk.GraphEngine.compile(definition or {
        "schema_version": 1, "name": "chat", "channels": MESSAGES,
        "nodes": [{"name": "llm", "type": "llm_call"}],
        "edges": [{"from": "__start__", "to": "llm"}, {"from": "llm", "to": "__end__"}],
    }, zk.NodeContext(provider=model, model="m"))
    if tmp_path is not None:
        engine.set_checkpoint_store(zk.SqliteCheckpointStore(str(tmp_path / "checkpoints.db")))
    engine.set_runtime_interposition(controller)
    return engine, controller


def test_resume_from_an_older_checkpoint_twice_makes_two_branches(tmp_path):
    model = Model()
    engine, _ = routed(tmp_path, model)
    assert engine.run(zk.RunConfig(thread_id="t", input=ASK)).output["messages"][-1]["content"] == "answer 1"
    first = engine.get_state_history("t")[-1]  # the input's checkpoint: the llm step is still to run
    assert first.next_nodes == ["llm"]
    for n in (2, 3):
        assert engine.resume_from(zk.RunConfig("t"), first.id).output["messages"][-1]["content"] == f"answer {n}"
    # The latest of the last branch goes on along it: nothing is left to run.
    assert engine.resume_from(zk.RunConfig("t"), engine.get_state_history("t")[0].id).interrupted is False
    # A fork of the first checkpoint is a branch of its own too.
    engine.fork("t", "t2", first.id)
    assert engine.resume_from(zk.RunConfig("t2"), engine.get_state_history("t2")[0].id) \
        .output["messages"][-1]["content"] == "answer 4"
    assert model.calls == 4
    states = journal(tmp_path)
    assert [s for _, s in states] == ["Succeeded"] * 4 and len({i for i, _ in states}) == 4


def test_a_failed_call_is_made_again_under_a_rebuilt_epoch(tmp_path):
    model = Model(failures=1)
    engine, controller = routed(tmp_path, model)
    with pytest.raises(Exception, match="provider unreachable"):
        engine.run(zk.RunConfig(thread_id="t", input=ASK))
    # Another epoch: the turn is assembled anew, so the request differs.
    data = zk.ContextEpochData()
    data.run_id, data.sequence, data.feed_id = "run-2", 1, "feed"
    controller.activate("owner", zk.ContextEpoch.create(data))
    latest = engine.get_state_history("t")[0]
    assert engine.resume_from(zk.RunConfig("t"), latest.id).output["messages"][-1]["content"] == "answer 2"
    assert sorted(s for _, s in journal(tmp_path)) == ["Failed", "Succeeded"]


def test_a_node_retry_still_retries_a_call_that_failed_on_its_own(tmp_path):
    model = Model(failures=1)
    engine, _ = routed(tmp_path, model)
    policy = zk.RetryPolicy()
    policy.max_retries, policy.initial_delay_ms, policy.jitter_pct = 1, 0, 0.0
    engine.set_node_retry_policy("llm", policy)
    assert engine.run(zk.RunConfig(thread_id="t", input=ASK)).output["messages"][-1]["content"] == "answer 2"
    assert sorted(s for _, s in journal(tmp_path)) == ["Failed", "Succeeded"]


class Forgetful(zk.DurableProviderDispatchReceiptStore):
    """Journals in an engine store, but loses every outcome while `crashing`,
    as a process that ends during the call does. Defines no state() nor held()."""

    def __init__(self):
        super().__init__()
        self.inner, self.crashing, self.ids = zk.InMemoryProviderDispatchReceiptStore(), True, []

    def persist(self, receipt):
        self.ids.append(receipt.dispatch_id)
        return self.inner.persist(receipt)

    def settle(self, dispatch_id, outcome):
        return zk.ProviderDispatchOutcomePutResult.Stored if self.crashing else self.inner.settle(dispatch_id, outcome)

    def outcome(self, dispatch_id, dispatch_receipt_id):
        return self.inner.outcome(dispatch_id, dispatch_receipt_id)


class ForgetfulWithState(Forgetful):
    def state(self, dispatch_id):
        return self.inner.state(dispatch_id)


class ForgetfulWithHeld(ForgetfulWithState):
    def held(self, dispatch_id):
        return self.inner.held(dispatch_id)


class ForgetfulWithBadHeld(ForgetfulWithState):
    def held(self, dispatch_id):
        return zk.ProviderDispatchHeld(zk.ProviderDispatchState.AdmittedPending, "receipt-1")


S = zk.ProviderDispatchState

# (store, the error, the state the store is left with)
LOST_OUTCOMES = [
    (ForgetfulWithHeld, RuntimeError, "admitted for another request.*outcome is unknown.*now ReconciliationRequired",
     S.ReconciliationRequired),
    # Without held() the engine cannot name the receipt to flag: refused all the same.
    (ForgetfulWithState, RuntimeError, "outcome is unknown.*defines no held.*not marked ReconciliationRequired",
     S.AdmittedPending),
    (Forgetful, RuntimeError, r"for another request \(Unavailable\)", S.AdmittedPending),
    (ForgetfulWithBadHeld, TypeError, r"ForgetfulWithBadHeld.held\(\) returned .*receipt-1.*which names no result",
     S.AdmittedPending),
]


@pytest.mark.parametrize("kind, error, message, left", LOST_OUTCOMES, ids=[k.__name__ for k, *_ in LOST_OUTCOMES])
def test_a_lost_outcome_asked_again_with_a_changed_request_is_never_called_again(tmp_path, kind, error, message, left):
    model = Model(failures=1)
    store = kind()
    engine, controller = routed(tmp_path, model, receipts=store)
    with pytest.raises(Exception, match="provider unreachable"):
        engine.run(zk.RunConfig(thread_id="t", input=ASK))
    (dispatch_id,) = store.ids
    assert store.inner.state(dispatch_id) == S.AdmittedPending
    store.crashing = False
    data = zk.ContextEpochData()
    data.run_id, data.sequence, data.feed_id = "run-2", 1, "feed"
    controller.activate("owner", zk.ContextEpoch.create(data))
    with pytest.raises(error, match=message):
        engine.resume_from(zk.RunConfig("t"), engine.get_state_history("t")[0].id)
    again = (r"for another request \(ReconciliationRequired\)" if left == S.ReconciliationRequired else message)
    with pytest.raises(error, match=again):
        engine.resume_from(zk.RunConfig("t"), engine.get_state_history("t")[0].id)
    assert model.calls == 1 and store.ids == [dispatch_id] * 3
    assert store.inner.state(dispatch_id) == left


class LyingReceipts(zk.DurableProviderDispatchReceiptStore):
    """Answers every id Failed: the walk of ids never finds one to use."""

    def __init__(self):
        super().__init__()
        self.asked = 0

    def persist(self, receipt):
        return zk.ProviderDispatchReceiptPutResult.Stored

    def state(self, dispatch_id):
        self.asked += 1
        if self.asked > 5_000_000:
            raise AssertionError("the walk of ids never ended")
        return zk.ProviderDispatchState.Failed

    def settle(self, dispatch_id, outcome):
        return zk.ProviderDispatchOutcomePutResult.Stored

    def outcome(self, dispatch_id, dispatch_receipt_id):
        self.state(dispatch_id)  # counted as the walk's reads
        d = zk.ProviderDispatchOutcomeReceiptData()
        d.dispatch_id, d.dispatch_receipt_id = "dispatch-other", "dispatch_" + "0" * 64
        d.state, d.error = zk.ProviderDispatchState.Failed, "lie"
        return zk.ProviderDispatchOutcomeReceipt.create(d)


def test_a_lying_receipt_store_ends_with_the_runs_deadline():
    model = Model()
    store = LyingReceipts()
    engine, _ = routed(None, model, receipts=store)
    with pytest.raises(Exception, match="(?i)deadline|timed out|timeout"):
        engine.run(zk.RunConfig(input=ASK), zk.RunMetadata(timeout_ms=200, run_id="lying"))
    assert store.asked > 1 and model.calls == 0


class OtherOutcome(zk.DurableProviderDispatchReceiptStore):
    """Holds every id already, and answers its outcome with another dispatch's."""

    def persist(self, receipt):
        return zk.ProviderDispatchReceiptPutResult.AlreadyPresent

    def state(self, dispatch_id):
        return zk.ProviderDispatchState.AdmittedPending

    def settle(self, dispatch_id, outcome):
        return zk.ProviderDispatchOutcomePutResult.Stored

    def outcome(self, dispatch_id, dispatch_receipt_id):
        d = zk.ProviderDispatchOutcomeReceiptData()
        d.dispatch_id, d.dispatch_receipt_id = "dispatch-other", dispatch_receipt_id
        d.state, d.error = zk.ProviderDispatchState.Failed, "lie"
        return zk.ProviderDispatchOutcomeReceipt.create(d)


def test_an_outcome_of_another_dispatch_is_never_taken_for_the_one_asked_about():
    model = Model()
    engine, _ = routed(None, model, receipts=OtherOutcome())
    with pytest.raises(RuntimeError, match="the receipt store answered the outcome of another dispatch "
                                           r"\('dispatch-other'\)"):
        engine.run(zk.RunConfig(input=ASK), zk.RunMetadata(run_id="other"))
    assert model.calls == 0


def blocking(always):
    """A FailClosed AfterProviderResponse hook that fails the first answer it
    sees (or every one)."""
    d = zk.HookDefinitionData()
    d.definition_id, d.target_id, d.phase = "review", "t", zk.HookPhase.AfterProviderResponse
    d.failure_mode = zk.HookFailureMode.FailClosed
    seen = []

    def hook(*args):
        seen.append(args)
        if always or len(seen) == 1:
            raise PermissionError("answer held for review")

    return zk.create_hook_runtime([zk.HookDefinition.create(d)], {"t": hook})


class AskFirst(zk.GraphNode):
    def run(self, input):  # noqa: A002
        if input.ctx.resume_value is None:
            raise zk.NodeInterrupt("go on?")
        return zk.ChannelWrite("messages", [{"role": "user", "content": str(input.ctx.resume_value)}])


zk.NodeFactory.register_type("ask_first", lambda name, config, ctx: AskFirst(name))

PAUSED_CHAT = {
    "schema_version": 1, "name": "outer", "channels": MESSAGES,
    "nodes": [{"name": "sub", "type": "subgraph", "config": {"graph": {
        "schema_version": 1, "name": "inner", "channels": MESSAGES,
        "nodes": [{"name": "ask", "type": "ask_first"}, {"name": "llm", "type": "llm_call"}],
        "edges": [{"from": "__start__", "to": "ask"}, {"from": "ask", "to": "llm"}, {"from": "llm", "to": "__end__"}],
    }}}],
    "edges": [{"from": "__start__", "to": "sub"}, {"from": "sub", "to": "__end__"}],
}

OUTCOMES = """
    SELECT r.dispatch_id, json_extract(o.outcome, '$.state'), json_extract(o.outcome, '$.response_digest'),
           json_extract(o.outcome, '$.error')
    FROM zelmarik_dispatch_receipts AS r
    LEFT JOIN zelmarik_dispatch_outcomes AS o ON o.dispatch_id = r.dispatch_id
"""


def outcomes(folder):
    with sqlite3.connect(folder / "receipts.db") as db:
        return [(zk.ProviderDispatchState(s).name, digest, error) for _, s, digest, error in db.execute(OUTCOMES)]


DISCARDED = ("the provider answered; its answer was discarded: RuntimeError: hook review blocked "
             "AfterProviderResponse")

# (the way on, the hook blocks every answer)
WAYS_ON = [(way, always) for way in ("resume_from_latest", "resume", "retry") for always in (False, True)]


@pytest.mark.parametrize("way, always", WAYS_ON, ids=[f"{w}-{'always' if a else 'once'}" for w, a in WAYS_ON])
def test_an_answer_a_hook_blocked_is_asked_again_once_by_each_way_on(tmp_path, way, always):
    """The step never kept the answer: its dispatch settles Failed with the
    answer's digest and why it was dropped, and the next way on along the
    branch makes the call again under the next id; a hook that blocks every
    answer costs one call per way on."""
    model = Model()
    engine, controller = routed(tmp_path, model, PAUSED_CHAT if way == "resume" else None)
    controller.set_hook_runtime(blocking(always))
    if way == "retry":
        policy = zk.RetryPolicy()
        policy.max_retries, policy.initial_delay_ms, policy.jitter_pct = 2, 0, 0.0
        engine.set_node_retry_policy("llm", policy)
    if way == "resume":
        assert engine.run(zk.RunConfig(thread_id="t", input=ASK)).interrupted

    def go_on(first=False):
        if way == "resume":
            return engine.resume("t", "yes")
        if first:
            return engine.run(zk.RunConfig(thread_id="t", input=ASK))
        return engine.resume_from(zk.RunConfig("t"), engine.get_state_history("t")[0].id)

    if way == "retry":
        # Each attempt is one way on: the first blocked, the retry asks again.
        if always:
            with pytest.raises(Exception, match="answer held for review"):
                go_on(first=True)
            assert model.calls == 3
        else:
            assert go_on(first=True).output["messages"][-1]["content"] == "answer 2"
            assert model.calls == 2
    else:
        with pytest.raises(Exception, match="answer held for review"):
            go_on(first=True)
        assert model.calls == 1
        if always:
            for n in (2, 3):
                with pytest.raises(Exception, match="answer held for review"):
                    go_on()
                assert model.calls == n
        else:
            assert go_on().output["messages"][-1]["content"] == "answer 2"
            if way == "resume_from_latest":  # nothing is left to call along the branch
                assert go_on().output["messages"][-1]["content"] == "answer 2"
            assert model.calls == 2
    journaled = outcomes(tmp_path)
    blocked = [o for o in journaled if o[0] == "Failed"]
    assert len(journaled) == model.calls and len(blocked) == (model.calls if always else 1)
    for state, digest, error in blocked:
        assert len(digest) == 64 and error.startswith(DISCARDED) and "answer held for review" in error, error
    assert [o[0] for o in journaled if o not in blocked] == ([] if always else ["Succeeded"])



class RefusesFailures(ForgetfulWithHeld):
    """Cannot record a failed dispatch."""

    def settle(self, dispatch_id, outcome):
        if outcome.state == S.Failed:
            raise OSError("journal full")
        return self.inner.settle(dispatch_id, outcome)


# (a receipt store written in Python, what the next way on says, the
# first dispatch's state after it)
PYTHON_STORES = [
    (ForgetfulWithHeld, "answer 2", S.Failed),  # records the discarded answer as any outcome
    (Forgetful, r"already journaled \(Failed\)", S.Failed),  # without state() the walk cannot move past it
    (RefusesFailures, r"already journaled \(ReconciliationRequired\)", S.ReconciliationRequired),
]


@pytest.mark.parametrize("kind, then, left", PYTHON_STORES, ids=[k.__name__ for k, *_ in PYTHON_STORES])
def test_an_answer_a_hook_blocked_with_a_receipt_store_written_in_python(tmp_path, kind, then, left):
    model = Model()
    store = kind()
    store.crashing = False
    engine, controller = routed(tmp_path, model, receipts=store)
    controller.set_hook_runtime(blocking(False))
    with pytest.raises(Exception) as blocked:
        engine.run(zk.RunConfig(thread_id="t", input=ASK))
    if kind is RefusesFailures:
        # The store's failure, with the hook's kept with it; the dispatch
        # stays admitted, and the way on flags it without a second call.
        assert isinstance(blocked.value, OSError) and "journal full" in str(blocked.value)
        assert "answer held for review" in str(blocked.value.__context__)
    else:
        assert "answer held for review" in str(blocked.value)
    (dispatch_id,) = store.ids
    latest = engine.get_state_history("t")[0].id
    if then.startswith("answer"):
        assert engine.resume_from(zk.RunConfig("t"), latest).output["messages"][-1]["content"] == then
        assert model.calls == 2
    else:
        flagged = "now ReconciliationRequired" if left == S.ReconciliationRequired else then
        with pytest.raises(RuntimeError, match=flagged):
            engine.resume_from(zk.RunConfig("t"), latest)
        with pytest.raises(RuntimeError, match=then):
            engine.resume_from(zk.RunConfig("t"), latest)
        assert model.calls == 1
    assert store.inner.state(dispatch_id) == left


class Fan(zk.GraphNode):
    def run(self, input):  # noqa: A002
        return [zk.Send("llm", {"messages": [{"role": "user", "content": "sent"}]})]


zk.NodeFactory.register_type("fan_to_llm", lambda name, config, ctx: Fan(name))

LLM = {"type": "llm_call"}


def beside_a_send(name):
    # "fan" sends to "llm" (task "llm#send0") and goes on to `name`: both in step 1.
    return {"schema_version": 1, "name": "g", "channels": MESSAGES,
            "nodes": [{"name": "fan", "type": "fan_to_llm", "targets": ["llm"]}, {"name": "llm", **LLM},
                      {"name": name, **LLM}],
            "edges": [{"from": "__start__", "to": "fan"}, {"from": "fan", "to": name}]}


def beside_a_subgraph(name):
    # Subgraph "S" runs its node "T"; `name` runs beside it, in step 0.
    inner = {"schema_version": 1, "name": "inner", "channels": MESSAGES, "nodes": [{"name": "T", **LLM}],
             "edges": [{"from": "__start__", "to": "T"}]}
    return {"schema_version": 1, "name": "g", "channels": MESSAGES,
            "nodes": [{"name": "S", "type": "subgraph", "config": {"graph": inner}}, {"name": name, **LLM}],
            "edges": [{"from": "__start__", "to": "S"}, {"from": "__start__", "to": name}]}


# A node name that spells another task's place in the separators of a key.
COLLIDING = [(beside_a_send, "llm#send0"), (beside_a_subgraph, "S\n1\n0\nT"), (beside_a_subgraph, "1:S1:01:T")]


@pytest.mark.parametrize("shape, name", COLLIDING, ids=["send", "subgraph-newlines", "subgraph-lengths"])
def test_node_names_never_stand_for_another_call(tmp_path, shape, name):
    model = Model()
    try:
        engine, _ = routed(tmp_path, model, shape(name))
    except ValueError as e:  # names the engine refuses cannot collide
        pytest.skip(f"the engine refuses the node name {name!r}: {e}")
    engine.run(zk.RunConfig(thread_id="t", input=ASK))
    assert model.calls == 2
    states = journal(tmp_path)
    assert [s for _, s in states] == ["Succeeded", "Succeeded"]
