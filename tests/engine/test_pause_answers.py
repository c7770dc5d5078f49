"""One answer, for one pause, of one task: a resume continues a nested run
where it paused (nothing it finished runs again, a second pause is reached),
its answer reaches only the task that paused, a tool gate's answer approves
only the call it was shown, and the node cache never hands an answered
result to an identical sibling. Each case runs at top level or one and two
levels of nesting, over the in-memory, SQLite and PostgreSQL stores."""
import asyncio
import json

import pytest

import zelmarik_engine as zk

from answer_helpers import (Effect, agent_engine, answer_each_pause, hi, logged_asker, logged_effect, nest,
                            side_by_side, store_fixture)
from engine_helpers import graph, node_type, write
from resume_helpers import Script, new_thread

pytestmark = pytest.mark.asan

DEPTHS = [1, 2]

store = store_fixture(["memory", "sqlite", "postgres"])


def approval(name, effects, amount):
    """A node that pays `amount` once a human has answered "approve", and
    asks (showing what it would pay) until then."""
    def run(node, inp):
        answer = inp.ctx.resume_value
        if answer is None:
            raise zk.NodeInterrupt("approve payment?", {"pay": amount, "by": name})
        effects.append((name, answer))
        return write("paid", [[name, amount, answer]])
    run.__name__ = name
    return node_type(run)


# ---- which task an answer reaches -------------------------------------------

ROUTE_CHANNELS = {"route": {}, "paid": {"reducer": "append", "default": []}}


@pytest.mark.parametrize("depth", DEPTHS)
def test_a_route_changed_while_paused_gives_the_other_task_no_answer(store, depth):
    effects = []

    def router(node, inp):
        return zk.Command(inp.state.get("route"))

    inner = graph({"router": node_type(router), "small": approval("small", effects, 5),
                   "large": approval("large", effects, 5000)},
                  [("__start__", "router")], dict(ROUTE_CHANNELS))
    inner["nodes"][0]["targets"] = ["small", "large"]
    engine = zk.GraphEngine.compile(nest(inner, depth, ROUTE_CHANNELS), zk.NodeContext(), store)
    thread = new_thread()
    paused = engine.run(zk.RunConfig(thread, input={"route": "small"}))
    assert paused.interrupted and paused.interrupt_value["value"] == {"pay": 5, "by": "small"}
    engine.update_state(thread, {"route": "large"})
    again = engine.resume(thread, "approve")
    # The answer was for "pay 5": the large payment is not approved by it;
    # it asks for itself.
    assert effects == []
    assert again.interrupted and again.interrupt_value["value"] == {"pay": 5000, "by": "large"}
    done = engine.resume(thread, "approve 5000")
    assert effects == [("large", "approve 5000")]
    assert done.output["paid"] == [["large", 5000, "approve 5000"]]


@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("depth", [0, 1, 2])
def test_two_tasks_pausing_in_one_step_each_get_their_own_answer(store, depth, workers):
    effects = []
    inner = graph({"a": approval("a", effects, 1), "b": approval("b", effects, 2)},
                  [("__start__", "a"), ("__start__", "b")], dict(ROUTE_CHANNELS))
    engine = zk.GraphEngine.compile(nest(inner, depth, ROUTE_CHANNELS), zk.NodeContext(), store)
    engine.set_worker_count(workers)
    thread = new_thread()
    first = engine.run(zk.RunConfig(thread))
    assert first.interrupt_value["value"] == {"pay": 1, "by": "a"}
    second = engine.resume(thread, "yes a")
    assert second.interrupted and second.interrupt_value["value"] == {"pay": 2, "by": "b"}
    done = engine.resume(thread, "yes b")
    assert not done.interrupted
    assert effects == [("a", "yes a"), ("b", "yes b")]


# ---- what a resume continues ------------------------------------------------

SEQ_CHANNELS = {"log": {"reducer": "append", "default": []}}


def answer(engine, how, thread, paused, value):
    if how == "resume":
        return engine.resume(thread, value)
    if how == "resume_async":
        async def go():
            return await engine.resume_async(thread, value)
        return asyncio.run(go())
    return engine.resume_from(zk.RunConfig(thread), paused.checkpoint_id, value)


@pytest.mark.parametrize("how", ["resume", "resume_async", "resume_from"])
@pytest.mark.parametrize("depth", DEPTHS)
def test_a_subgraph_pausing_twice_finishes_after_two_answers(store, depth, how):
    ran = []

    def prep(node, inp):
        ran.append("prep")
        return write("log", ["prep"])

    def asker(name):
        def run(node, inp):
            ran.append(name)
            if inp.ctx.resume_value is None:
                raise zk.NodeInterrupt(f"{name}?", name)
            return write("log", [[name, inp.ctx.resume_value]])
        run.__name__ = name
        return node_type(run)

    def side(node, inp):
        ran.append("side")
        return write("log", ["side"])

    # side runs beside ask1 and finishes while ask1 pauses.
    inner = graph({"prep": node_type(prep), "ask1": asker("ask1"), "side": node_type(side), "ask2": asker("ask2")},
                  [("__start__", "prep"), ("prep", "ask1"), ("prep", "side"), ("ask1", "ask2"),
                   ("ask2", "__end__")], dict(SEQ_CHANNELS))
    engine = zk.GraphEngine.compile(nest(inner, depth, SEQ_CHANNELS), zk.NodeContext(), store)
    thread = new_thread()
    first = engine.run(zk.RunConfig(thread))
    assert first.interrupt_value["value"] == "ask1"
    second = answer(engine, how, thread, first, "one")
    assert second.interrupted and second.interrupt_value["value"] == "ask2"
    done = answer(engine, how, thread, second, "two")
    assert not done.interrupted
    assert done.output["log"] == ["prep", ["ask1", "one"], "side", ["ask2", "two"]]
    # Nothing that finished before a pause ran again.
    assert ran == ["prep", "ask1", "side", "ask1", "ask2", "ask2"]


def asking_gate(shown):
    """Asks a human for every call until answered "yes"; records the calls shown."""
    def gate(call, gctx):
        if gctx.resume_value != "yes":
            shown.append((call.id, call.name, json.loads(call.arguments)))
            return zk.ToolDecision.interrupt("run it?", {"tool": call.name})
        return zk.ToolDecision.allow()
    return gate


def conversation(result):
    return [(m["role"], m["content"], [c["name"] for c in m.get("tool_calls") or []])
            for m in result.output["messages"]]


def run_agent_with_two_gated_turns(depth, store):
    runs, shown = [], []
    model = Script([zk.ToolCall(id="c1", name="send_email", arguments='{"to": "bob"}')],
                   [zk.ToolCall(id="c2", name="charge_card", arguments='{"amount": 30}')], "fin")
    engine = agent_engine(model, [Effect("send_email", runs), Effect("charge_card", runs)], depth, store)
    engine.set_tool_gate(asking_gate(shown))
    thread = new_thread()
    result = engine.run(zk.RunConfig(thread, input=hi()))
    resumes = 0
    while result.interrupted and resumes < 5:
        result = engine.resume(thread, "yes")
        resumes += 1
    return result, resumes, runs, shown, model.calls


@pytest.mark.parametrize("depth", DEPTHS)
def test_an_agent_subgraph_with_two_gated_calls_runs_like_the_top_level_agent(store, depth):
    top = run_agent_with_two_gated_turns(0, zk.InMemoryCheckpointStore())
    nested = run_agent_with_two_gated_turns(depth, store)
    result, resumes, runs, shown, model_calls = nested
    assert not result.interrupted and resumes == 2
    assert runs == [("send_email", {"to": "bob"}), ("charge_card", {"amount": 30})]
    assert shown == [("c1", "send_email", {"to": "bob"}), ("c2", "charge_card", {"amount": 30})]
    assert conversation(result) == conversation(top[0]) == [
        ("user", "hi", []), ("assistant", "", ["send_email"]), ("tool", "send_email done", []), ("user", "yes", []),
        ("assistant", "", ["charge_card"]), ("tool", "charge_card done", []), ("user", "yes", []),
        ("assistant", "fin", [])]
    assert model_calls == top[4] == 3


# Two subgraph tasks of one step pause at once; the answer reaches one of
# them. The other goes on from where its nested run paused, unanswered, so
# what it finished before its pause (an effect in an earlier step, or in its
# paused step) does not run again. `before` is what the second nested graph does before
# it asks.
def effect_then_ask(log):
    return {"eff": logged_effect(log)}, [("__start__", "eff"), ("eff", "askB")]


def effect_beside_ask(log):
    return {"eff": logged_effect(log)}, [("__start__", "eff"), ("__start__", "askB")]


PARALLEL_BEFORE = {
    "an effect": (effect_then_ask, ["ask A", "effect", "ask B", "A: yes 1", "ask B", "B: yes 2"], 2),
    "an effect finished in the paused step": (effect_beside_ask, ["ask A", "effect", "ask B", "A: yes 1", "ask B",
                                                                  "B: yes 2"], 2),
}


@pytest.mark.parametrize("depth", [0, 1])
@pytest.mark.parametrize("case", PARALLEL_BEFORE.values(), ids=PARALLEL_BEFORE.keys())
def test_a_nested_run_paused_beside_the_answered_one_goes_on_where_it_paused(store, depth, case):
    before, expected, answers_needed = case
    log = []
    channels = {"log": {"reducer": "append", "default": []}}
    nodes, edges = before(log)
    sub_a = graph({"askA": logged_asker("A", log)}, [("__start__", "askA")], dict(channels))
    sub_b = graph({**nodes, "askB": logged_asker("B", log)}, edges, dict(channels))
    engine = zk.GraphEngine.compile(nest(side_by_side(sub_a, sub_b, channels), depth, channels), zk.NodeContext(),
                                    store)
    thread = new_thread()
    result, answers = answer_each_pause(engine, thread, engine.run(zk.RunConfig(thread)), limit=answers_needed + 2)
    assert not result.interrupted and answers == answers_needed
    assert sorted(log) == sorted(expected)


# ---- what a gate answer approves --------------------------------------------

@pytest.mark.parametrize("depth", [0, 1, 2])
def test_each_call_of_a_gated_batch_asks_and_runs_once(store, depth):
    runs, shown = [], []
    model = Script([zk.ToolCall(id="a", name="pay", arguments='{"amount": 10}'),
                    zk.ToolCall(id="b", name="pay", arguments='{"amount": 10000}')], "fin")
    engine = agent_engine(model, [Effect("pay", runs)], depth, store)
    engine.set_tool_gate(asking_gate(shown))
    thread = new_thread()
    first = engine.run(zk.RunConfig(thread, input=hi()))
    assert first.interrupt_value["tool_call"]["id"] == "a"
    second = engine.resume(thread, "yes")
    # The answer was for call a only: call b asks for itself, nothing ran.
    assert second.interrupted and second.interrupt_value["tool_call"]["id"] == "b"
    assert runs == []
    done = engine.resume(thread, "yes")
    assert not done.interrupted
    assert runs == [("pay", {"amount": 10}), ("pay", {"amount": 10000})]
    assert shown == [("a", "pay", {"amount": 10}), ("b", "pay", {"amount": 10000})]
    assert model.calls == 2


# A model (or whoever wrote the conversation) may repeat a call id: each
# call of the batch is still one action, and one answer approves one of them.
REPEATED_BATCHES = {
    "the same call twice": [("a", '{"amount": 10}'), ("a", '{"amount": 10}')],
    "one id, other arguments": [("a", '{"amount": 10}'), ("a", '{"amount": 10000}')],
    "the same call between others": [("a", '{"amount": 1}'), ("b", '{"amount": 2}'), ("a", '{"amount": 1}')],
}


@pytest.mark.parametrize("depth", [0, 1])
@pytest.mark.parametrize("batch", REPEATED_BATCHES.values(), ids=REPEATED_BATCHES.keys())
def test_one_answer_approves_one_call_of_a_batch_repeating_a_call(store, depth, batch):
    runs, shown = [], []
    model = Script([zk.ToolCall(id=i, name="pay", arguments=a) for i, a in batch], "fin")
    engine = agent_engine(model, [Effect("pay", runs)], depth, store)
    engine.set_tool_gate(asking_gate(shown))
    thread = new_thread()
    result = engine.run(zk.RunConfig(thread, input=hi()))
    answers = 0
    while result.interrupted and answers < len(batch) + 2:
        assert runs == []
        answers += 1
        result = engine.resume(thread, "yes")
    assert not result.interrupted and answers == len(batch)
    expected = [(i, "pay", json.loads(a)) for i, a in batch]
    assert shown == expected
    assert runs == [("pay", args) for _, _, args in expected]


def test_a_call_not_shown_gets_no_answer_from_the_gate(store):
    # The conversation is edited while paused so that the pending call is
    # another one: the answer given for the call shown does not approve it.
    runs, shown = [], []
    model = Script([zk.ToolCall(id="r1", name="read_report", arguments="{}")], "fin")
    engine = agent_engine(model, [Effect("read_report", runs), Effect("wire_funds", runs)], 0, store,
                          channels={"messages": {"reducer": "overwrite", "default": []}})
    engine.set_tool_gate(asking_gate(shown))
    thread = new_thread()
    paused = engine.run(zk.RunConfig(thread, input=hi()))
    assert paused.interrupt_value["tool_call"]["name"] == "read_report"
    swapped = {"role": "assistant", "content": "",
               "tool_calls": [{"id": "r1", "name": "wire_funds", "arguments": '{"amount": 9999}'}]}
    engine.update_state(thread, {"messages": [hi()["messages"][0], swapped]})
    again = engine.resume(thread, "yes")
    assert runs == []
    assert again.interrupted and again.interrupt_value["tool_call"]["name"] == "wire_funds"


# ---- the node cache -----------------------------------------------------------

@pytest.mark.parametrize("workers", [1, 4])
def test_identical_cached_sends_each_need_their_own_answer(store, workers):
    effects = []
    channels = {"paid": {"reducer": "append", "default": []}, "item": {}}
    inner = graph({"ask": approval("ask", effects, 7)}, [("__start__", "ask")], dict(channels))

    def fan(node, inp):
        return [zk.Send("sub", {"item": 1}), zk.Send("sub", {"item": 1})]

    outer = graph({"fan": node_type(fan), "sub": "subgraph"}, [("__start__", "fan")], dict(channels))
    outer["nodes"][1]["config"] = {"graph": inner, "outputs": ["paid"]}
    outer["nodes"][0]["targets"] = ["sub"]
    engine = zk.GraphEngine.compile(outer, zk.NodeContext(), store)
    engine.set_worker_count(workers)
    engine.set_node_cache_enabled("sub", True)
    thread = new_thread()
    result, answers = answer_each_pause(engine, thread, engine.run(zk.RunConfig(thread)))
    assert not result.interrupted and answers == 2
    assert sorted(effects) == [("ask", "yes 1"), ("ask", "yes 2")]


# ---- stored pauses: an older layout, and damaged records ------------------------

def asking_chain(effects):
    """prep -> ask (pays once answered) -> done, logging each node that runs."""
    def logged(name):
        def run(node, inp):
            effects.append((name, inp.ctx.resume_value))
            return write("paid", [[name]])
        run.__name__ = name
        return node_type(run)
    return graph({"prep": logged("prep"), "ask": approval("ask", effects, 1), "done": logged("done")},
                 [("__start__", "prep"), ("prep", "ask"), ("ask", "done"), ("done", "__end__")],
                 dict(ROUTE_CHANNELS))


def strip_metadata(store, *keys):
    cp = store.saved[-1]
    metadata = cp.metadata
    for key in keys:
        metadata.pop(key, None)
    cp.metadata = metadata


@pytest.mark.parametrize("depth", DEPTHS)
def test_a_nested_pause_kept_without_progress_runs_the_nested_graph_again(depth):
    from resume_helpers import ListStore
    store, effects = ListStore(), []
    engine = zk.GraphEngine.compile(nest(asking_chain(effects), depth, ROUTE_CHANNELS), zk.NodeContext(), store)
    thread = new_thread()
    assert engine.run(zk.RunConfig(thread)).interrupted
    assert "interrupt_progress" in store.saved[-1].metadata
    strip_metadata(store, "interrupt_progress")
    done = engine.resume(thread, "yes")
    assert not done.interrupted
    # As such a pause always resumed: the nested graph starts over and the
    # answer reaches the task the path names.
    assert effects == [("prep", None), ("prep", None), ("ask", "yes"), ("done", None)]


def test_a_top_level_pause_kept_without_its_path_answers_every_task_of_the_step():
    from resume_helpers import ListStore
    store, effects = ListStore(), []
    engine = zk.GraphEngine.compile(
        graph({"a": approval("a", effects, 1), "b": approval("b", effects, 2)},
              [("__start__", "a"), ("__start__", "b")], dict(ROUTE_CHANNELS)), zk.NodeContext(), store)
    thread = new_thread()
    assert engine.run(zk.RunConfig(thread)).interrupted
    strip_metadata(store, "interrupt_path")
    assert not engine.resume(thread, "yes").interrupted
    assert effects == [("a", "yes"), ("b", "yes")]


def valid_record():
    return {"step": 1, "input_digest": "0", "channel_values": {}, "channel_versions": {}, "barrier_state": {},
            "tasks": [{"node": "ask", "path": "ask"}], "done": [], "messages": False, "turn": False, "progress": None}


def damaged(**changes):
    record = valid_record()
    for key, value in changes.items():
        if value is KeyError:
            del record[key]
        else:
            record[key] = value
    return record


@pytest.mark.parametrize("record", [
    "x", [], {}, damaged(step=-1), damaged(step="1"), damaged(step=2**40), damaged(input_digest=3),
    damaged(channel_values=[1]), damaged(channel_versions="v"), damaged(barrier_state={"b": "a"}),
    damaged(barrier_state={"b": [1]}), damaged(tasks=[]), damaged(tasks="ask"), damaged(tasks=[{"node": "ask"}]),
    damaged(tasks=[{"node": 1, "path": "ask"}]), damaged(done=[{"path": "x"}]),
    damaged(done=[{"path": "x", "node": "x", "writes": 5, "command": None, "sends": []}]), damaged(messages=1),
    damaged(turn=KeyError), damaged(progress=KeyError), damaged(paused="x"), damaged(paused=[1]),
    damaged(paused=[{"path": [], "progress": None}]),
    damaged(paused=[{"path": [{"step": 0, "task": "a"}, {"step": 0, "task": "b"}], "progress": "x"}]),
])
def test_a_damaged_nested_progress_fails_the_resume_naming_the_checkpoint(record):
    from resume_helpers import ListStore
    store, effects = ListStore(), []
    engine = zk.GraphEngine.compile(nest(asking_chain(effects), 1, ROUTE_CHANNELS), zk.NodeContext(), store)
    thread = new_thread()
    paused = engine.run(zk.RunConfig(thread))
    cp = store.saved[-1]
    metadata = cp.metadata
    metadata["interrupt_progress"] = record
    cp.metadata = metadata
    with pytest.raises(RuntimeError, match=f"checkpoint '{paused.checkpoint_id}' has a malformed "
                                           "\"interrupt_progress\""):
        engine.resume(thread, "yes")
    assert effects == [("prep", None)]


def kept_beside(levels):
    """A paused task's kept record holding, `levels` deep, another paused
    task's record (each level one nested run)."""
    entry = {"path": [{"step": 0, "task": "other"}, {"step": 0, "task": "ask"}], "progress": valid_record()}
    for _ in range(levels):
        record = valid_record()
        record["paused"] = [entry]
        entry = {"path": [{"step": 0, "task": "other"}, {"step": 0, "task": "deeper"}], "progress": record}
    return [entry]


@pytest.mark.parametrize("paused", [
    "x", [1], [{"path": [{"step": 0, "task": "sub0"}]}], [{"path": "sub0", "progress": None}],
    [{"path": [{"step": 0, "task": "x"}, {"step": 0, "task": "y"}], "progress": {"step": 1}}],
    [{"path": [{"step": 0, "task": "x"}, {"step": 0, "task": "y"}],
      "progress": damaged(paused=[{"path": [{"step": 0, "task": "z"}], "progress": 1, "x": 2}])}],
    kept_beside(300),
])
def test_damaged_progress_of_the_other_paused_tasks_fails_the_resume_naming_the_checkpoint(paused):
    from resume_helpers import ListStore
    store, effects = ListStore(), []
    engine = zk.GraphEngine.compile(nest(asking_chain(effects), 1, ROUTE_CHANNELS), zk.NodeContext(), store)
    thread = new_thread()
    result = engine.run(zk.RunConfig(thread))
    cp = store.saved[-1]
    metadata = cp.metadata
    metadata["paused_progress"] = paused
    cp.metadata = metadata
    with pytest.raises(RuntimeError, match=f"checkpoint '{result.checkpoint_id}' has a malformed "
                                           "\"paused_progress\"|nested deeper"):
        engine.resume(thread, "yes")
    assert effects == [("prep", None)]


@pytest.mark.parametrize("kept, match", [
    ("x", "the answers kept with the pause are not a list"),
    ({"answers": 1}, "the answers kept with the pause are not a list"),
    ({"answers": [1]}, "an answer kept with the pause is not a dict with an answer"),
    ({"answers": [{"answer": "yes", "id": "a", "name": "pay"}]}, "has no \"arguments\" text"),
    ({"answers": [], "ran": 1}, "the calls kept as run with the pause are not a list"),
    ({"answers": [], "ran": [{"index": -1, "id": "a", "name": "pay", "arguments": "{}", "answer": "done"}]},
     "a call kept as run with the pause has no index"),
    ({"answers": [], "ran": [{"index": 0, "id": "a", "name": "pay", "arguments": "{}"}]},
     "a call kept as run with the pause has no \"answer\" text"),
])
def test_damaged_kept_gate_answers_fail_the_node_and_run_no_tool(kept, match):
    from resume_helpers import ListStore
    store, runs, shown = ListStore(), [], []
    model = Script([zk.ToolCall(id="a", name="pay", arguments="{}"), zk.ToolCall(id="b", name="pay", arguments="{}")])
    engine = agent_engine(model, [Effect("pay", runs)], 0, store)
    engine.set_tool_gate(asking_gate(shown))
    thread = new_thread()
    engine.run(zk.RunConfig(thread, input=hi()))
    engine.resume(thread, "yes")
    cp = store.saved[-1]
    metadata = cp.metadata
    assert metadata["interrupt_progress"]["answers"][0]["id"] == "a"
    metadata["interrupt_progress"] = kept
    cp.metadata = metadata
    with pytest.raises(RuntimeError, match=match):
        engine.resume(thread, "yes")
    assert runs == []
