"""A failing node raises its own exception with node_name and attempts."""

import traceback

import pytest

import zelmarik_engine as zk
from engine_helpers import chain, graph, node_type, run, write

raised = []


def _boom(node, input):
    exc = ValueError("boom")
    raised.append(exc)
    raise exc


def test_node_exception_is_the_very_object_with_node_and_attempts():
    raised.clear()
    with pytest.raises(ValueError) as err:
        run(chain(node_type(lambda n, i: write("x", 1)), node_type(_boom)))
    assert err.value is raised[-1]
    assert str(err.value) == "boom"
    assert err.value.node_name == "n1"
    assert err.value.attempts == 1
    frames = [f.name for f in traceback.extract_tb(err.value.__traceback__)]
    assert "_boom" in frames


class _Locked(Exception):
    def __setattr__(self, name, value):
        raise AttributeError("locked")


class _HasNodeName(Exception):
    node_name = "mine"


class _HasBoth(Exception):
    node_name = "mine"
    _zelmarik_node_name = "also mine"


def _raiser(cls):
    def fail(node, input):
        raise cls("x")
    return node_type(fail)


def test_attributes_bypass_setattr():
    with pytest.raises(_Locked) as err:
        run(chain(_raiser(_Locked)))
    assert err.value.node_name == "n0" and err.value.attempts == 1


def test_taken_names_use_the_fallback_and_never_overwrite():
    with pytest.raises(_HasNodeName) as err:
        run(chain(_raiser(_HasNodeName)))
    assert err.value.node_name == "mine"
    assert err.value._zelmarik_node_name == "n0"
    assert err.value.attempts == 1
    with pytest.raises(_HasBoth) as err:
        run(chain(_raiser(_HasBoth)))
    assert (err.value.node_name, err.value._zelmarik_node_name) == ("mine", "also mine")


def test_retries_count_attempts():
    calls = []

    def flaky(node, input):
        calls.append(1)
        if len(calls) < 3:
            raise KeyError("again")
        return write("done", len(calls))

    defn = chain(node_type(flaky))
    defn["nodes"][0]["retry_policy"] = {"max_retries": 2, "initial_delay_ms": 0}
    assert run(defn).output == {"done": 3}

    calls.clear()
    always = chain(_raiser(KeyError))
    always["retry_policy"] = {"max_retries": 2, "initial_delay_ms": 1}
    with pytest.raises(KeyError) as err:
        run(always)
    assert err.value.attempts == 3


def test_runtime_retry_policies_apply_per_node():
    calls = {"a": 0, "b": 0}

    def count(name):
        def fail(node, input):
            calls[name] += 1
            raise RuntimeError(name)
        return node_type(fail)

    engine = zk.GraphEngine.compile(graph({"a": count("a")}, [("__start__", "a")]), zk.NodeContext())
    policy = zk.RetryPolicy()
    policy.max_retries = 1
    policy.initial_delay_ms = 0
    engine.set_node_retry_policy("a", policy)
    with pytest.raises(RuntimeError) as err:
        engine.run(zk.RunConfig())
    assert err.value.attempts == 2 and calls["a"] == 2


def test_interrupts_are_not_retried():
    calls = []

    def stop(node, input):
        calls.append(1)
        raise zk.NodeInterrupt("no")

    defn = chain(node_type(stop))
    defn["retry_policy"] = {"max_retries": 3, "initial_delay_ms": 0}
    assert run(defn).interrupted and calls == [1]


def test_subgraph_node_error_carries_both_names():
    inner = graph({"deep": _raiser(LookupError)}, [("__start__", "deep")], name="inner")
    outer = {"schema_version": 1, "nodes": [{"name": "wrap", "type": "subgraph", "config": {"graph": inner}}],
             "edges": [{"from": "__start__", "to": "wrap"}]}
    with pytest.raises(LookupError) as err:
        run(outer)
    assert err.value.node_name == "deep"
    assert err.value._zelmarik_node_name == "wrap"
    assert err.value.attempts == 1


def test_engine_errors_that_are_not_python_exceptions():
    def bad_write(node, input):
        return zk.ChannelWrite("", 1)

    with pytest.raises(RuntimeError, match="wrote to a channel with an empty name"):
        run(chain(node_type(bad_write)))
    with pytest.raises(RuntimeError, match=r"unknown mode 7"):
        run(chain(node_type(lambda n, i: zk.ChannelWrite("a", 1, zk.ChannelWrite.Mode(7)))))
