"""Graphs that the cross-process and crash tests run in child processes (and
resume in the test process), with the store given on the command line."""
import json
import sys

import zelmarik_engine as zk

# How many ticks the loop graph makes before it ends; each process sets its own.
LIMIT = 1_000_000


class Ask(zk.GraphNode):
    def run(self, input):  # noqa: A002
        answer = input.ctx.resume_value
        if answer is None:
            raise zk.NodeInterrupt("approve the refund?", {"amount": input.state.get("amount")})
        return zk.ChannelWrite("approved", answer)


class Prep(zk.GraphNode):
    def run(self, input):  # noqa: A002
        return zk.ChannelWrite("prepared", (input.state.get("prepared") or 0) + 1)


class Tick(zk.GraphNode):
    """One step of a long run: counts, logs and reports its progress."""

    def run(self, input):  # noqa: A002
        count = input.state.get("count") + 1
        print(count, flush=True)
        return [zk.ChannelWrite("count", count), zk.ChannelWrite("log", [f"tick {count}"]),
                zk.ChannelWrite("route", "again" if count < LIMIT else "stop")]


for _name, _cls in {"durable_ask": Ask, "durable_prep": Prep, "durable_tick": Tick}.items():
    zk.NodeFactory.register_type(_name, lambda name, config, ctx, cls=_cls: cls(name))

APPROVAL = {
    "schema_version": 1, "name": "approval",
    "channels": {"amount": {}, "prepared": {}, "approved": {}},
    "nodes": [{"name": "prep", "type": "durable_prep"}, {"name": "ask", "type": "durable_ask"}],
    "edges": [{"from": "__start__", "to": "prep"}, {"from": "prep", "to": "ask"}, {"from": "ask", "to": "__end__"}],
}

LOOP = {
    "schema_version": 1, "name": "loop",
    "channels": {"count": {"default": 0}, "log": {"reducer": "append", "default": []}, "route": {}},
    "nodes": [{"name": "tick", "type": "durable_tick"}],
    "edges": [{"from": "__start__", "to": "tick"},
              {"from": "tick", "condition": "route_channel", "routes": {"again": "tick", "stop": "__end__"}}],
}


def open_store(kind, where):
    if kind == "sqlite":
        return zk.SqliteCheckpointStore(where)
    return zk.PostgresCheckpointStore(where, pool_size=1)


def engine(definition, kind, where):
    return zk.GraphEngine.compile(definition, zk.NodeContext(), open_store(kind, where))


def result_json(result):
    return json.dumps({"interrupted": result.interrupted, "output": result.output,
                       "checkpoint_id": result.checkpoint_id})


if __name__ == "__main__":
    # python durable_graph.py <approval|loop> <sqlite|postgres> <path or dsn> <thread>
    graph_name, kind, where, thread = sys.argv[1:5]
    if graph_name == "approval":
        print(result_json(engine(APPROVAL, kind, where).run(zk.RunConfig(thread, {"amount": 120}))))
    else:
        engine(LOOP, kind, where).run(zk.RunConfig(thread, max_steps=LIMIT + 1))
