"""NodeFactory.register_type and the engine-side factory bridge."""

import pytest

import zelmarik_engine as zk
from engine_helpers import chain, graph, node_type, run, write

MISSING = ("zelmarik: node type '{t}' is registered with the C++ NodeFactory but missing from the Python factory "
           "registry \u2014 did you call register_type from a different interpreter?")


class Fixed(zk.GraphNode):
    def __init__(self, name, value):
        super().__init__(name)
        self.value = value

    def run(self, input):
        return write("v", self.value)


def test_factory_called_once_per_node_with_name_config_and_context():
    calls = []

    def factory(name, config, ctx):
        calls.append((name, config, ctx))
        return Fixed(name, config["v"])

    zk.NodeFactory.register_type("fixed_value", factory)
    assert zk._zelmarik._python_factories["fixed_value"] is factory
    ctx = zk.NodeContext(model="m1", instructions="be brief", extra_config={"k": [1]})
    defn = {"schema_version": 1, "nodes": [{"name": "only", "type": "fixed_value", "config": {"v": 42}}],
            "edges": [{"from": "__start__", "to": "only"}]}
    engine = zk.GraphEngine.compile(defn, ctx)
    (name, config, got), = calls
    assert (name, config) == ("only", {"v": 42})
    assert isinstance(got, zk.NodeContext) and got is not ctx
    assert (got.model, got.instructions, got.extra_config) == ("m1", "be brief", {"k": [1]})
    assert not hasattr(got, "_pyprovider") and not hasattr(got, "_pytools")
    got.model = "changed"
    assert engine.run(zk.RunConfig()).output == {"v": 42}


def test_registering_again_replaces_and_removal_fails_compiles():
    zk.NodeFactory.register_type("replaced", lambda n, c, x: Fixed(n, 1))
    zk.NodeFactory.register_type("replaced", lambda n, c, x: Fixed(n, 2))
    assert run(chain("replaced")).output == {"v": 2}
    del zk._zelmarik._python_factories["replaced"]
    with pytest.raises(RuntimeError) as err:
        zk.GraphEngine.compile(chain("replaced"), zk.NodeContext())
    assert str(err.value) == MISSING.format(t="replaced")


def test_factory_errors_propagate_from_compile():
    def broken(name, config, ctx):
        raise OSError("no disk")

    zk.NodeFactory.register_type("broken_factory", broken)
    with pytest.raises(OSError, match="no disk"):
        zk.GraphEngine.compile(chain("broken_factory"), zk.NodeContext())
    zk._zelmarik._python_factories["not_callable"] = 5
    zk._zelmarik._register_python_factory_internal("not_callable")
    with pytest.raises(TypeError, match="Object of type 'int' is not an instance of 'function'"):
        zk.GraphEngine.compile(chain("not_callable"), zk.NodeContext())


def test_register_type_argument_errors():
    before = dict(zk._zelmarik._python_factories)
    with pytest.raises(TypeError):
        zk.NodeFactory.register_type("bad", 5)
    with pytest.raises(TypeError):
        zk.NodeFactory.register_type(5, lambda n, c, x: None)
    assert zk._zelmarik._python_factories == before
    with pytest.raises(TypeError, match="No constructor defined!$"):
        zk.NodeFactory()
    assert zk.NodeFactory.instance() is not None


def test_nodes_of_the_graph_may_be_shared_between_runs():
    made = []
    t = node_type(lambda n, i: write("x", 1), factory_calls=made)
    engine = zk.GraphEngine.compile(chain(t, t), zk.NodeContext())
    for _ in range(3):
        engine.run(zk.RunConfig())
    assert len(made) == 2
