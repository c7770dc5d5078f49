"""Python reducers and conditions: the registries, the module dictionaries
and the calls the engine makes into them."""

import itertools
import threading

import pytest

import zelmarik_engine as zk
from engine_helpers import compile_graph, graph, in_threads, node_type, run, write

_names = itertools.count()


def fresh(prefix):
    """A registry name no other test uses (the registries live for the process)."""
    return f"{prefix}_{next(_names)}"


def fan_out_graph(reducer, values, channel_default=0):
    """A fan node sends one task per value; each task writes its value to
    'total', which merges with reducer."""
    def fan(node, input):
        return [zk.Send("work", {"v": v}) for v in values]

    def work(node, input):
        return write("total", input.state.get("v"))

    return graph({"fan": node_type(fan), "work": node_type(work)}, [("__start__", "fan")],
                 {"total": {"reducer": reducer, "default": channel_default}})


# ---- reducers --------------------------------------------------------------------

@pytest.mark.parametrize("workers", [1, 4])
def test_sum_reducer_accumulates_across_fan_out_writes(workers):
    name = fresh("sum")
    calls = []

    def sum_reducer(current, incoming):
        calls.append((current, incoming))
        return (current or 0) + incoming

    assert zk.ReducerRegistry.register_reducer(name, sum_reducer) is None
    assert zk._zelmarik._python_reducers[name] is sum_reducer
    engine = compile_graph(fan_out_graph(name, [1, 2, 3, 4]))
    engine.set_worker_count(workers)
    assert engine.run(zk.RunConfig()).output["total"] == 10
    assert len(calls) == 4 and calls[0][0] == 0
    # Input written by the caller goes through the reducer as well.
    assert engine.run(zk.RunConfig(input={"total": 100})).output["total"] == 110


@pytest.mark.parametrize("value", [{"a": [1, {"b": None}]}, [1, "x"], "text", 2.5, 7, True, None])
def test_reducer_receives_plain_python_values(value):
    name = fresh("seen")
    seen = []

    def keep(current, incoming):
        seen.append((current, incoming))
        return incoming

    zk.ReducerRegistry.register_reducer(name, keep)
    defn = graph({"a": node_type(lambda n, i: write("c", value))}, [("__start__", "a")],
                 {"c": {"reducer": name, "default": {"start": 1}}})
    assert run(defn).output["c"] == value
    assert seen == [({"start": 1}, value)]
    assert type(seen[0][1]) is type(value)


def test_reducer_result_goes_through_the_value_conversion():
    name = fresh("tuple")
    zk.ReducerRegistry.register_reducer(name, lambda current, incoming: (current, incoming))
    defn = graph({"a": node_type(lambda n, i: write("c", 2))}, [("__start__", "a")],
                 {"c": {"reducer": name, "default": 1}})
    assert run(defn).output["c"] == [1, 2]


def test_registering_again_replaces_and_dict_edits_take_effect_at_once():
    name = fresh("swap")
    zk.ReducerRegistry.register_reducer(name, lambda c, i: "first")
    zk.ReducerRegistry.register_reducer(name, lambda c, i: "second")
    engine = compile_graph(graph({"a": node_type(lambda n, i: write("c", 0))}, [("__start__", "a")],
                                 {"c": {"reducer": name}}))
    assert engine.run(zk.RunConfig()).output["c"] == "second"
    zk._zelmarik._python_reducers[name] = lambda c, i: "edited"
    assert engine.run(zk.RunConfig()).output["c"] == "edited"


def test_replacing_a_built_in_reducer_reaches_the_next_run_of_a_compiled_graph(run_py):
    # In a child: the replacement lasts for the process.
    code = """
import zelmarik_engine as zk

class Write(zk.GraphNode):
    def run(self, input):
        return zk.ChannelWrite("c", 1)

zk.NodeFactory.register_type("w", lambda name, config, ctx: Write(name))
engine = zk.GraphEngine.compile({"schema_version": 1, "name": "g", "nodes": [{"name": "a", "type": "w"}],
                                 "edges": [{"from": "__start__", "to": "a"}],
                                 "channels": {"c": {"reducer": "append"}}}, zk.NodeContext())
print(engine.run(zk.RunConfig()).output["c"], engine.run(zk.RunConfig()).output["c"])
zk.ReducerRegistry.register_reducer("append", lambda current, incoming: "replaced")
print(engine.run(zk.RunConfig()).output["c"])
"""
    out = run_py(code, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == ["[1] [1]", "replaced"]


def test_missing_python_entry_fails_each_merge_with_the_registry_message():
    name = fresh("gone")
    zk.ReducerRegistry.register_reducer(name, lambda c, i: i)
    engine = compile_graph(graph({"a": node_type(lambda n, i: write("c", 1))}, [("__start__", "a")],
                                 {"c": {"reducer": name}}))
    del zk._zelmarik._python_reducers[name]
    message = (f"zelmarik: reducer '{name}' is registered with the C++ ReducerRegistry but missing from the "
               "Python reducer registry \u2014 did you call register_reducer from a different interpreter?")
    for _ in range(2):
        with pytest.raises(RuntimeError) as err:
            engine.run(zk.RunConfig())
        assert str(err.value) == message


def test_a_non_callable_entry_and_a_raising_reducer():
    name = fresh("odd")
    zk.ReducerRegistry.register_reducer(name, lambda c, i: i)
    engine = compile_graph(graph({"a": node_type(lambda n, i: write("c", 1))}, [("__start__", "a")],
                                 {"c": {"reducer": name}}))
    zk._zelmarik._python_reducers[name] = 42
    with pytest.raises(TypeError, match="Object of type 'int' is not an instance of 'function'"):
        engine.run(zk.RunConfig())

    boom = ValueError("reducer failed")

    def fail(current, incoming):
        raise boom

    zk._zelmarik._python_reducers[name] = fail
    with pytest.raises(ValueError) as err:
        engine.run(zk.RunConfig())
    assert err.value is boom


@pytest.mark.parametrize("registry, method, dict_name", [
    (zk.ReducerRegistry, "register_reducer", "_python_reducers"),
    (zk.ConditionRegistry, "register_condition", "_python_conditions"),
])
def test_register_argument_errors_register_nothing(registry, method, dict_name):
    entries = getattr(zk._zelmarik, dict_name)
    name = fresh("bad")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(registry, method)(name, "not callable")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(registry, method)(None, lambda *a: None)
    with pytest.raises(ValueError, match="^name must be UTF-8 text; got bytes that are not UTF-8"):
        getattr(registry, method)(b"\xff\xfe", lambda *a: None)
    assert name not in entries
    # bytes that are valid UTF-8 name the same entry as the str
    fn = lambda *a: None  # noqa: E731
    getattr(registry, method)(name.encode(), fn)
    assert entries[name] is fn


@pytest.mark.parametrize("registry, method, internal", [
    (zk.ReducerRegistry, "register_reducer", "_register_python_reducer_internal"),
    (zk.ConditionRegistry, "register_condition", "_register_python_condition_internal"),
])
def test_register_calls_the_internal_function_found_on_the_module(monkeypatch, registry, method, internal):
    called = []
    monkeypatch.setattr(zk._zelmarik, internal, lambda name: called.append(name) or "ignored")
    name = fresh("wired")
    assert getattr(registry, method)(name, lambda *a: None) is None
    assert called == [name]


def test_module_dictionaries_and_internal_functions():
    m = zk._zelmarik
    assert type(m._python_reducers) is dict and type(m._python_conditions) is dict
    for fn, registry in ((m._register_python_reducer_internal, "ReducerRegistry"),
                         (m._register_python_condition_internal, "ConditionRegistry")):
        first, blank, text = fn.__doc__.split("\n", 2)
        assert first.endswith("(name: str) -> None") and blank == ""
        assert text.startswith("Internal:") and f"{registry}.register_" in text


def test_registries_are_singletons_without_constructors():
    assert zk.ReducerRegistry.instance() is zk.ReducerRegistry.instance()
    assert zk.ConditionRegistry.instance() is zk.ConditionRegistry.instance()
    assert isinstance(zk.ConditionRegistry.instance(), zk.ConditionRegistry)
    for cls in (zk.ReducerRegistry, zk.ConditionRegistry):
        with pytest.raises(TypeError, match="No constructor defined!$"):
            cls()
    assert '"overwrite", "append"' in zk.ReducerRegistry.__doc__
    assert "zk.ReducerRegistry.register_reducer(\"sum\", sum_reducer)" in zk.ReducerRegistry.register_reducer.__doc__


# ---- conditions ------------------------------------------------------------------

def routed(condition_name):
    log = node_type(lambda n, i: write("log", [n.get_name()]))
    return compile_graph(graph(
        {"start": log, "long": log, "short": log},
        [("__start__", "start"),
         {"from": "start", "condition": condition_name, "routes": {"long": "long", "short": "short"}}],
        {"log": {"reducer": "append", "default": []}}))


@pytest.mark.parametrize("answer", ["long", b"long", bytearray(b"long")])
def test_condition_answers_as_str_or_bytes(answer):
    name = fresh("is_long")
    zk.ConditionRegistry.register_condition(name, lambda state: answer)
    assert routed(name).run(zk.RunConfig()).output["log"] == ["start", "long"]


@pytest.mark.parametrize("answer, kind", [(None, "NoneType"), (3, "int"), (["long"], "list")])
def test_condition_answer_that_is_not_text_fails_naming_the_condition_and_edge(answer, kind):
    name = fresh("cast")
    zk.ConditionRegistry.register_condition(name, lambda state: answer)
    with pytest.raises(RuntimeError) as caught:
        routed(name).run(zk.RunConfig())
    # The binding library's cast error, with the condition and its edge named in a note.
    assert str(caught.value).startswith(f"Unable to cast Python instance of type <class '{kind}'>")
    assert caught.value.__notes__ == [
        f"zelmarik: condition '{name}' on the edge from 'start' ($.edges[1]) returned {kind}; "
        "a condition must return a str naming one of its routes ('long', 'short')"]


def test_condition_reads_the_state_and_replacement_takes_effect():
    name = fresh("by_count")

    def by_count(state):
        return "long" if len(state.get("log")) > 0 else "short"

    zk.ConditionRegistry.register_condition(name, lambda state: "short")
    engine = routed(name)
    assert engine.run(zk.RunConfig()).output["log"] == ["start", "short"]
    zk.ConditionRegistry.register_condition(name, by_count)
    assert engine.run(zk.RunConfig()).output["log"] == ["start", "long"]


def test_missing_condition_entry_and_raising_condition():
    name = fresh("gone_cond")
    zk.ConditionRegistry.register_condition(name, lambda state: "long")
    engine = routed(name)
    del zk._zelmarik._python_conditions[name]
    with pytest.raises(RuntimeError) as err:
        engine.run(zk.RunConfig())
    assert str(err.value) == (
        f"zelmarik: condition '{name}' is registered with the C++ ConditionRegistry but missing from the Python "
        "condition registry \u2014 did you call register_condition from a different interpreter?")

    class Refused(Exception):
        pass

    def refuse(state):
        raise Refused("no route")

    zk._zelmarik._python_conditions[name] = refuse
    with pytest.raises(Refused, match="no route"):
        engine.run(zk.RunConfig())


@pytest.mark.asan
def test_condition_state_is_unusable_after_the_call():
    name = fresh("stash")
    kept = []

    def stash(state):
        kept.append(state)
        assert state.get("log") == ["start"]
        return "short"

    zk.ConditionRegistry.register_condition(name, stash)
    engine = routed(name)
    engine.set_worker_count(2)
    for _ in range(3):
        engine.run(zk.RunConfig())
    assert len(kept) == 3
    for state in kept:
        with pytest.raises(ReferenceError):
            state.get("log")
        with pytest.raises(ReferenceError):
            state.get_messages()


@pytest.mark.asan
def test_python_reducers_and_conditions_from_many_threads():
    """Runs on several Python threads share one engine; each merge and route
    takes the interpreter lock for its own call only."""
    reducer, condition = fresh("sum_mt"), fresh("route_mt")
    zk.ReducerRegistry.register_reducer(reducer, lambda c, i: (c or 0) + i)
    zk.ConditionRegistry.register_condition(condition, lambda state: "end" if state.get("total") >= 10 else "more")

    def fan(node, input):
        return [zk.Send("work", {"v": v}) for v in (1, 2, 3, 4)]

    engine = compile_graph(graph(
        {"fan": node_type(fan), "work": node_type(lambda n, i: write("total", i.state.get("v")))},
        [("__start__", "fan"), {"from": "work", "condition": condition, "routes": {"end": "__end__", "more": "fan"}}],
        {"total": {"reducer": reducer, "default": 0}}))
    engine.set_worker_count(4)

    def runs():
        for _ in range(30):
            assert engine.run(zk.RunConfig()).output["total"] == 10

    assert in_threads(runs, 4) == []
