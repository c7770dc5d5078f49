"""Conditional edges, sends, commands, barriers and the step limit."""

import pytest

import zelmarik_engine as zk
from engine_helpers import compile_graph, graph, node_type, run, write

TRACE = {"log": {"reducer": "append", "default": []}}


def _logger(node, input):
    return write("log", [node.get_name()])


LOG = node_type(_logger)


def test_route_channel_condition():
    def decide(node, input):
        return write("route", "big" if input.state.get("n") > 10 else "small")

    defn = graph(
        {"decide": node_type(decide), "big": LOG, "small": LOG},
        [("__start__", "decide"),
         {"from": "decide", "condition": "route_channel", "routes": {"big": "big", "small": "small"}},
         ("big", "__end__"), ("small", "__end__")],
        TRACE)
    engine = compile_graph(defn)
    assert engine.run(zk.RunConfig(input={"n": 50})).output["log"] == ["big"]
    assert engine.run(zk.RunConfig(input={"n": 1})).output["log"] == ["small"]


def test_python_condition_routes_and_unknown_keys_fail():
    answers = []

    def pick(state):
        answers.append(state.get("choice"))
        return state.get("choice")

    zk.ConditionRegistry.register_condition("pick_from_state", pick)
    defn = graph({"start": LOG, "x": LOG, "y": LOG},
                 [("__start__", "start"),
                  {"from": "start", "condition": "pick_from_state", "routes": {"go_x": "x", "go_y": "y"}}],
                 TRACE)
    engine = compile_graph(defn)
    assert engine.run(zk.RunConfig(input={"choice": "go_y"})).output["log"] == ["start", "y"]
    with pytest.raises(RuntimeError, match=r"returned 'nowhere', which is not one of its routes \('go_x', 'go_y'\)"):
        engine.run(zk.RunConfig(input={"choice": "nowhere"}))
    assert answers == ["go_y", "nowhere"]


def test_conditional_edge_without_routes_names_the_node():
    zk.ConditionRegistry.register_condition("to_z", lambda state: "z")
    defn = graph({"a": LOG, "z": LOG}, [("__start__", "a"), {"from": "a", "condition": "to_z"}], TRACE)
    assert run(defn).output["log"] == ["a", "z"]


def test_sends_fan_out_with_their_own_input():
    def fan(node, input):
        return [zk.Send("work", {"item": i}) for i in range(4)]

    def work(node, input):
        return write("results", [input.state.get("item") * 10])

    defn = graph({"fan": node_type(fan), "work": node_type(work)}, [("__start__", "fan")],
                 {"results": {"reducer": "append", "default": []}})
    result = run(defn)
    assert result.output["results"] == [0, 10, 20, 30]
    assert result.execution_trace == ["fan", "work", "work", "work", "work"]


def test_send_with_a_non_object_input_and_to_unknown_nodes():
    seen = []
    defn = graph({"fan": node_type(lambda n, i: zk.Send("w", 5)),
                  "w": node_type(lambda n, i: seen.append(i.state.get("input")))},
                 [("__start__", "fan")])
    run(defn)
    assert seen == [5]
    bad = graph({"fan": node_type(lambda n, i: zk.Send("ghost"))}, [("__start__", "fan")])
    with pytest.raises(RuntimeError, match="returned a Send to 'ghost', but the graph has no node"):
        run(bad)


def test_command_overrides_edges():
    defn = graph({"a": node_type(lambda n, i: zk.Command("c", [zk.ChannelWrite("log", ["a"])])), "b": LOG, "c": LOG},
                 [("__start__", "a"), ("a", "b")], TRACE)
    assert run(defn).output["log"] == ["a", "c"]
    ghost = graph({"a": node_type(lambda n, i: zk.Command("ghost"))}, [("__start__", "a")])
    with pytest.raises(RuntimeError, match="the Command from 'a' leads to 'ghost'"):
        run(ghost)


def test_barrier_waits_for_every_source():
    defn = graph(
        {"a": LOG, "b1": LOG, "b2": LOG, "join": LOG},
        [("__start__", "a"), ("__start__", "b1"), ("b1", "b2"),
         {"type": "barrier", "from": ["a", "b2"], "to": "join"}, ("join", "__end__")],
        TRACE)
    result = run(defn)
    assert result.execution_trace == ["a", "b1", "b2", "join"]
    assert result.output["log"] == ["a", "b1", "b2", "join"]


def test_edge_targets_are_deduplicated_per_step():
    defn = graph({"a": LOG, "b": LOG, "c": LOG}, [("__start__", "a"), ("__start__", "b"), ("a", "c"), ("b", "c")],
                 TRACE)
    assert run(defn).execution_trace == ["a", "b", "c"]


def test_max_steps_stops_a_self_loop():
    defn = graph({"loop": LOG}, [("__start__", "loop"), ("loop", "loop")], TRACE)
    result = run(defn, max_steps=5)
    assert result.max_steps_exhausted
    assert result.output["_zelmarik"] == {"max_steps_exhausted": True, "pending": ["loop"]}
    assert result.output["log"] == ["loop"] * 5
    assert result.execution_trace == ["loop"] * 5


def test_max_steps_not_flagged_when_the_run_ends_in_time():
    defn = graph({"a": LOG}, [("__start__", "a")], TRACE)
    result = run(defn, max_steps=1)
    assert not result.max_steps_exhausted and "_zelmarik" not in result.output
