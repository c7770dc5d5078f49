"""Compiling definitions and running them synchronously."""

import pytest

import zelmarik_engine as zk
from engine_helpers import chain, compile_graph, graph, node_type, run, write


def _incrementer(node, input):
    return [write("count", (input.state.get("count") or 0) + 1), write("log", [node.get_name()])]


INC = node_type(_incrementer)
CHANNELS = {"count": {"default": 0}, "log": {"reducer": "append", "default": []}}


def test_chain_runs_and_reports():
    engine = compile_graph(chain(INC, INC, INC, channels=CHANNELS))
    result = engine.run(zk.RunConfig(input={"count": 10}))
    assert result.output == {"count": 13, "log": ["n0", "n1", "n2"]}
    assert result.execution_trace == ["n0", "n1", "n2"]
    assert not result.interrupted and not result.max_steps_exhausted
    assert result.interrupt_node == "" and result.interrupt_value is None
    assert (result.usage.prompt_tokens, result.usage.completion_tokens, result.usage.total_tokens) == (0, 0, 0)
    assert engine.name == "g"


def test_runs_are_independent_and_input_goes_through_reducers():
    engine = compile_graph(chain(INC, channels=CHANNELS))
    first = engine.run(zk.RunConfig(input={"log": ["in"]}))
    second = engine.run(zk.RunConfig(input={"log": "x"}))
    assert first.output == {"count": 1, "log": ["in", "n0"]}
    assert second.output == {"count": 1, "log": ["x", "n0"]}


@pytest.mark.parametrize("n", [1, 16, 17, 40])
def test_states_of_many_channels_and_defaults_shared_by_runs(n):
    # Around the size where a state starts to index its channels; the
    # defaults are the same values in every run and never grow.
    channels = {f"c{i}": {"reducer": "append", "default": [i]} for i in range(n)}
    seen = []

    def touch_all(node, input):
        seen.append([input.state.get(f"c{i}") for i in range(n)] + [input.state.get("extra")])
        return [write(f"c{i}", "x") for i in range(n)] + [write("extra", n)]

    engine = compile_graph(chain(node_type(touch_all), node_type(touch_all), channels=channels))
    for _ in range(2):
        result = engine.run(zk.RunConfig())
        assert result.output == {**{f"c{i}": [i, "x", "x"] for i in range(n)}, "extra": n}
    assert seen == [[[i] for i in range(n)] + [None], [[i, "x"] for i in range(n)] + [n]] * 2


def test_undeclared_channels_come_into_being():
    def writer(node, input):
        return [write("fresh", {"a": 1}), write("messages", [{"role": "user", "content": "hi"}])]

    result = run(chain(node_type(writer)), {"messages": [{"role": "user", "content": "0"}]})
    assert result.output["fresh"] == {"a": 1}
    assert [m["content"] for m in result.output["messages"]] == ["0", "hi"]


def test_overwrite_mode_replaces_an_appending_channel():
    def shrink(node, input):
        return write("log", ["only"], zk.ChannelWrite.OVERWRITE)

    result = run(chain(INC, node_type(shrink), channels=CHANNELS))
    assert result.output["log"] == ["only"]


def test_compile_keeps_context_and_store_attributes():
    ctx = zk.NodeContext()
    engine = zk.GraphEngine.compile(chain(INC), ctx)
    assert engine._pycontext is ctx
    assert engine._pycheckpointstore is None
    engine.anything = 1  # engines accept attributes


@pytest.mark.parametrize(
    "definition, text",
    [
        ([], "graph definition must be an object"),
        ({"schema_version": 1, "edges": []}, 'has no "nodes"'),
        ({"schema_version": 2, "nodes": [], "edges": []}, "$.schema_version must be 1, got 2"),
        ({"schema_version": 1, "nodes": [{"name": "a"}], "edges": []}, '$.nodes[0] has no "type"'),
        ({"schema_version": 1, "nodes": [{"name": "a", "type": "no_such_type"}], "edges": []},
         "node 'a' has type 'no_such_type'"),
        ({"schema_version": 1, "nodes": [{"name": "a", "type": INC}, {"name": "a", "type": INC}], "edges": []},
         '$.nodes[1].name "a" is used by another node'),
        ({"schema_version": 1, "nodes": [{"name": "__end__", "type": INC}], "edges": []}, '"__end__" is reserved'),
        ({"schema_version": 1, "nodes": [], "edges": [], "bogus": 1}, "$.bogus is not a known field"),
        ({"schema_version": 1, "nodes": [{"name": "a", "type": INC}], "edges": [{"from": "__start__", "to": "b"}]},
         "error E3 $.edges[0].to: edge endpoint 'b' names no node"),
        ({"schema_version": 1, "nodes": [{"name": "a", "type": INC}], "edges": []}, "E4"),
        ({"schema_version": 1, "channels": {"c": {"reducer": "nope"}}, "nodes": [{"name": "a", "type": INC}],
          "edges": [{"from": "__start__", "to": "a"}]}, "uses reducer 'nope', which is not registered"),
        (graph({"a": INC}, [("__start__", "a"), {"from": "a", "condition": "nope", "routes": {}}]),
         "uses condition 'nope', which is not registered"),
        ({"schema_version": 1, "channels": {"_zelmarik": {}}, "nodes": [], "edges": []}, "reserved name"),
    ],
)
def test_bad_definitions_raise_runtime_error_naming_the_problem(definition, text):
    with pytest.raises(RuntimeError) as err:
        compile_graph(definition)
    assert text in str(err.value)


def test_compile_argument_errors():
    with pytest.raises(TypeError):
        zk.GraphEngine.compile(chain(INC), None)
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'str'>"):
        zk.GraphEngine.compile(chain(INC), "ctx")
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'int'>"):
        zk.GraphEngine.compile(chain(INC), zk.NodeContext(), 1)
    with pytest.raises(TypeError, match="No constructor defined!$"):
        zk.GraphEngine()


def test_run_argument_errors():
    engine = compile_graph(chain(INC, channels=CHANNELS))
    with pytest.raises(TypeError):
        engine.run(None)
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'int'>"):
        engine.run(zk.RunConfig(), 5)
    with pytest.raises(ValueError, match="max_steps must be at least 1, got 0"):
        engine.run(zk.RunConfig(max_steps=0))
    with pytest.raises(ValueError, match="input must be a dict of channel values, got array"):
        engine.run(zk.RunConfig(input=[1, 2]))
    assert engine.run(zk.RunConfig(input=None)).output["count"] == 1


def test_run_with_metadata_reaches_the_run_context():
    seen = {}

    def look(node, input):
        ctx = input.ctx
        seen.update(run_id=ctx.run_id, trace_id=ctx.trace_id, thread_id=ctx.thread_id, step=ctx.step,
                    has_deadline=ctx.has_deadline, stream_mode=ctx.stream_mode, resume=ctx.resume_value,
                    budget=ctx.model_token_budget)

    engine = compile_graph(chain(node_type(look)))
    cfg = zk.RunConfig(thread_id="t1")
    cfg.model_token_budget = 99
    md = zk.RunMetadata(timeout_ms=60_000, trace_id="tr", run_id="r1")
    engine.run(cfg, md)
    assert seen == {"run_id": "r1", "trace_id": "tr", "thread_id": "t1", "step": 0, "has_deadline": True,
                    "stream_mode": 255, "resume": None, "budget": 99}


def test_cancelled_token_stops_the_run_before_a_step():
    calls = []
    engine = compile_graph(chain(node_type(lambda n, i: calls.append(1))))
    cfg = zk.RunConfig()
    cfg.cancel_token = zk.CancelToken()
    cfg.cancel_token.cancel()
    with pytest.raises(RuntimeError, match="zelmarik: run cancelled"):
        engine.run(cfg)
    md = zk.RunMetadata(timeout_ms=0)
    with pytest.raises(RuntimeError, match="zelmarik: run deadline exceeded"):
        engine.run(zk.RunConfig(), md)
    assert calls == []


def test_a_node_can_cancel_its_own_run():
    def cancel(node, input):
        input.ctx.cancel_token.cancel()
        return write("x", 1)

    engine = compile_graph(chain(node_type(cancel), INC))
    cfg = zk.RunConfig()
    token = zk.CancelToken()
    cfg.cancel_token = token
    with pytest.raises(RuntimeError, match="run cancelled"):
        engine.run(cfg)
    assert token.is_cancelled()
