"""The built-in llm_call, intent_classifier and subgraph nodes, and token
usage."""

import pytest

import zelmarik_engine as zk
from engine_helpers import graph, node_type, write


class Scripted(zk.Provider):
    """Answers each call with the next reply; every call costs 3 + 4 tokens."""

    def __init__(self, *replies):
        super().__init__()
        self.replies = list(replies)
        self.seen = []

    def _answer(self, params):
        self.seen.append([(m.role, m.content) for m in params.messages])
        c = zk.ChatCompletion()
        c.message.role = "assistant"
        c.message.content = self.replies.pop(0) if self.replies else "ok"
        c.usage.prompt_tokens, c.usage.completion_tokens, c.usage.total_tokens = 3, 4, 7
        return c

    def complete(self, params):
        return self._answer(params)

    def complete_stream(self, params, on_chunk):
        c = self._answer(params)
        for piece in c.message.content.split(" "):
            on_chunk(piece)
        return c

    def get_name(self):
        return "scripted"


def llm_graph(*names, **config):
    nodes = [{"name": n, "type": "llm_call", "config": config} for n in names]
    edges = [{"from": "__start__", "to": names[0]}] + [{"from": a, "to": b} for a, b in zip(names, names[1:])]
    return {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
            "nodes": nodes, "edges": edges}


def user(text):
    return {"role": "user", "content": text}


def test_llm_call_appends_the_reply_and_counts_usage():
    provider = Scripted("hello there", "second")
    ctx = zk.NodeContext(provider=provider, model="m", instructions="be brief")
    engine = zk.GraphEngine.compile(llm_graph("a", "b"), ctx)
    cfg = zk.RunConfig(input={"messages": [user("hi")]})
    cfg.usage = zk.UsageAccumulator()
    result = engine.run(cfg)
    assert [(m["role"], m["content"]) for m in result.output["messages"]] == [
        ("user", "hi"), ("assistant", "hello there"), ("assistant", "second")]
    assert provider.seen[0] == [("system", "be brief"), ("user", "hi")]
    assert provider.seen[1][-1] == ("assistant", "hello there")
    u = result.usage
    assert (u.prompt_tokens, u.completion_tokens, u.total_tokens) == (6, 8, 14)
    engine.run(cfg)
    assert cfg.usage.snapshot().total_tokens == 28
    assert repr(cfg.usage) == "<UsageAccumulator total=28>"


def test_llm_call_streams_tokens():
    provider = Scripted("one two three")
    engine = zk.GraphEngine.compile(llm_graph("talk"), zk.NodeContext(provider=provider))
    events = []
    result = engine.run_stream(zk.RunConfig(input={"messages": [user("go")]}), events.append)
    tokens = [e.data["token"] for e in events if e.type == zk.GraphEvent.Type.LLM_TOKEN]
    assert tokens == ["one", "two", "three"]
    assert all(e.node_name == "talk" for e in events if e.type == zk.GraphEvent.Type.LLM_TOKEN)
    kinds = [e.type for e in events]
    assert kinds.index(zk.GraphEvent.Type.NODE_START) < kinds.index(zk.GraphEvent.Type.LLM_TOKEN)
    assert result.output["messages"][-1]["content"] == "one two three"
    quiet = engine.run_stream(zk.RunConfig(input={"messages": [user("go")]}, stream_mode=zk.StreamMode.EVENTS),
                              events.append)
    assert quiet.output["messages"][-1]["content"] == "ok"


def test_stream_callback_errors_are_printed_and_swallowed(capfd):
    engine = zk.GraphEngine.compile(llm_graph("talk"), zk.NodeContext(provider=Scripted("x y")))

    def explode(event):
        raise SystemExit(3)

    result = engine.run_stream(zk.RunConfig(input={"messages": [user("go")]}), explode)
    assert result.output["messages"][-1]["content"] == "x y"
    assert "SystemExit" in capfd.readouterr().err


@pytest.mark.parametrize("reply, expected", [("billing", "billing"), ("  Billing.", "billing"),
                                             ("I think it is about SHIPPING", "shipping"), ("no idea", "other")])
def test_intent_classifier(reply, expected):
    provider = Scripted(reply)
    defn = {"schema_version": 1,
            "nodes": [{"name": "classify", "type": "intent_classifier",
                       "config": {"intents": ["billing", "shipping"], "default": "other"}}],
            "edges": [{"from": "__start__", "to": "classify"}]}
    engine = zk.GraphEngine.compile(defn, zk.NodeContext(provider=provider))
    result = engine.run(zk.RunConfig(input={"messages": [user("where is my parcel")]}))
    assert result.output["intent"] == expected
    assert "billing, shipping" in provider.seen[0][0][1]
    assert result.usage.total_tokens == 7


def test_intent_classifier_needs_intents():
    defn = {"schema_version": 1, "nodes": [{"name": "c", "type": "intent_classifier"}],
            "edges": [{"from": "__start__", "to": "c"}]}
    with pytest.raises(ValueError, match="config \"intents\" must be a non-empty list"):
        zk.GraphEngine.compile(defn, zk.NodeContext())


def test_model_nodes_without_provider_or_budget_fail():
    engine = zk.GraphEngine.compile(llm_graph("a"), zk.NodeContext())
    with pytest.raises(RuntimeError, match=r"node 'a' \(llm_call\): no provider") as err:
        engine.run(zk.RunConfig())
    assert err.value.node_name == "a"
    engine = zk.GraphEngine.compile(llm_graph("a", "b"), zk.NodeContext(provider=Scripted()))
    cfg = zk.RunConfig(input={"messages": [user("x")]})
    cfg.model_token_budget = 5
    with pytest.raises(RuntimeError, match="model token budget of 5 tokens is used up") as err:
        engine.run(cfg)
    assert err.value.node_name == "b"


def test_subgraph_runs_nested_and_counts_its_usage():
    inner = llm_graph("inner_llm")
    double = node_type(lambda n, i: write("n", i.state.get("n") * 2))
    inner["nodes"].append({"name": "double", "type": double})
    inner["edges"].append({"from": "inner_llm", "to": "double"})
    inner["channels"]["n"] = {"default": 0}
    outer = {"schema_version": 1,
             "channels": {"messages": {"reducer": "append", "default": []}, "n": {}, "untouched": {}},
             "nodes": [{"name": "sub", "type": "subgraph", "config": {"graph": inner}}],
             "edges": [{"from": "__start__", "to": "sub"}]}
    engine = zk.GraphEngine.compile(outer, zk.NodeContext(provider=Scripted("from inside")))
    result = engine.run(zk.RunConfig(input={"messages": [user("q")], "n": 21, "untouched": "same"}))
    assert result.output["n"] == 42
    assert [m["content"] for m in result.output["messages"]] == ["q", "from inside"]
    assert result.output["untouched"] == "same"
    assert result.usage.total_tokens == 7
    assert result.execution_trace == ["sub"]


def test_subgraph_interrupt_surfaces_from_the_subgraph_node():
    stop = node_type(lambda n, i: (_ for _ in ()).throw(zk.NodeInterrupt("inner stop", 1)))
    inner = graph({"s": stop}, [("__start__", "s")])
    outer = {"schema_version": 1, "nodes": [{"name": "sub", "type": "subgraph", "config": {"graph": inner}}],
             "edges": [{"from": "__start__", "to": "sub"}]}
    result = zk.GraphEngine.compile(outer, zk.NodeContext()).run(zk.RunConfig())
    assert result.interrupted and result.interrupt_node == "sub"
    assert result.interrupt_value == {"reason": "inner stop", "value": 1}
