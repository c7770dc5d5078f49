"""What a resumed step finished stays finished. A resume whose step fails,
is cancelled, is interrupted or retries a task after the approved act hands
the pause back with that act's result kept (the answered task, each call of
a tool batch as soon as it ran, the tasks nested runs finished): the next
resume, or the retry, goes on from there and the act runs once. Also: the
resume's own user turn is no edit of a nested run paused beside the answered
one, and an answer bound to what its person saw approves nothing else. Top
level and nested, over every kind of store."""
import asyncio
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import zelmarik_engine as zk

from answer_helpers import (AGENT, LOG, Effect, agent_engine, answer_each_pause, end_resume_async, hi,
                            logged_asker, logged_effect, nest, payer, resume_after_cancel, resume_until_done,
                            scripted, side_by_side, store_fixture, wait_for, yes_gate)
from engine_helpers import graph, node_type, write
from resume_helpers import Script, new_thread

pytestmark = pytest.mark.asan

store = store_fixture(["memory", "sqlite", "postgres", "python", "python-writes"])


# ---- a failure later in the step, or later in a nested run ------------------

@pytest.mark.parametrize("depth", [0, 1, 2])
def test_a_sibling_failing_after_the_act_does_not_spend_the_approval_again(store, depth):
    # pay and side run in one step: side paused beside pay, then fails once
    # in the resume that pays; done counts what ran after that step.
    effects = []
    inner = graph({"pay": payer(effects), "side": scripted("side", ["pause", "fail"], effects),
                   "eff": scripted("eff", ["pause"], effects)},
                  [("__start__", "pay"), ("__start__", "side"), ("__start__", "eff")], dict(LOG))
    engine = zk.GraphEngine.compile(nest(inner, depth, LOG), zk.NodeContext(), store)
    thread = new_thread()
    first = engine.run(zk.RunConfig(thread))
    assert first.interrupted and first.interrupt_value["value"] == {"pay": 100}
    with pytest.raises(RuntimeError, match="side failed"):
        engine.resume(thread, "yes")
    assert sorted(effects) == [("eff", "ok"), ("pay", "yes")]
    result, failures = resume_until_done(engine, thread, "yes again")
    assert failures == [] and not result.interrupted
    # The approval was spent by the first resume; the sibling that finished
    # then (eff) is not run again either.
    assert sorted(effects) == [("eff", "ok"), ("pay", "yes"), ("side", "ok")]
    assert sorted(result.output["log"]) == ["eff", "paid", "side"]


@pytest.mark.parametrize("depth", [1, 2])
def test_a_node_after_the_asker_in_a_subgraph_failing_once(store, depth):
    effects = []
    inner = graph({"pay": payer(effects), "after": scripted("after", ["fail"], effects)},
                  [("__start__", "pay"), ("pay", "after")], dict(LOG))
    engine = zk.GraphEngine.compile(nest(inner, depth, LOG), zk.NodeContext(), store)
    thread = new_thread()
    assert engine.run(zk.RunConfig(thread)).interrupted
    with pytest.raises(RuntimeError, match="after failed"):
        engine.resume(thread, "yes")
    result, failures = resume_until_done(engine, thread)
    assert failures == [] and not result.interrupted
    assert effects == [("pay", "yes"), ("after", "ok")]
    assert result.output["log"] == ["paid", "after"]


@pytest.mark.parametrize("depth", [1, 2])
def test_what_a_nested_run_kept_is_not_used_once_its_input_was_edited(store, depth):
    # An edit between the failed resume and the next one starts the nested
    # run over: it asks again instead of taking the kept act for its answer.
    effects = []
    inner = graph({"pay": payer(effects), "after": scripted("after", ["fail"], effects)},
                  [("__start__", "pay"), ("pay", "after")], dict(LOG))
    engine = zk.GraphEngine.compile(nest(inner, depth, LOG), zk.NodeContext(), store)
    thread = new_thread()
    assert engine.run(zk.RunConfig(thread)).interrupted
    with pytest.raises(RuntimeError, match="after failed"):
        engine.resume(thread, "yes")
    engine.update_state(thread, {"log": ["edited"]})
    again = engine.resume(thread, "yes")
    assert again.interrupted and again.interrupt_value["value"] == {"pay": 100}
    assert effects == [("pay", "yes")]


def retry_policy(max_retries):
    p = zk.RetryPolicy()
    p.max_retries = max_retries
    p.initial_delay_ms = 0
    p.jitter_pct = 0.0
    return p


@pytest.mark.parametrize("depth", [1, 2])
def test_a_retried_subgraph_task_does_not_run_the_answered_asker_again(store, depth):
    effects = []
    inner = graph({"pay": payer(effects), "after": scripted("after", ["fail"], effects)},
                  [("__start__", "pay"), ("pay", "after")], dict(LOG))
    engine = zk.GraphEngine.compile(nest(inner, depth, LOG), zk.NodeContext(), store)
    engine.set_node_retry_policy(f"sub{depth - 1}", retry_policy(1))
    thread = new_thread()
    assert engine.run(zk.RunConfig(thread)).interrupted
    done = engine.resume(thread, "yes")
    assert not done.interrupted
    assert effects == [("pay", "yes"), ("after", "ok")]


# ---- an agent: the approved call ran, then something fails ------------------

class Hold:
    """A model turn that sets `started` and answers "fin" once released."""

    def __init__(self):
        self.started, self.release = threading.Event(), threading.Event()


class FlakyScript(Script):
    """A Script whose turns may be exceptions, raised in place of answering,
    or a Hold."""

    def complete(self, params):
        if self.turns and isinstance(self.turns[0], Exception):
            self.calls += 1
            raise self.turns.pop(0)
        if self.turns and isinstance(self.turns[0], Hold):
            hold = self.turns.pop(0)
            hold.started.set()
            wait_for(hold.release)
            self.turns.insert(0, "fin")
        return super().complete(params)


@pytest.mark.parametrize("depth", [1, 2])
@pytest.mark.parametrize("how", ["fails", "is retried", "is cancelled"])
def test_the_model_call_after_the_approved_call_does_not_pay_again(store, depth, how):
    # The nested agent's next model call after the approved tool fails
    # (503), fails once under a retry policy of the subgraph task, or is
    # still running when the resume is cancelled.
    runs = []
    hold = Hold()
    after = hold if how == "is cancelled" else RuntimeError("503 Service Unavailable")
    model = FlakyScript([zk.ToolCall(id="p", name="pay", arguments='{"amount": 30}')], after, "fin")
    engine = agent_engine(model, [Effect("pay", runs)], depth, store)
    engine.set_tool_gate(yes_gate())
    thread = new_thread()
    assert engine.run(zk.RunConfig(thread, input=hi())).interrupted
    if how == "fails":
        with pytest.raises(RuntimeError, match="503"):
            engine.resume(thread, "yes")
        assert runs == [("pay", {"amount": 30})]
        done, failures = resume_until_done(engine, thread)
        assert failures == []
    elif how == "is retried":
        engine.set_node_retry_policy(f"sub{depth - 1}", retry_policy(1))
        done = engine.resume(thread, "yes")
    else:
        asyncio.run(end_resume_async(engine, thread, [hold.started], hold.release))
        assert runs == [("pay", {"amount": 30})]
        done = resume_after_cancel(engine, thread)
    assert not done.interrupted
    assert runs == [("pay", {"amount": 30})]
    assert done.output["messages"][-1]["content"] == "fin"


def batch_engine(store, depth, b_tool, runs, **extra):
    model = Script([zk.ToolCall(id="a", name="pay", arguments='{"amount": 10}'),
                    zk.ToolCall(id="b", name="ship", arguments='{"to": "x"}')], "fin")
    engine = agent_engine(model, [Effect("pay", runs), b_tool], depth, store, **extra)
    engine.set_tool_gate(yes_gate())
    thread = new_thread()
    first = engine.run(zk.RunConfig(thread, input=hi()))
    assert first.interrupt_value["tool_call"]["id"] == "a"
    second = engine.resume(thread, "yes")
    assert second.interrupt_value["tool_call"]["id"] == "b" and runs == []
    return engine, thread, model


def block_ship_once(engine):
    """A BeforeToolExecution hook that blocks the first call of ship."""
    blocked = []

    def target(_id, _phase, data):
        if data.get("tool") == "ship" and not blocked:
            blocked.append(True)
            raise PermissionError("ship is held")

    d = zk.HookDefinitionData()
    d.definition_id, d.target_id, d.phase = "guard", "t", zk.HookPhase.BeforeToolExecution
    engine.set_hook_runtime(zk.create_hook_runtime([zk.HookDefinition.create(d)], {"t": target}))


@pytest.mark.parametrize("depth", [0, 1])
@pytest.mark.parametrize("how", ["raises", "hook blocks"])
def test_a_batch_call_failing_after_its_approved_sibling_ran(store, depth, how):
    runs = []
    engine, thread, model = batch_engine(store, depth, Effect("ship", runs, fail=[how == "raises"]), runs)
    if how == "hook blocks":
        block_ship_once(engine)
    with pytest.raises((OSError, zk.HookBoundaryBlocked)):
        engine.resume(thread, "yes")
    assert runs == [("pay", {"amount": 10})]
    done, failures = resume_until_done(engine, thread)
    assert failures == [] and not done.interrupted
    assert runs == [("pay", {"amount": 10}), ("ship", {"to": "x"})]
    assert model.calls == 2


@pytest.mark.parametrize("depth", [0, 1])
def test_a_retried_batch_does_not_run_its_finished_call_again(store, depth):
    runs = []
    # The agent graph's retry policy: the tools task runs again once.
    engine, thread, _ = batch_engine(store, depth, Effect("ship", runs, fail=[True]), runs,
                                     retry_policy={"max_retries": 1, "initial_delay_ms": 0})
    done = engine.resume(thread, "yes")
    assert not done.interrupted
    assert runs == [("pay", {"amount": 10}), ("ship", {"to": "x"})]


@pytest.mark.parametrize("depth", [0, 1])
def test_a_cancelled_resume_async_keeps_the_call_that_ran(store, depth):
    runs = []
    started, release = threading.Event(), threading.Event()
    engine, thread, _ = batch_engine(store, depth, Effect("ship", runs, started=started, release=release), runs)
    asyncio.run(end_resume_async(engine, thread, [started], release))
    # pay ran beside ship; ship ran to its end after the cancel: neither
    # runs again.
    assert ("pay", {"amount": 10}) in runs
    ran_before = list(runs)
    started.clear()
    done = resume_after_cancel(engine, thread)
    assert not done.interrupted
    assert sorted(runs) == [("pay", {"amount": 10}), ("ship", {"to": "x"})]
    assert runs[:len(ran_before)] == ran_before


CTRL_C_CHILD = textwrap.dedent("""
    import os, signal, sys, threading
    sys.path[:0] = [{tests!r}]
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import zelmarik_engine as zk
    import test_failed_resume_keeps as t
    runs = []
    store = zk.SqliteCheckpointStore({db!r})
    if {where!r} == "batch":
        started, release = threading.Event(), threading.Event()
        engine, thread, _ = t.batch_engine(store, {depth}, t.Effect("ship", runs, started=started, release=release),
                                           runs)
    else:
        hold = t.Hold()
        started, release = hold.started, hold.release
        model = t.FlakyScript([zk.ToolCall(id="p", name="pay", arguments="{{}}")], hold, "fin")
        engine = t.agent_engine(model, [t.Effect("pay", runs)], {depth}, store)
        engine.set_tool_gate(t.yes_gate())
        thread = t.new_thread()
        assert engine.run(zk.RunConfig(thread, input=t.hi())).interrupted
    main = threading.main_thread().ident
    def interrupt():
        started.wait(60)
        # To the main thread: a Python tool waiting there wakes for it.
        signal.pthread_kill(main, signal.SIGINT)
    threading.Thread(target=interrupt, daemon=True).start()
    try:
        engine.resume(thread, "yes")
        print("NOT INTERRUPTED")
    except KeyboardInterrupt:
        release.set()  # the run goes on to its end on its own thread
    print("ran", sorted(r[0] for r in runs))
    # Another console picks the thread up.
    engine2 = t.agent_engine(t.Script("fin"), [t.Effect("pay", runs), t.Effect("ship", runs)], {depth}, store)
    engine2.set_tool_gate(t.yes_gate())
    done = t.resume_after_cancel(engine2, thread)
    print("done", done.interrupted, sorted(r[0] for r in runs))
""")


# A slow sibling call of the approved batch (top level and nested), or the
# nested agent's next model call (a later step of the nested run: at top
# level that step comes after the resumed one was saved).
@pytest.mark.parametrize("where, depth, ran", [("batch", 0, ["pay", "ship"]), ("batch", 1, ["pay", "ship"]),
                                               ("model", 1, ["pay"]), ("model", 2, ["pay"])])
def test_ctrl_c_after_the_paid_call_keeps_it(tmp_path, depth, where, ran):
    tests = os.path.dirname(os.path.abspath(__file__))
    code = CTRL_C_CHILD.format(tests=tests, db=str(tmp_path / "cp.db"), depth=depth, where=where)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=240,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert "NOT INTERRUPTED" not in lines
    assert lines[0].startswith("ran ") and "'pay'" in lines[0]
    # pay ran once over both resumes (and ship once).
    assert lines[-1] == f"done False {ran}"


# ---- the resume's own turn is no edit ---------------------------------------

@pytest.mark.parametrize("depth", [0, 1])
def test_the_answers_turn_keeps_the_progress_of_a_nested_run_paused_beside(store, depth):
    log = []
    channels = {**LOG, **AGENT}
    # subA keeps no conversation, so the answer's turn goes to the graph
    # above; subB takes that conversation as its input.
    sub_a = graph({"askA": logged_asker("A", log)}, [("__start__", "askA")], dict(LOG))
    sub_b = graph({"eff": logged_effect(log), "askB": logged_asker("B", log)},
                  [("__start__", "eff"), ("eff", "askB")], dict(channels))
    both = side_by_side(sub_a, sub_b, channels, {"inputs": ["log"]}, {"inputs": ["log", "messages"]})
    engine = zk.GraphEngine.compile(nest(both, depth, channels), zk.NodeContext(), store)
    thread = new_thread()
    result, answers = answer_each_pause(engine, thread, engine.run(zk.RunConfig(thread, input=hi())))
    assert not result.interrupted and answers == 2
    assert sorted(log) == sorted(["ask A", "effect", "ask B", "A: yes 1", "ask B", "B: yes 2"])


# ---- an answer bound to what its person saw ---------------------------------

def bound_gate(shown):
    """Runs a call only for an answer naming it: {"approve": <call id>}."""
    def gate(call, gctx):
        answer = gctx.resume_value
        if isinstance(answer, dict) and answer.get("approve") == call.id:
            return zk.ToolDecision.allow()
        shown.append(call.id)
        return zk.ToolDecision.interrupt("run it?", {"tool": call.name})
    return gate


@pytest.mark.parametrize("depth", [0, 1])
def test_a_second_approvers_yes_for_the_first_call_does_not_approve_the_next(store, depth):
    runs, shown = [], []
    model = Script([zk.ToolCall(id="a", name="pay", arguments='{"amount": 10}')],
                   [zk.ToolCall(id="b", name="pay", arguments='{"amount": 9000}')], "fin")
    engine = agent_engine(model, [Effect("pay", runs)], depth, store)
    engine.set_tool_gate(bound_gate(shown))
    thread = new_thread()
    paused = engine.run(zk.RunConfig(thread, input=hi()))
    # Both approvers are shown call a and answer for it.
    seen_by_both = paused.interrupt_value["tool_call"]["id"]
    first = engine.resume(thread, {"approve": seen_by_both})
    assert first.interrupted and first.interrupt_value["tool_call"]["id"] == "b"
    second = engine.resume(thread, {"approve": seen_by_both})
    # The late answer named a, not b: b asks again and nothing more ran.
    assert second.interrupted and second.interrupt_value["tool_call"]["id"] == "b"
    assert runs == [("pay", {"amount": 10})]
    done = engine.resume(thread, {"approve": second.interrupt_value["tool_call"]["id"]})
    assert not done.interrupted and runs == [("pay", {"amount": 10}), ("pay", {"amount": 9000})]
    assert shown == ["a", "b", "b"]


@pytest.mark.parametrize("depth", [0, 1])
def test_an_asker_takes_only_the_answer_to_its_own_question(store, depth):
    effects = []

    def ask(question):
        def run(node, inp):
            answer = inp.ctx.resume_value
            if isinstance(answer, dict) and answer.get("question") == question:
                effects.append((question, answer["answer"]))
                return write("log", [question])
            raise zk.NodeInterrupt("approve?", {"question": question})
        return node_type(run)

    inner = graph({"q1": ask("refund-1"), "q2": ask("refund-2")},
                  [("__start__", "q1"), ("q1", "q2")], dict(LOG))
    engine = zk.GraphEngine.compile(nest(inner, depth, LOG), zk.NodeContext(), store)
    thread = new_thread()
    paused = engine.run(zk.RunConfig(thread))
    question = paused.interrupt_value["value"]["question"]
    nxt = engine.resume(thread, {"question": question, "answer": "yes"})
    assert nxt.interrupt_value["value"] == {"question": "refund-2"}
    stale = engine.resume(thread, {"question": question, "answer": "yes"})
    assert stale.interrupted and stale.interrupt_value["value"] == {"question": "refund-2"}
    assert effects == [("refund-1", "yes")]
    done = engine.resume(thread, {"question": "refund-2", "answer": "no"})
    assert not done.interrupted and effects == [("refund-1", "yes"), ("refund-2", "no")]


@pytest.mark.parametrize("depth", [0, 1])
def test_a_batch_that_pauses_again_after_a_failed_resume_keeps_the_call_that_ran(store, depth):
    # pay ran, ship failed; the next answer does not name ship, so the
    # batch pauses again: pay stays done across that pause too.
    runs, shown = [], []
    model = Script([zk.ToolCall(id="a", name="pay", arguments='{"amount": 10}'),
                    zk.ToolCall(id="b", name="ship", arguments='{"to": "x"}')], "fin")
    engine = agent_engine(model, [Effect("pay", runs), Effect("ship", runs, fail=[True])], depth, store)
    engine.set_tool_gate(bound_gate(shown))
    thread = new_thread()
    assert engine.run(zk.RunConfig(thread, input=hi())).interrupt_value["tool_call"]["id"] == "a"
    assert engine.resume(thread, {"approve": "a"}).interrupt_value["tool_call"]["id"] == "b"
    with pytest.raises(OSError, match="ship unavailable"):
        engine.resume(thread, {"approve": "b"})
    assert runs == [("pay", {"amount": 10})]
    stale = engine.resume(thread, {"approve": "a"})
    assert stale.interrupted and stale.interrupt_value["tool_call"]["id"] == "b"
    done = engine.resume(thread, {"approve": "b"})
    assert not done.interrupted
    assert runs == [("pay", {"amount": 10}), ("ship", {"to": "x"})]
    assert [m["content"] for m in done.output["messages"] if m["role"] == "tool"] == ["pay done", "ship done"]
