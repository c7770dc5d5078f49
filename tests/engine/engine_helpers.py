"""Small builders shared by the engine tests."""

import itertools
import threading

import zelmarik_engine as zk

_ids = itertools.count()


def node_type(run, factory_calls=None):
    """Registers a node type whose run(input) is ``run(node, input)``; returns
    the type name. ``factory_calls`` (a list) receives (name, config, ctx) per
    node built."""
    type_name = f"t{next(_ids)}_{getattr(run, '__name__', 'node')}"

    class FnNode(zk.GraphNode):
        def run(self, input):  # noqa: A002
            return run(self, input)

    def factory(name, config, ctx):
        if factory_calls is not None:
            factory_calls.append((name, config, ctx))
        return FnNode(name)

    zk.NodeFactory.register_type(type_name, factory)
    return type_name


def write(channel, value, mode=None):
    return zk.ChannelWrite(channel, value) if mode is None else zk.ChannelWrite(channel, value, mode)


def graph(nodes, edges, channels=None, **extra):
    """A strict definition; nodes is a dict name -> type."""
    d = {"schema_version": 1, "name": extra.pop("name", "g"), "nodes": [{"name": n, "type": t} for n, t in nodes.items()],
         "edges": [e if isinstance(e, dict) else {"from": e[0], "to": e[1]} for e in edges]}
    if channels is not None:
        d["channels"] = channels
    d.update(extra)
    return d


def chain(*types, channels=None):
    names = [f"n{i}" for i in range(len(types))]
    edges = [("__start__", names[0])] + list(zip(names, names[1:])) + [(names[-1], "__end__")]
    return graph(dict(zip(names, types)), edges, channels)


def compile_graph(definition, ctx=None):
    return zk.GraphEngine.compile(definition, ctx if ctx is not None else zk.NodeContext())


def run(definition_or_engine, input=None, **config):  # noqa: A002
    engine = definition_or_engine
    if isinstance(engine, dict):
        engine = compile_graph(engine)
    cfg = zk.RunConfig(input=input or {}, **config)
    return engine.run(cfg)


def in_threads(body, count):
    """Runs body() on count Python threads at once; returns what they raised."""
    errors = []

    def target():
        try:
            body()
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=target) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors
