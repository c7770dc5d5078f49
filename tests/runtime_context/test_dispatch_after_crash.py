"""A routed model call and a crash: the process is killed (SIGKILL) while
the provider is inside the call; the step resumed from its checkpoint makes
the same dispatch again, under the same id, so the journal sees its earlier
admission and the model is not called a second time. The operator lists
the unsettled dispatches (docs/runtime-context.md, "Unsettled dispatches"),
reconciles them, and resumes."""

import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import zelmarik_engine as zk

HERE = Path(__file__).resolve().parent

WORKER = textwrap.dedent(f"""
    import os, sys, time
    sys.path.insert(0, {str(HERE)!r})
    import zelmarik_engine as zk
    from rc_helpers import epoch

    folder, mode, via = sys.argv[1], sys.argv[2], sys.argv[3]

    class Model(zk.Provider):
        def get_name(self):
            return "model"

        def complete(self, params):
            with open(os.path.join(folder, "calls"), "a") as f:
                f.write(mode + "\\n")
                f.flush()
                os.fsync(f.fileno())
            if mode == "crash":
                time.sleep(600)  # killed in here
            c = zk.ChatCompletion()
            c.message.role, c.message.content = "assistant", "answer"
            return c

    receipts = zk.SQLiteProviderDispatchReceiptStore(os.path.join(folder, "receipts.db"))
    context = zk.SQLiteContextStore(os.path.join(folder, "context.db"))
    engine = zk.GraphEngine.compile({{
        "schema_version": zk.TOPOLOGY_SCHEMA_VERSION, "name": "chat",
        "channels": {{"messages": {{"reducer": "append", "default": []}}}},
        "nodes": [{{"name": "llm", "type": "llm_call"}}],
        "edges": [{{"from": "__start__", "to": "llm"}}, {{"from": "llm", "to": "__end__"}}],
    }}, zk.NodeContext(provider=Model(), model="m"))
    engine.set_checkpoint_store(zk.SqliteCheckpointStore(os.path.join(folder, "checkpoints.db")))
    if via == "profile":
        routed = zk.StrictRuntimeProfile(provider=Model(), context_store=context, dispatch_store=receipts,
                                         hook_runtime=zk.create_hook_runtime([], {{}}),
                                         provider_binding_identity="model-v1", max_input_tokens=0)
        routed.activate("owner", epoch())
        routed.attach(engine)
    else:
        routed = zk.RuntimeInterpositionController(Model(), context, receipts, "model-v1")
        routed.activate("owner", epoch())
        engine.set_runtime_interposition(routed)
    if mode == "crash":
        engine.run(zk.RunConfig(thread_id="worker-1", input={{"messages": [{{"role": "user", "content": "hi"}}]}}))
        print("not killed")
    else:
        latest = engine.get_state_history("worker-1")[0]
        try:
            result = engine.resume_from(zk.RunConfig("worker-1"), latest.id)
            print("answered", result.output["messages"][-1]["content"])
        except RuntimeError as e:
            print("refused", str(e))
""")

# The documented query: dispatches admitted and not settled, or settled as
# needing reconciliation.
UNSETTLED = """
    SELECT r.dispatch_id, r.receipt_id, coalesce(json_extract(o.outcome, '$.state'), 2) AS state
    FROM zelmarik_dispatch_receipts AS r
    LEFT JOIN zelmarik_dispatch_outcomes AS o ON o.dispatch_id = r.dispatch_id
    WHERE state IN (2, 5)
    ORDER BY r.dispatch_id
"""


def unsettled(folder):
    with sqlite3.connect(folder / "receipts.db") as db:
        return [(i, r, zk.ProviderDispatchState(s).name) for i, r, s in db.execute(UNSETTLED)]


def worker(folder, mode, via):
    return [sys.executable, "-c", WORKER, str(folder), mode, via]


def calls(folder):
    path = folder / "calls"
    return path.read_text().split() if path.exists() else []


def crash_inside_the_call(folder, via):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.Popen(worker(folder, "crash", via), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 120
        while not calls(folder):  # the provider is inside the call
            assert child.poll() is None, child.communicate()[1][-2000:]
            assert time.monotonic() < deadline, "the model was never called"
            time.sleep(0.02)
        child.send_signal(signal.SIGKILL)
    finally:
        child.wait(60)
    assert child.returncode == -signal.SIGKILL


def resume(folder, via, run_py_env):
    done = subprocess.run(worker(folder, "resume", via), env=run_py_env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.strip()


def settle(folder, dispatch_id, receipt_id, state):
    d = zk.ProviderDispatchOutcomeReceiptData()
    d.dispatch_id, d.dispatch_receipt_id, d.state = dispatch_id, receipt_id, state
    if state == zk.ProviderDispatchState.Failed:
        d.error = "reconciled: the provider has no record of the request"
    else:
        d.response_digest = "0" * 64
    store = zk.SQLiteProviderDispatchReceiptStore(str(folder / "receipts.db"))
    assert store.settle(dispatch_id, zk.ProviderDispatchOutcomeReceipt.create(d)) == \
        zk.ProviderDispatchOutcomePutResult.Stored


# (reconciled as, what the resumed step does, model calls in all)
AFTER_THE_CRASH = [
    (None, "refused", 1),                                       # not called again: now ReconciliationRequired
    (zk.ProviderDispatchState.Succeeded, "refused", 1),         # it acted: never called twice
    (zk.ProviderDispatchState.Failed, "answered", 2),           # it never acted: the call is made again, once
]


@pytest.mark.parametrize("via", ["profile", "controller"])
@pytest.mark.parametrize("reconciled, outcome, total", AFTER_THE_CRASH,
                         ids=["resumed", "reconciled-succeeded", "reconciled-failed"])
def test_a_call_killed_inside_the_provider_is_not_made_again_on_resume(tmp_path, via, reconciled, outcome, total):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    crash_inside_the_call(tmp_path, via)
    assert calls(tmp_path) == ["crash"]
    (pending,) = unsettled(tmp_path)  # the killed call, as the store holds it
    dispatch_id, receipt_id, state = pending
    assert state == "AdmittedPending"

    if reconciled is None:
        said = resume(tmp_path, via, env)
        assert said.startswith("refused") and dispatch_id in said and "ReconciliationRequired" in said, said
        assert unsettled(tmp_path) == [(dispatch_id, receipt_id, "ReconciliationRequired")]
        # Resumed once more: still not called.
        said = resume(tmp_path, via, env)
        assert said.startswith("refused") and "ReconciliationRequired" in said, said
    else:
        settle(tmp_path, dispatch_id, receipt_id, reconciled)
        assert unsettled(tmp_path) == []
        said = resume(tmp_path, via, env)
        assert said.startswith(outcome), said
        if outcome == "answered":
            assert said == "answered answer"
            assert unsettled(tmp_path) == []
    assert len(calls(tmp_path)) == total


def test_routed_dispatch_ids_are_the_same_for_the_same_call_and_differ_otherwise(tmp_path):
    # Two runs of one thread: each step starts from a checkpoint of its own,
    # so their calls never share an id; a call made again after a failed one
    # gets the next id of its sequence.
    class Flaky(zk.Provider):
        failures = 1

        def get_name(self):
            return "flaky"

        def complete(self, params):
            if Flaky.failures:
                Flaky.failures -= 1
                raise ConnectionError("provider unreachable")
            c = zk.ChatCompletion()
            c.message.role, c.message.content = "assistant", "ok"
            return c

    sys.path.insert(0, str(HERE))
    from rc_helpers import epoch

    path = str(tmp_path / "receipts.db")
    controller = zk.RuntimeInterpositionController(Flaky(), zk.InMemoryContextStore(),
                                                   zk.SQLiteProviderDispatchReceiptStore(path), "flaky-v1")
    controller.activate("owner", epoch())
    engine = zk.GraphEngine.compile({
        "schema_version": zk.TOPOLOGY_SCHEMA_VERSION, "name": "chat",
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": [{"name": "llm", "type": "llm_call"}],
        "edges": [{"from": "__start__", "to": "llm"}, {"from": "llm", "to": "__end__"}],
    }, zk.NodeContext(provider=Flaky(), model="m"))
    engine.set_checkpoint_store(zk.SqliteCheckpointStore(str(tmp_path / "checkpoints.db")))
    engine.set_runtime_interposition(controller)
    ask = {"messages": [{"role": "user", "content": "hi"}]}
    with pytest.raises(Exception, match="provider unreachable"):
        engine.run(zk.RunConfig(thread_id="t", input=ask))
    # The failed step resumed from its checkpoint: the call is made again.
    latest = engine.get_state_history("t")[0]
    assert engine.resume_from(zk.RunConfig("t"), latest.id).output["messages"][-1]["content"] == "ok"
    assert engine.run(zk.RunConfig(thread_id="t2", input=ask)).output["messages"][-1]["content"] == "ok"
    with sqlite3.connect(path) as db:
        states = db.execute("SELECT json_extract(o.outcome, '$.state') FROM zelmarik_dispatch_receipts r "
                            "JOIN zelmarik_dispatch_outcomes o USING (dispatch_id)").fetchall()
        ids = [r[0] for r in db.execute("SELECT dispatch_id FROM zelmarik_dispatch_receipts")]
    assert sorted(zk.ProviderDispatchState(s).name for (s,) in states) == ["Failed", "Succeeded", "Succeeded"]
    assert len(set(ids)) == 3 and all(i.startswith("dispatch-") and len(i) == 41 for i in ids)


@pytest.mark.asan
@pytest.mark.tsan
def test_dispatch_ids_made_on_a_daemon_thread_while_the_interpreter_exits(run_py):
    # The id source keeps no library state that exit tears down: a daemon
    # thread dispatching while the main thread exits ends cleanly.
    code = textwrap.dedent(f"""
        import sys, threading
        sys.path.insert(0, {str(HERE)!r})
        import zelmarik_engine as zk
        from rc_helpers import epoch, message

        class Echo(zk.Provider):
            def get_name(self):
                return "echo"
            def complete(self, params):
                c = zk.ChatCompletion(); c.message.role = "assistant"; c.message.content = "ok"
                return c

        c = zk.RuntimeInterpositionController(Echo(), zk.InMemoryContextStore(),
                                              zk.InMemoryProviderDispatchReceiptStore(), "echo-v1")
        c.activate("owner", epoch())
        p = zk.CompletionParams(); p.model = "m"; p.messages.append(message())
        busy = threading.Event()

        def spin():
            while True:
                c.invoke(p)
                busy.set()

        for _ in range(2):
            threading.Thread(target=spin, daemon=True).start()
        busy.wait(30)
        print("exiting")
    """)
    out = run_py(code, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.split() == ["exiting"]
