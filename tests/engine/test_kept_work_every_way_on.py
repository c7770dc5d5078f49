"""What a resumed step finished is kept however the step ends and read on
every way on, keyed by what the work was. An effect counter shows each
approved act runs once: a resume_async cancelled (or timed out) while the
answered task and a sibling act; resume_from() of a handed-back pause and of
a claim; an edit of a kept node's input or of a kept tool call (which then
runs on the new approval, once); a fork while a resume runs; a messages
reducer that changes the answer's turn; a subgraph beside the answered task
replacing the conversation; a node named like a Send's task; a subgraph's
step limit over resumes. Top level and nested, over every kind of store."""
import asyncio
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import zelmarik_engine as zk

from answer_helpers import (AGENT, LOG, Effect, agent_engine, answer_each_pause, end_resume_async, hi,
                            logged_asker, logged_effect, nest, payer, resume_until_done, scripted, side_by_side,
                            store_fixture, wait_for)
from engine_helpers import graph, node_type, write
from resume_helpers import STORE_KINDS, Script, new_thread, resume_once_let_go

# The AddressSanitizer job runs the rows about threads and lifetimes: a
# resume ended by a cancel, a dropped awaitable or Ctrl-C while its tasks
# act, and a fork while a resume runs.

store = store_fixture(STORE_KINDS)


# ---- a cancelled or timed-out resume_async while the answered task acts -----

@pytest.mark.asan
@pytest.mark.parametrize("how", ["cancelled", "timed out"])
@pytest.mark.parametrize("depth", [0, 1, 2])
def test_a_resume_async_ended_while_the_answered_task_and_a_sibling_act(store, depth, how):
    effects = []
    pay_started, side_started, release = threading.Event(), threading.Event(), threading.Event()
    inner = graph({"pay": payer(effects, logs_answer=True, started=pay_started, release=release),
                   "side": scripted("side", ["pause"], effects, side_started, release)},
                  [("__start__", "pay"), ("__start__", "side")], dict(LOG))
    engine = zk.GraphEngine.compile(nest(inner, depth, LOG), zk.NodeContext(), store)
    engine.set_worker_count(2)
    thread = new_thread()
    assert engine.run(zk.RunConfig(thread)).interrupt_value["value"] == {"pay": 100}
    # The sibling acts beside pay where the step's tasks run side by side
    # (a nested run's run one after another: the cancel finds it not
    # started, and it acts on the next resume).
    asyncio.run(end_resume_async(engine, thread, [pay_started], release, how))
    assert ("pay", "yes") in effects
    done = resume_once_let_go(engine, thread, "yes again")
    if done.interrupted:
        done, failures = resume_until_done(engine, thread, "yes again")
        assert failures == []
    assert not done.interrupted
    # Both acts ended after the cancel and are kept: neither runs again.
    assert sorted(effects) == [("pay", "yes"), ("side", "ok")]
    assert sorted(done.output["log"]) == ["paid yes", "side"]


# ---- resume_from() of a handed-back pause and of a claim --------------------

def failed_after_paying(store, depth, effects):
    """pay acts in the resume, its sibling fails: the pause is handed back."""
    inner = graph({"pay": payer(effects, logs_answer=True), "side": scripted("side", ["pause", "fail"], effects),
                   "eff": scripted("eff", ["pause"], effects)},
                  [("__start__", "pay"), ("__start__", "side"), ("__start__", "eff")], dict(LOG))
    engine = zk.GraphEngine.compile(nest(inner, depth, LOG), zk.NodeContext(), store)
    thread = new_thread()
    assert engine.run(zk.RunConfig(thread)).interrupted
    with pytest.raises(RuntimeError, match="side failed"):
        engine.resume(thread, "yes")
    assert sorted(effects) == [("eff", "ok"), ("pay", "yes")]
    return engine, thread


@pytest.mark.parametrize("which", ["hand-back", "claim"])
@pytest.mark.parametrize("depth", [0, 1, 2])
def test_resume_from_a_handed_back_pause_or_a_claim_reads_what_was_kept(store, depth, which):
    effects = []
    engine, thread = failed_after_paying(store, depth, effects)
    history = engine.get_state_history(thread)
    handed_back, claim = history[0], history[1]
    assert claim.metadata["source"] == "resume" and handed_back.parent_id == claim.id
    start = handed_back if which == "hand-back" else claim
    done = engine.resume_from(zk.RunConfig(thread), start.id, "yes again")
    assert not done.interrupted
    assert sorted(effects) == [("eff", "ok"), ("pay", "yes"), ("side", "ok")]
    assert sorted(done.output["log"]) == ["eff", "paid yes", "side"]


# ---- an edit of what a kept record was made from ----------------------------

@pytest.mark.parametrize("depth", [0, 1, 2])
def test_an_edited_input_of_the_paid_task_pays_again_on_the_new_approval_only(store, depth):
    effects = []
    channels = {**LOG, "k": {"default": 5}}
    inner = graph({"pay": payer(effects, logs_answer=True, channel="k"),
                   "side": scripted("side", ["pause", "fail"], effects)},
                  [("__start__", "pay"), ("__start__", "side")], dict(channels))
    engine = zk.GraphEngine.compile(nest(inner, depth, channels), zk.NodeContext(), store)
    thread = new_thread()
    assert engine.run(zk.RunConfig(thread)).interrupted
    with pytest.raises(RuntimeError, match="side failed"):
        engine.resume(thread, "yes")
    engine.update_state(thread, {"k": 50})
    done, failures = resume_until_done(engine, thread, "yes to 50")
    assert failures == [] and not done.interrupted
    # The record of paying 5 is not the answer to paying 50: 50 is paid on
    # its own approval, once.
    assert sorted(effects) == [("pay", "yes", 5), ("pay", "yes to 50", 50), ("side", "ok")]


zk.ReducerRegistry.register_reducer(
    "editable", lambda current, incoming: incoming["replace"] if isinstance(incoming, dict) and "replace" in incoming
    else (current or []) + (incoming if isinstance(incoming, list) else [incoming]))


@pytest.mark.parametrize("edit", ["arguments", "name"])
def test_an_edited_tool_call_with_the_same_id_passes_the_gate_and_runs(store, edit):
    # pay (call a) ran on its approval, ship failed: the operator changes
    # call a, then approves. The edited call is no kept call.
    runs = []
    model = Script([zk.ToolCall(id="a", name="pay", arguments='{"amount": 10}'),
                    zk.ToolCall(id="b", name="ship", arguments='{"to": "x"}')], "fin")
    tools = [Effect("pay", runs), Effect("ship", runs, fail=[True]), Effect("refund", runs)]
    engine = agent_engine(model, tools, 0, store, channels={"messages": {"reducer": "editable", "default": []}})
    shown = []

    def gate(call, gctx):
        if gctx.resume_value != "yes":
            shown.append((call.id, call.name, call.arguments))
            return zk.ToolDecision.interrupt("run it?", {"tool": call.name})
        return zk.ToolDecision.allow()

    engine.set_tool_gate(gate)
    thread = new_thread()
    assert engine.run(zk.RunConfig(thread, input=hi())).interrupt_value["tool_call"]["id"] == "a"
    assert engine.resume(thread, "yes").interrupt_value["tool_call"]["id"] == "b"
    with pytest.raises(OSError, match="ship unavailable"):
        engine.resume(thread, "yes")
    assert runs == [("pay", {"amount": 10})]
    messages = engine.get_state(thread)["channels"]["messages"]["value"]
    for m in messages:
        for call in m.get("tool_calls") or []:
            if call["id"] == "a":
                if edit == "arguments":
                    call["arguments"] = '{"amount": 999}'
                else:
                    call["name"] = "refund"
    engine.update_state(thread, {"messages": {"replace": messages}})
    shown.clear()
    done, failures = resume_until_done(engine, thread, "no")
    assert failures == [] and done.interrupted
    # The edited call asks for itself.
    assert shown[0][0] == "a" and shown[0][1:] != ("pay", '{"amount": 10}')
    done, failures = resume_until_done(engine, thread, "yes")
    assert failures == [] and not done.interrupted
    edited = ("pay", {"amount": 999}) if edit == "arguments" else ("refund", {"amount": 10})
    assert runs == [("pay", {"amount": 10}), edited, ("ship", {"to": "x"})]


# ---- a fork of a thread being resumed ---------------------------------------

@pytest.mark.asan
@pytest.mark.parametrize("depth", [0, 1])
def test_a_fork_during_a_resume_copies_the_pause_not_the_claim(store, depth):
    effects = []
    started, release = threading.Event(), threading.Event()
    # At depth 1 the held node runs after pay in the nested run, so pay's
    # record is surely kept when the fork is made.
    if depth == 0:
        inner = graph({"pay": payer(effects, logs_answer=True),
                       "side": scripted("side", ["pause"], effects, started, release)},
                      [("__start__", "pay"), ("__start__", "side")], dict(LOG))
    else:
        def held(node, inp):
            started.set()
            wait_for(release)
            return write("log", ["held"])
        inner = graph({"pay": payer(effects, logs_answer=True), "held": node_type(held)},
                      [("__start__", "pay"), ("pay", "held")], dict(LOG))
    engine = zk.GraphEngine.compile(nest(inner, depth, LOG), zk.NodeContext(), store)
    thread, copy = new_thread(), new_thread()
    assert engine.run(zk.RunConfig(thread)).interrupted
    outcome = {}
    resuming = threading.Thread(target=lambda: outcome.update(done=engine.resume(thread, "A")))
    resuming.start()
    wait_for(started)
    try:
        engine.fork(thread, copy)
    finally:
        release.set()
        resuming.join()
    assert not outcome["done"].interrupted
    forked = engine.get_state_history(copy)[0]
    source = {c.id: c for c in engine.get_state_history(thread)}[forked.metadata["forked_from"]["checkpoint_id"]]
    assert source.metadata["source"] != "resume"
    done, failures = resume_until_done(engine, copy, "B")
    assert failures == [] and not done.interrupted
    # Each thread's approval acted once, with its own answer.
    assert sorted(e for e in effects if e[0] == "pay") == [("pay", "A"), ("pay", "B")]
    assert "paid B" in done.output["log"] and "paid A" not in done.output["log"]


# ---- the answer's turn ------------------------------------------------------

zk.ReducerRegistry.register_reducer(
    "numbered", lambda current, incoming: (current or []) + [
        dict(m, n=len(current or []) + i) for i, m in enumerate(incoming if isinstance(incoming, list) else [incoming])])


@pytest.mark.parametrize("reducer", ["append", "numbered"])
@pytest.mark.parametrize("depth", [0, 1])
def test_a_reducer_changing_the_answers_turn_keeps_the_nested_run_paused_beside(store, depth, reducer):
    log = []
    chat = {"messages": {"reducer": reducer, "default": []}}
    channels = {**LOG, **chat}
    sub_a = graph({"askA": logged_asker("A", log)}, [("__start__", "askA")], dict(LOG))
    sub_b = graph({"eff": logged_effect(log), "askB": logged_asker("B", log)}, [("__start__", "eff"), ("eff", "askB")],
                  dict(channels))
    both = side_by_side(sub_a, sub_b, channels, {"inputs": ["log"]}, {"inputs": ["log", "messages"]})
    engine = zk.GraphEngine.compile(nest(both, depth, channels), zk.NodeContext(), store)
    thread = new_thread()
    result, answers = answer_each_pause(engine, thread, engine.run(zk.RunConfig(thread, input=hi())))
    assert not result.interrupted and answers == 2
    assert log.count("effect") == 1
    assert sorted(log) == sorted(["ask A", "effect", "ask B", "A: yes 1", "ask B", "B: yes 2"])


@pytest.mark.parametrize("depth", [0, 1])
def test_the_answers_turn_survives_a_subgraph_replacing_the_conversation_in_its_step(store, depth):
    # subA asks (no conversation of its own: the turn goes to the graph
    # above); subB paused beside it and, on going on from what it kept,
    # outputs the conversation it had before the turn.
    log = []
    channels = {**LOG, **AGENT}
    sub_a = graph({"askA": logged_asker("A", log)}, [("__start__", "askA")], dict(LOG))
    sub_b = graph({"askB": logged_asker("B", log)}, [("__start__", "askB")], dict(channels))
    both = side_by_side(sub_a, sub_b, channels, {"inputs": ["log"]}, {"inputs": ["messages"], "outputs": ["messages"]})
    engine = zk.GraphEngine.compile(nest(both, depth, channels), zk.NodeContext(), store)
    thread = new_thread()
    result, answers = answer_each_pause(engine, thread, engine.run(zk.RunConfig(thread, input=hi())))
    assert not result.interrupted and answers == 2
    turns = [m["content"] for m in result.output["messages"] if m["role"] == "user"]
    assert turns == ["hi", "yes 1", "yes 2"]


# ---- task paths -------------------------------------------------------------

@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("depth", [0, 1])
def test_a_node_named_like_a_sends_task_is_answered_and_kept_on_its_own(store, depth):
    effects = []

    def fan(node, inp):
        return [zk.Send("w", {"item": 1})]

    def asker(node, inp):
        who = node.get_name() + (f" {inp.state.get('item')}" if node.get_name() == "w" else "")
        if inp.ctx.resume_value is None:
            raise zk.NodeInterrupt("ok?", who)
        effects.append((who, inp.ctx.resume_value))
        return write("log", [who])

    ask = node_type(asker)
    inner = graph({"fan": node_type(fan), "w": ask, "w#send0": ask},
                  [("__start__", "fan"), ("fan", "w#send0")], {**LOG, "item": {}})
    engine = zk.GraphEngine.compile(nest(inner, depth, {**LOG, "item": {}}), zk.NodeContext(), store)
    thread = new_thread()
    asked = []
    result, answers = answer_each_pause(engine, thread, engine.run(zk.RunConfig(thread)), asked=asked)
    # One answer approves one task: each asked once and acted once.
    assert not result.interrupted and answers == 2
    assert sorted(asked) == ["w 1", "w#send0"]
    assert sorted(e[0] for e in effects) == ["w 1", "w#send0"]
    assert sorted(result.output["log"]) == ["w 1", "w#send0"]


# ---- a subgraph's step limit ------------------------------------------------

@pytest.mark.parametrize("pauses", [False, True])
def test_a_subgraphs_max_steps_counts_the_steps_before_its_pause(store, pauses):
    def step(node, inp):
        if pauses and node.get_name() == "s1" and inp.ctx.resume_value is None:
            raise zk.NodeInterrupt("ok?", "s1")
        return write("log", [node.get_name()])

    t = node_type(step)
    inner = graph({f"s{i}": t for i in range(4)},
                  [("__start__", "s0"), ("s0", "s1"), ("s1", "s2"), ("s2", "s3")], dict(LOG))
    outer = graph({"sub": "subgraph"}, [("__start__", "sub")], dict(LOG))
    outer["nodes"][0]["config"] = {"graph": inner, "max_steps": 3}
    engine = zk.GraphEngine.compile(outer, zk.NodeContext(), store)
    thread = new_thread()
    with pytest.raises(RuntimeError, match=r"stopped at its max_steps \(3\)"):
        result = engine.run(zk.RunConfig(thread))
        assert result.interrupted == pauses
        engine.resume(thread, "yes")


# ---- Ctrl-C while the answered task acts ------------------------------------

CTRL_C_CHILD = textwrap.dedent("""
    import signal, sys, threading
    sys.path[:0] = [{tests!r}]
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import zelmarik_engine as zk
    import test_kept_work_every_way_on as t
    from resume_helpers import make_store
    effects = []
    started, release = threading.Event(), threading.Event()
    inner = t.graph({{"pay": t.payer(effects, logs_answer=True, started=started, release=release),
                     "side": t.scripted("side", ["pause"], effects)}},
                    [("__start__", "pay"), ("__start__", "side")], dict(t.LOG))
    store = zk.SqliteCheckpointStore({db!r}) if {kind!r} == "sqlite" else make_store({kind!r})
    engine = zk.GraphEngine.compile(t.nest(inner, {depth}, t.LOG), zk.NodeContext(), store)
    # pay acts on a pool thread: Ctrl-C reaches the run, not pay's own code
    # (Python code on the main thread sees it as Python code does).
    engine.set_worker_count(2)
    thread = t.new_thread()
    assert engine.run(zk.RunConfig(thread)).interrupted
    main = threading.main_thread().ident
    def interrupt():
        started.wait(60)
        signal.pthread_kill(main, signal.SIGINT)
    threading.Thread(target=interrupt, daemon=True).start()
    try:
        engine.resume(thread, "yes")
        print("NOT INTERRUPTED")
    except KeyboardInterrupt:
        release.set()  # pay returns on the run's own thread
    done = t.resume_once_let_go(engine, thread, "yes again")
    while done.interrupted:
        done = engine.resume(thread, "yes again")
    print("done", sorted(effects), sorted(done.output["log"]))
""")


# Top level: a nested run's Python node runs on the caller's thread, where
# Ctrl-C interrupts the node's own code (it raises, and has not finished).
@pytest.mark.asan
@pytest.mark.parametrize("kind", ["memory", "sqlite", "python-writes"])
@pytest.mark.parametrize("depth", [0])
def test_ctrl_c_while_the_answered_task_acts_keeps_its_act(tmp_path, kind, depth):
    tests = os.path.dirname(os.path.abspath(__file__))
    code = CTRL_C_CHILD.format(tests=tests, db=str(tmp_path / "cp.db"), depth=depth, kind=kind)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=240,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert "NOT INTERRUPTED" not in lines
    assert lines[-1] == "done [('pay', 'yes'), ('side', 'ok')] ['paid yes', 'side']"
