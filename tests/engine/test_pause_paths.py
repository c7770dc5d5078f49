"""Answers along the paths a run takes between pauses: a loop that asks at
each visit, Sends to one asking node with other inputs, a barrier and a
Command inside the graph that pauses, two pauses in sequence; at top level
and up to three levels of nesting. Each answer is counted once, by the visit
it was given to, and nothing finished before a pause runs again. Then what
a state edit, a fork and resume_from an old pause do to a pause."""
import json

import pytest

import zelmarik_engine as zk

from engine_helpers import graph, node_type, write
from resume_helpers import new_thread
from answer_helpers import nest

CHANNELS = {"log": {"reducer": "append", "default": []}, "n": {"default": 0}, "item": {}}
NOT_WAITING = "is not waiting at an interrupt"


def asker(name, effects, key=None):
    """Asks (showing `key` of the state) until answered; then logs the answer."""
    def run(node, inp):
        shown = inp.state.get(key) if key else None
        answer = inp.ctx.resume_value
        if answer is None:
            raise zk.NodeInterrupt("ok?", {"by": name, "shown": shown})
        effects.append((name, shown, answer))
        out = [zk.ChannelWrite("log", [name])]
        if key == "n":
            out.append(zk.ChannelWrite("n", shown + 1))
        return out
    return node_type(run)


def once(name, effects):
    def run(node, inp):
        effects.append((name,))
        return write("log", [name])
    return node_type(run)


zk.ConditionRegistry.register_condition("pause_paths_n_lt_3",
                                        lambda state: "again" if (state.get("n") or 0) < 3 else "done")


def a_loop(effects):
    g = graph({"ask": asker("ask", effects, "n"), "count": once("count", effects)},
              [("__start__", "ask"), ("ask", "count")], dict(CHANNELS))
    g["edges"].append({"from": "count", "condition": "pause_paths_n_lt_3",
                       "routes": {"again": "ask", "done": "__end__"}})
    return g, [("ask", 0, "yes 1"), ("count",), ("ask", 1, "yes 2"), ("count",), ("ask", 2, "yes 3"), ("count",)]


def sends_with_other_inputs(effects):
    def fan(node, inp):
        effects.append(("fan",))
        return [zk.Send("pay", {"item": 1}), zk.Send("pay", {"item": 2})]
    g = graph({"fan": node_type(fan), "pay": asker("pay", effects, "item")}, [("__start__", "fan")], dict(CHANNELS))
    g["nodes"][0]["targets"] = ["pay"]
    return g, [("fan",), ("pay", 1, "yes 1"), ("pay", 2, "yes 2")]


def a_barrier(effects):
    g = graph({"a": once("a", effects), "b": asker("b", effects), "join": once("join", effects)},
              [("__start__", "a"), ("__start__", "b"), {"type": "barrier", "from": ["a", "b"], "to": "join"},
               ("join", "__end__")], dict(CHANNELS))
    return g, [("a",), ("b", None, "yes 1"), ("join",)]


def a_command(effects):
    def route(node, inp):
        effects.append(("route",))
        return zk.Command("ask", [zk.ChannelWrite("log", ["route"])])
    g = graph({"route": node_type(route), "ask": asker("ask", effects), "after": once("after", effects)},
              [("__start__", "route"), ("ask", "after")], dict(CHANNELS))
    g["nodes"][0]["targets"] = ["ask"]
    return g, [("route",), ("ask", None, "yes 1"), ("after",)]


def two_in_sequence(effects):
    g = graph({"prep": once("prep", effects), "ask1": asker("ask1", effects), "mid": once("mid", effects),
               "ask2": asker("ask2", effects)},
              [("__start__", "prep"), ("prep", "ask1"), ("ask1", "mid"), ("mid", "ask2")], dict(CHANNELS))
    return g, [("prep",), ("ask1", None, "yes 1"), ("mid",), ("ask2", None, "yes 2")]


PATHS = {"a loop": a_loop, "sends with other inputs": sends_with_other_inputs, "a barrier": a_barrier,
         "a command": a_command, "two in sequence": two_in_sequence}


@pytest.mark.parametrize("store_kind", ["memory", "sqlite"])
@pytest.mark.parametrize("depth", [0, 1, 3])
@pytest.mark.parametrize("build", PATHS.values(), ids=PATHS.keys())
def test_each_answer_goes_to_the_visit_that_asked(build, depth, store_kind):
    effects = []
    definition, expected = build(effects)
    store = zk.InMemoryCheckpointStore() if store_kind == "memory" else zk.SqliteCheckpointStore(":memory:")
    engine = zk.GraphEngine.compile(nest(definition, depth, CHANNELS), zk.NodeContext(), store)
    thread = new_thread()
    result = engine.run(zk.RunConfig(thread))
    answers = 0
    asks = sum(1 for e in expected if len(e) == 3)
    while result.interrupted and answers <= asks:
        answers += 1
        result = engine.resume(thread, f"yes {answers}")
    assert not result.interrupted and answers == asks
    assert sorted(effects, key=json.dumps) == sorted(expected, key=json.dumps)
    with pytest.raises(RuntimeError, match=NOT_WAITING):
        engine.resume(thread, "once more")


# ---- a pause and the state calls ------------------------------------------------

def paying():
    paid = []

    def ask(node, inp):
        if inp.ctx.resume_value is None:
            raise zk.NodeInterrupt("pay?", inp.state.get("item"))
        return write("item", inp.state.get("item"))

    def pay(node, inp):
        paid.append(inp.state.get("item"))
        return write("log", ["paid"])

    g = graph({"ask": node_type(ask), "pay": node_type(pay)}, [("__start__", "ask"), ("ask", "pay")],
              dict(CHANNELS))
    return g, paid


@pytest.mark.parametrize("depth", [0, 2])
def test_an_edit_while_paused_is_answered_once(depth):
    definition, paid = paying()
    engine = zk.GraphEngine.compile(nest(definition, depth, CHANNELS), zk.NodeContext(), zk.InMemoryCheckpointStore())
    thread = new_thread()
    assert engine.run(zk.RunConfig(thread, input={"item": 5})).interrupted
    # Edits that leave the nested graph's input as it paused with.
    engine.update_state(thread, {"item": 5})
    engine.update_state(thread, {"item": 5}, as_node="ask" if depth == 0 else "sub1")
    assert not engine.resume(thread, "yes").interrupted
    with pytest.raises(RuntimeError, match=NOT_WAITING):
        engine.resume(thread, "yes")
    assert paid == [5]


@pytest.mark.parametrize("depth", [0, 2])
def test_a_nested_pause_whose_input_was_edited_asks_again_showing_the_new_input(depth):
    # Nested: the record of the paused run is dropped and the run asks again
    # showing the edit. At top level the paused task itself gets the answer
    # and reads the edited state (the edit was the caller's own).
    definition, paid = paying()
    engine = zk.GraphEngine.compile(nest(definition, depth, CHANNELS), zk.NodeContext(), zk.InMemoryCheckpointStore())
    thread = new_thread()
    engine.run(zk.RunConfig(thread, input={"item": 5}))
    engine.update_state(thread, {"item": 5000})
    result = engine.resume(thread, "yes")
    if depth:
        assert result.interrupted and result.interrupt_value["value"] == 5000 and paid == []
        result = engine.resume(thread, "yes")
    assert not result.interrupted and paid == [5000]


def test_fork_and_resume_from_an_old_pause_are_new_branches_each_answered_once():
    definition, paid = paying()
    store = zk.InMemoryCheckpointStore()
    engine = zk.GraphEngine.compile(nest(definition, 1, CHANNELS), zk.NodeContext(), store)
    thread, copy = new_thread(), new_thread()
    pause = engine.run(zk.RunConfig(thread, input={"item": 1})).checkpoint_id
    engine.fork(thread, copy, pause)
    engine.resume(thread, "yes")
    # The copy is a pause of its own: answered once, like the original.
    engine.resume(copy, "yes")
    with pytest.raises(RuntimeError, match=NOT_WAITING):
        engine.resume(copy, "yes")
    # resume_from the answered pause: a deliberate new branch.
    engine.resume_from(zk.RunConfig(thread), pause, "yes")
    assert paid == [1, 1, 1]
    with pytest.raises(RuntimeError, match=NOT_WAITING):
        engine.resume(thread, "yes")


# ---- the kept record over many pauses, and resumes of a nested pause at once --

def test_the_kept_record_of_a_nested_run_asking_in_a_loop_does_not_grow():
    def ask(node, inp):
        if inp.ctx.resume_value is None:
            raise zk.NodeInterrupt("again?", inp.state.get("n"))
        return write("n", inp.state.get("n") + 1)

    zk.ConditionRegistry.register_condition("pause_paths_n_lt_20",
                                            lambda state: "again" if (state.get("n") or 0) < 20 else "done")
    inner = graph({"ask": node_type(ask)}, [("__start__", "ask")], {"n": {"default": 0}})
    inner["edges"].append({"from": "ask", "condition": "pause_paths_n_lt_20",
                           "routes": {"again": "ask", "done": "__end__"}})
    store = zk.InMemoryCheckpointStore()
    engine = zk.GraphEngine.compile(nest(inner, 2, {"n": {"default": 0}}), zk.NodeContext(), store)
    thread = new_thread()
    result = engine.run(zk.RunConfig(thread))
    sizes = []
    while result.interrupted:
        sizes.append(len(json.dumps(store.load_latest(thread).metadata["interrupt_progress"])))
        result = engine.resume(thread, "yes")
    assert len(sizes) == 20 and result.output["n"] == 20
    assert max(sizes) - min(sizes) <= 8  # the step number's digits
