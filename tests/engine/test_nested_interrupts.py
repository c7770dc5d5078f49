"""Pauses raised inside nested graphs (subgraph nodes, one and two levels
deep, and a tool gate in a nested tool_dispatch) resume: the answer reaches
the nested step that paused, and only it, through every way of resuming."""
import asyncio

import pytest

import zelmarik_engine as zk

from engine_helpers import graph, node_type, write
from resume_helpers import make_store, new_thread

pytestmark = pytest.mark.asan

CHANNELS = {"answer": {}, "seen": {"reducer": "append", "default": []}}


def recorder(name, asks=False):
    """A node type that appends (name, resume value) to "seen"; an asking one
    pauses until it has an answer and then writes it to "answer"."""
    def run(node, inp):
        value = inp.ctx.resume_value
        if asks and value is None:
            raise zk.NodeInterrupt("approve?", {"at": name})
        out = [write("seen", [[name, value]])]
        if asks:
            out.append(write("answer", value))
        return out
    run.__name__ = name
    return node_type(run)


def nest(inner, depth):
    """`inner` wrapped in `depth` subgraphs, each with a node before and after."""
    definition = inner
    for level in range(depth):
        definition = graph({f"before{level}": recorder(f"before{level}"),
                            f"sub{level}": "subgraph",
                            f"after{level}": recorder(f"after{level}")},
                           [("__start__", f"before{level}"), (f"before{level}", f"sub{level}"),
                            (f"sub{level}", f"after{level}"), (f"after{level}", "__end__")], dict(CHANNELS))
        definition["nodes"][1]["config"] = {"graph": inner}
        inner = definition
    return definition


def asking_graph():
    """prep -> ask (pauses until answered) -> done."""
    return graph({"prep": recorder("prep"), "ask": recorder("ask", asks=True), "done": recorder("done")},
                 [("__start__", "prep"), ("prep", "ask"), ("ask", "done"), ("done", "__end__")], dict(CHANNELS))


def start(engine, how, config):
    """The first run; a streamed one for "run_stream" (its pause is resumed
    as any other)."""
    if how != "run_stream":
        return engine.run(config)
    events = []
    paused = engine.run_stream(config, events.append)
    assert [e.node_name for e in events if e.type == zk.GraphEvent.Type.INTERRUPT][-1] == paused.interrupt_node
    return paused


def resume(engine, how, thread, paused, value):
    if how in ("resume", "run_stream"):
        return engine.resume(thread, value)
    if how == "resume_async":
        async def go():
            return await engine.resume_async(thread, value)
        return asyncio.run(go())
    assert how == "resume_from"
    return engine.resume_from(zk.RunConfig(thread), paused.checkpoint_id, value)


HOWS = ["resume", "resume_async", "resume_from", "run_stream"]
STORES = ["memory", "sqlite"]


@pytest.mark.parametrize("depth", [1, 2])
@pytest.mark.parametrize("store", STORES)
@pytest.mark.parametrize("how", HOWS)
def test_a_nested_interrupt_resumes_with_the_answer(how, store, depth):
    engine = zk.GraphEngine.compile(nest(asking_graph(), depth), zk.NodeContext(), make_store(store))
    thread = new_thread()
    paused = start(engine, how, zk.RunConfig(thread))
    assert paused.interrupted and paused.interrupt_node == f"sub{depth - 1}"
    assert paused.interrupt_value == {"reason": "approve?", "value": {"at": "ask"}}
    done = resume(engine, how, thread, paused, "yes")
    assert not done.interrupted
    assert done.output["answer"] == "yes"
    # The nested graphs went on where they paused (nothing ran twice); only
    # the task that paused saw the answer.
    seen = [tuple(s) for s in done.output["seen"]]
    before = [(f"before{level}", None) for level in reversed(range(depth))]
    after = [(f"after{level}", None) for level in range(depth)]
    assert seen == before + [("prep", None), ("ask", "yes"), ("done", None)] + after


@pytest.mark.parametrize("store", STORES)
def test_a_nested_interrupt_asked_twice_takes_each_answer_in_turn(store):
    def twice(node, inp):
        value = inp.ctx.resume_value
        if value in (None, "first"):
            raise zk.NodeInterrupt("again?", value)
        return write("answer", value)
    inner = graph({"ask": node_type(twice)}, [("__start__", "ask")], dict(CHANNELS))
    engine = zk.GraphEngine.compile(nest(inner, 2), zk.NodeContext(), make_store(store))
    thread = new_thread()
    assert engine.run(zk.RunConfig(thread)).interrupt_value["value"] is None
    again = engine.resume(thread, "first")
    assert again.interrupted and again.interrupt_value["value"] == "first"
    assert engine.resume(thread, "second").output["answer"] == "second"


def test_the_answer_reaches_only_the_subgraph_task_that_paused():
    # Two subgraph tasks in one step, one of which pauses: the other runs
    # again without the answer.
    def make_sub(asks):
        return graph({"n": recorder("n-asks" if asks else "n-plain", asks=asks)}, [("__start__", "n")],
                     dict(CHANNELS))
    outer = graph({"a": "subgraph", "b": "subgraph"}, [("__start__", "a"), ("__start__", "b")], dict(CHANNELS))
    outer["nodes"][0]["config"] = {"graph": make_sub(False), "outputs": ["seen"]}
    outer["nodes"][1]["config"] = {"graph": make_sub(True), "outputs": ["answer"]}
    engine = zk.GraphEngine.compile({"schema_version": 1, "name": "o", "channels": dict(CHANNELS),
                                     "nodes": [{"name": "wrap", "type": "subgraph", "config": {"graph": outer}}],
                                     "edges": [{"from": "__start__", "to": "wrap"}]},
                                    zk.NodeContext(), make_store("memory"))
    thread = new_thread()
    assert engine.run(zk.RunConfig(thread)).interrupted
    done = engine.resume(thread, "yes")
    assert done.output["answer"] == "yes"
    assert [tuple(s) for s in done.output["seen"]] == [("n-plain", None)]


class Echo:
    def __init__(self):
        self.calls = []

    def get_name(self):
        return "echo"

    def get_definition(self):
        return zk.ChatTool("echo", "echoes", {"type": "object"})

    def execute(self, args):
        self.calls.append(args)
        return "ok"


class ToolTurns(zk.Provider):
    """Asks for the echo tool until the conversation has a tool answer."""

    def complete(self, params):
        c = zk.ChatCompletion()
        c.message.role = "assistant"
        if any(m.role == "tool" for m in params.messages):
            c.message.content = "fin"
        else:
            c.message.tool_calls = [zk.ToolCall(id="c1", name="echo", arguments="{}")]
        return c

    def get_name(self):
        return "tool-turns"


@pytest.mark.parametrize("store", STORES)
@pytest.mark.parametrize("how", HOWS)
def test_a_tool_gate_interrupt_in_a_nested_tool_dispatch_resumes(how, store):
    inner = {"schema_version": 1, "name": "inner", "channels": {"messages": {"reducer": "append", "default": []}},
             "nodes": [{"name": "llm", "type": "llm_call"}, {"name": "tools", "type": "tool_dispatch"}],
             "edges": [{"from": "__start__", "to": "llm"},
                       {"from": "llm", "condition": "has_tool_calls", "routes": {"tools": "tools", "end": "__end__"}},
                       {"from": "tools", "to": "llm"}]}
    outer = {"schema_version": 1, "name": "outer", "channels": {"messages": {"reducer": "append", "default": []}},
             "nodes": [{"name": "agent", "type": "subgraph", "config": {"graph": inner}}],
             "edges": [{"from": "__start__", "to": "agent"}]}
    echo = Echo()
    ctx = zk.NodeContext(provider=ToolTurns(), model="m")
    ctx._pytools = [echo]
    engine = zk.GraphEngine.compile(outer, ctx, make_store(store))
    answers = []

    def gate(c, g):
        answers.append(g.resume_value)
        if g.resume_value is None:
            return zk.ToolDecision.interrupt(reason="run echo?", payload={"tool": c.name})
        return zk.ToolDecision.allow()

    engine.set_tool_gate(gate)
    thread = new_thread()
    paused = start(engine, how, zk.RunConfig(thread, input={"messages": [{"role": "user", "content": "hi"}]}))
    assert paused.interrupted and paused.interrupt_node == "agent"
    assert paused.interrupt_value["value"] == {"tool": "echo"}
    done = resume(engine, how, thread, paused, "go")
    assert not done.interrupted
    assert answers == [None, "go"]
    assert len(echo.calls) == 1
    assert done.output["messages"][-1]["content"] == "fin"


@pytest.mark.parametrize("path", [
    "x", [], [{"step": 0}], [{"step": -1, "task": "sub0"}, {"step": 1, "task": "ask"}],
    [{"step": 2**40, "task": "sub0"}], [{"step": 1, "task": 7}], [{"step": 1, "task": "a", "more": 1}],
    [{"step": 1, "task": "a"}] * 300,
])
def test_a_tampered_interrupt_path_fails_the_resume_naming_the_checkpoint(path):
    from resume_helpers import ListStore
    store = ListStore()
    engine = zk.GraphEngine.compile(nest(asking_graph(), 1), zk.NodeContext(), store)
    thread = new_thread()
    paused = engine.run(zk.RunConfig(thread))
    cp = store.saved[-1]
    assert cp.metadata["interrupt_path"] == [{"step": 1, "task": "sub0"}, {"step": 1, "task": "ask"}]
    metadata = cp.metadata
    metadata["interrupt_path"] = path
    cp.metadata = metadata
    with pytest.raises(RuntimeError, match=f"checkpoint '{paused.checkpoint_id}' has a malformed \"interrupt_path\""):
        engine.resume(thread, "yes")
