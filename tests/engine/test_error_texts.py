"""Errors for a new user's first mistakes say what went wrong and where: the
texts the engine fixes stay as they are, and notes (PEP 678) add the rest."""

import warnings

import pytest

import zelmarik_engine as zk

from engine_helpers import chain, compile_graph, graph, node_type, run, write

LIST_TEXT = "run(input) result list must contain ChannelWrite / Send / Command instances; got "


@pytest.mark.parametrize("returned, item, container", [
    ({"out": 1}, "<class 'str'>", "<class 'dict'>"),
    ([write("out", 1), 7], "<class 'int'>", "<class 'list'>"),
    ("text", "<class 'str'>", "<class 'str'>"),
])
def test_a_wrong_node_result_names_what_run_returned(returned, item, container):
    with pytest.raises(TypeError) as err:
        run(chain(node_type(lambda node, input: returned)))
    assert str(err.value) == LIST_TEXT + item
    assert f"zelmarik: run(input) returned {container}" in err.value.__notes__[0]
    assert err.value.node_name == "n0"


def test_a_node_failure_says_which_node_and_how_many_attempts():
    def boom(node, input):
        raise ValueError("boom")

    engine = compile_graph(graph({"fetch": node_type(boom)}, [("__start__", "fetch"), ("fetch", "__end__")]))
    p = zk.RetryPolicy()
    p.max_retries = 2
    p.initial_delay_ms = 0
    engine.set_retry_policy(p)
    with pytest.raises(ValueError) as err:
        engine.run(zk.RunConfig())
    # Type, message and attributes as the node raised them; the note says where.
    assert type(err.value) is ValueError and str(err.value) == "boom"
    assert (err.value.node_name, err.value.attempts) == ("fetch", 3)
    assert err.value.__notes__ == ["zelmarik: node 'fetch' failed after 3 attempts"]


@pytest.mark.parametrize("made", [5, None])
def test_a_factory_that_gives_no_node_is_named_at_compile_and_at_run(made):
    type_name = f"not_a_node_{type(made).__name__}"
    zk.NodeFactory.register_type(type_name, lambda name, config, ctx: made)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        engine = compile_graph(chain(type_name))  # compiles, as before
    words = (f"the factory of node type '{type_name}' returned {type(made)} for node 'n0'", "not a graph node")
    assert len(caught) == 1 and caught[0].category is RuntimeWarning
    assert all(w in str(caught[0].message) for w in words)
    with pytest.raises(AttributeError) as err:
        engine.run(zk.RunConfig())
    assert err.value.node_name == "n0"
    assert all(w in err.value.__notes__[0] for w in words)


def test_a_factory_that_raises_is_named():
    def refuse(name, config, ctx):
        raise OSError("no disk")

    zk.NodeFactory.register_type("refusing_factory", refuse)
    with pytest.raises(OSError) as err:
        compile_graph(chain("refusing_factory"))
    assert str(err.value) == "no disk"
    assert err.value.__notes__ == ["zelmarik: raised by the factory of node type 'refusing_factory' for node 'n0'"]


def test_a_factory_warning_turned_error_fails_the_compile():
    zk.NodeFactory.register_type("int_factory", lambda name, config, ctx: 1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="int_factory"):
            compile_graph(chain("int_factory"))


@pytest.mark.parametrize("call, expected", [
    (lambda d: zk.GraphEngine.compile(d, {}), "NodeContext"),
    (lambda d: zk.GraphEngine.compile(d, {"model": "m"}, None), "NodeContext"),
    (lambda d: compile_graph(d).run(zk.RunConfig(), {"run_id": "r"}), "RunMetadata"),
    (lambda d: compile_graph(d).set_store({}), "Store"),
    (lambda d: compile_graph(d).set_checkpoint_store({}), "CheckpointStore"),
    (lambda d: zk.GraphEngine.compile(d, zk.NodeContext(), {}), "CheckpointStore"),
    (lambda d: zk.LocalProgramHost(zk.ProgramRegistryBuilder().build(), "o", zk.ProgramRunBudget(),
                                   node_context={}), "NodeContext"),
])
def test_a_dict_where_a_record_belongs_is_a_type_error_naming_the_record(call, expected):
    with pytest.raises(TypeError) as err:
        call(chain(node_type(lambda node, input: None)))
    # Still the binding library's cast error (a RuntimeError) by its first words.
    assert isinstance(err.value, RuntimeError)
    assert str(err.value).startswith("Unable to cast Python instance of type <class 'dict'> to C++ type "
                                     f"'{expected}'")
    assert f"must be a {expected}, got dict" in str(err.value)
