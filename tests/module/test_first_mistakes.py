"""The mistakes a new user makes first: each error keeps its own text and
names the culprit in a note (what it is, what came, what was expected); each
silent trap warns once; path and timeout arguments take what users pass."""

import asyncio
import json
import os
import pathlib
import subprocess
import sys
import warnings

import pytest

import zelmarik_engine as zk
from slowness import SLOW

from weather_agent import Model, Tool, ask

CAST = "Unable to cast Python instance of type "


class BadDefinition(Tool):
    def __init__(self, definition):
        super().__init__("sunny")
        self.definition = definition

    def get_definition(self):
        return self.definition


@pytest.mark.parametrize("provider, tools, note", [
    (Model(), [Tool(1)], "zelmarik: execute(args) of the Python tool Tool returned int; a tool returns a str"),
    (Model(), [Tool({"sky": "blue"})], "zelmarik: execute(args) of the Python tool Tool returned dict;"),
    (Model(), [Tool(None)], "zelmarik: execute(args) of the Python tool Tool returned NoneType;"),
    (Model("hello"), [], "zelmarik: complete(params) of the Python provider Model returned str; it must return a "
                         "ChatCompletion"),
    (Model(), [BadDefinition(42)], "zelmarik: get_definition() of the Python tool BadDefinition returned int; it must "
                                   "return a ChatTool"),
    (Model(), [BadDefinition({"name": "weather"})], "zelmarik: get_definition() of the Python tool BadDefinition "
                                                    "returned dict; it must return a ChatTool"),
    (Model(), [BadDefinition(None)], "zelmarik: get_definition() of the Python tool BadDefinition returned NoneType; "
                                     "it must return a ChatTool"),
], ids=["tool int", "tool dict", "tool None", "provider str", "definition int", "definition dict", "definition None"])
def test_a_wrong_return_value_names_the_callback_and_what_it_must_return(provider, tools, note):
    with pytest.raises(RuntimeError) as caught:
        ask(provider, tools)
    assert str(caught.value).startswith(CAST)
    assert any(n.startswith(note) for n in caught.value.__notes__), caught.value.__notes__


def _routed(condition):
    name = f"cond_{id(condition)}"
    zk.ConditionRegistry.register_condition(name, condition)
    zk.NodeFactory.register_type("first_mistakes_noop", lambda n, c, ctx: _Noop(n))
    return name, zk.GraphEngine.compile({
        "schema_version": 1, "name": "g", "channels": {"x": {}},
        "nodes": [{"name": "a", "type": "first_mistakes_noop"}],
        "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "condition": name, "routes": {"x": "__end__"}}],
    }, zk.NodeContext())


class _Noop(zk.GraphNode):
    def run(self, input):
        return zk.ChannelWrite("x", 1)


def test_a_condition_that_raises_keeps_its_exception_and_names_itself_and_its_edge():
    def broken(state):
        raise TypeError("oops")

    name, engine = _routed(broken)

    async def awaited():
        return await engine.run_async(zk.RunConfig())

    for run in (lambda: engine.run(zk.RunConfig()), lambda: asyncio.run(awaited())):
        with pytest.raises(TypeError) as caught:
            run()
        assert str(caught.value) == "oops"
        assert caught.value.__notes__ == [f"zelmarik: raised by condition '{name}' on the edge from 'a' ($.edges[1])"]


async def _awaited(engine):
    return await engine.run_async(zk.RunConfig())


def test_an_interrupted_run_that_cannot_be_resumed_warns():
    class Pause(zk.GraphNode):
        def run(self, input):
            raise zk.NodeInterrupt("ask", 1)

    zk.NodeFactory.register_type("first_mistakes_pause", lambda n, c, ctx: Pause(n))
    definition = {"schema_version": 1, "name": "p", "channels": {"x": {}},
                  "nodes": [{"name": "p", "type": "first_mistakes_pause"}],
                  "edges": [{"from": "__start__", "to": "p"}]}
    bare = zk.GraphEngine.compile(definition, zk.NodeContext())
    kept = zk.GraphEngine.compile(definition, zk.NodeContext(), zk.InMemoryCheckpointStore())
    cases = [
        (lambda: bare.run(zk.RunConfig(thread_id="t")), 1),
        (lambda: kept.run(zk.RunConfig()), 1),                  # no thread_id
        (lambda: asyncio.run(_awaited(bare)), 1),
        (lambda: kept.run(zk.RunConfig(thread_id="t")), 0),     # resumable: no word
    ]
    for run, expected in cases:
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            assert run().interrupted
        texts = [str(w.message) for w in seen if issubclass(w.category, RuntimeWarning)]
        assert len(texts) == expected, texts
        assert all("interrupted (at node 'p') with no checkpoint to resume from" in t for t in texts)


def _with_islands(islands):
    """A one-node graph plus `islands` unreachable nodes: a warning each."""
    return {"schema_version": 1, "name": "w", "channels": {"x": {}},
            "nodes": [{"name": "a", "type": "first_mistakes_noop"}]
            + [{"name": f"island{i}", "type": "first_mistakes_noop"} for i in range(islands)],
            "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]}


@pytest.mark.parametrize("islands", [1, 3, 4, 50])
def test_compile_warns_once_with_the_count_and_the_first_few(islands):
    zk.NodeFactory.register_type("first_mistakes_noop", lambda n, c, ctx: _Noop(n))
    definition = _with_islands(islands)
    found = [f"{d.code} {d.path}: {d.message}" for d in zk.validate(definition).warnings()]
    assert len(found) >= islands
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        zk.GraphEngine.compile(definition, zk.NodeContext())
    texts = [str(w.message) for w in seen if issubclass(w.category, UserWarning)]
    assert len(texts) == 1, texts
    count = f"{len(found)} validation warning{'s' if len(found) > 1 else ''}"
    if len(found) <= 3:
        assert texts[0] == f"zelmarik: graph definition 'w': {count}:" + "".join(f"\n  {f}" for f in found)
    else:
        assert texts[0] == (f"zelmarik: graph definition 'w': {count}, the first 3:"
                            + "".join(f"\n  {f}" for f in found[:3])
                            + "\n(zelmarik.validate(definition) reports them all)")


def test_a_graph_with_thousands_of_warnings_does_not_flood_stderr(tmp_path):
    # A caller that reads only stdout must not stall on a full stderr pipe.
    script = tmp_path / "islands.py"
    script.write_text(
        "import zelmarik as zk\n"
        "class Noop(zk.GraphNode):\n"
        "    def run(self, input):\n"
        "        return zk.ChannelWrite('x', 1)\n"
        "zk.NodeFactory.register_type('noop', lambda n, c, ctx: Noop(n))\n"
        "nodes = [{'name': f'n{i}', 'type': 'noop'} for i in range(10000)]\n"
        "d = {'schema_version': 1, 'name': 'big', 'channels': {'x': {}}, 'nodes': nodes,\n"
        "     'edges': [{'from': '__start__', 'to': 'n0'}, {'from': 'n0', 'to': '__end__'}]}\n"
        "zk.GraphEngine.compile(d, zk.NodeContext())\n"
        "print('compiled')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, text=True)
    try:
        assert proc.wait(timeout=120 * SLOW) == 0
    finally:
        proc.kill()
    assert proc.stdout.read() == "compiled\n"
    err = proc.stderr.read()
    assert err.count("UserWarning") == 1 and len(err) < 2000, err[:3000]
    assert "9999 validation warnings, the first 3:" in err


@pytest.mark.parametrize("register", [
    lambda: zk.ReducerRegistry.register_reducer("append", lambda a, b: a),
    lambda: zk.ConditionRegistry.register_condition("has_tool_calls", lambda s: "end"),
    lambda: zk.NodeFactory.register_type("llm_call", lambda n, c, ctx: _Noop(n)),
], ids=["reducer", "condition", "node type"])
def test_replacing_a_built_in_warns_and_an_error_filter_leaves_it_in_place(register):
    # As an error, the warning stops the replacement: the built-in stays.
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match=r"replaces the built-in .* for every graph of this process"):
            register()
    result = ask(Model())
    assert result.output["messages"][-1]["content"] == "done"


def test_store_paths_take_path_objects(tmp_path):
    for make in (zk.SqliteCheckpointStore, zk.SQLiteContextStore, zk.SQLiteProviderDispatchReceiptStore):
        make(pathlib.Path(tmp_path) / f"{make.__name__}.db")
        make(str(tmp_path / f"{make.__name__}-str.db"))
        assert (tmp_path / f"{make.__name__}.db").exists()
    with pytest.raises(TypeError):
        zk.SqliteCheckpointStore(5)


def test_mcp_request_timeout_takes_a_timedelta_or_float_seconds_not_an_int():
    import datetime
    config = zk.mcp.MCPClientConfig()
    config.request_timeout = 2.0
    assert config.request_timeout == datetime.timedelta(seconds=2)
    for value in (5, True):
        with pytest.raises(TypeError):
            config.request_timeout = value
        assert config.request_timeout == datetime.timedelta(seconds=2)


def test_a_message_that_is_not_one_names_its_place():
    provider = zk.OpenAIProvider(base_url="http://127.0.0.1:9/v1", api_key="k", allow_insecure_loopback=True)
    with pytest.raises(ValueError) as caught:
        provider.complete(["hello"])
    assert caught.value.__notes__ == ['zelmarik: complete(): messages[0] is str; each must be a ChatMessage or a '
                                      'dict such as {"role": "user", "content": "..."}']
