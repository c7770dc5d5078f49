"""validate(), upgrade_topology() and export_schema()."""

import copy
import gc

import jsonschema
import pytest

import zelmarik_engine as zk
from engine_helpers import graph, node_type

T = node_type(lambda n, i: None)


def test_dangling_edge_and_unreachable_node():
    defn = graph({"a": T, "lonely": T}, [("__start__", "a"), ("a", "ghost")])
    report = zk.validate(defn)
    assert report.has_errors() and not report
    codes = {(d.code, d.severity, d.path) for d in report.diagnostics}
    assert ("E3", "error", "$.edges[1].to") in codes
    assert ("E5", "warning", "$.nodes[1]") in codes
    e3 = next(d for d in report.diagnostics if d.code == "E3")
    assert repr(e3) == f"<error E3 $.edges[1].to: {e3.message}>"
    assert e3.witness == {"from": "a", "to": "ghost"}
    assert e3.witness is not e3.witness
    assert [d.code for d in report.errors()] == ["E3"]
    assert "E5" in [d.code for d in report.warnings()]
    assert "error E3 $.edges[1].to:" in report.summary()


def test_warnings_only_report_is_true_and_compiles():
    defn = graph({"a": T, "loop": T}, [("__start__", "a"), ("loop", "loop")])
    report = zk.validate(defn)
    assert report and not report.has_errors()
    assert {d.code for d in report.warnings()} == {"E5", "E10"}
    zk.GraphEngine.compile(defn, zk.NodeContext())


@pytest.mark.parametrize(
    "edges, channels, code",
    [
        ([("a", "__end__")], None, "E4"),
        ([("__start__", "a"), {"type": "barrier", "from": [], "to": "a"}], None, "E6"),
        ([("__start__", "a"), {"type": "barrier", "from": ["__start__", "a"], "to": "a"}], None, "E6"),
        ([("__start__", "a")], {"c": {"reducer": "missing_reducer"}}, "E7"),
        ([("__start__", "a"), {"from": "a", "condition": "missing_condition"}], None, "E8"),
        ([("__start__", "a"), ("a", "__start__")], None, "E9"),
        ([("__start__", "a"), ("__end__", "a")], None, "E9"),
        ([("__start__", "a")], {"c": {"reducer": "append", "default": 3}}, "E11"),
        ([("__start__", "a")], "targets", "E3"),
    ],
)
def test_catalogue(edges, channels, code):
    defn = graph({"a": T}, edges, None if channels == "targets" else channels)
    if channels == "targets":
        defn["nodes"][0]["targets"] = ["nowhere"]
    report = zk.validate(defn)
    assert code in {d.code for d in report.diagnostics}


def test_declared_targets_make_send_targets_reachable():
    defn = graph({"fan": T, "work": T}, [("__start__", "fan")])
    assert [d.code for d in zk.validate(defn).diagnostics] == ["E5"]
    defn["nodes"][0]["targets"] = ["work"]
    assert zk.validate(defn).diagnostics == []


def test_diagnostics_outlive_their_report():
    report = zk.validate(graph({"a": T}, [("a", "b")]))
    diags = report.diagnostics
    del report
    gc.collect()
    assert {d.code for d in diags} >= {"E3", "E4"}


def test_factories_run_during_validate_with_an_empty_context():
    calls = []
    t = node_type(lambda n, i: None, factory_calls=calls)
    zk.validate(graph({"a": t}, [("__start__", "a")]))
    (name, config, ctx), = calls
    assert name == "a" and config == {}
    assert ctx.provider is None and ctx.model == "" and ctx.instructions == ""


def test_validate_passes_compile_errors_on():
    with pytest.raises(RuntimeError, match="has type 'unknown_type'"):
        zk.validate({"schema_version": 1, "nodes": [{"name": "a", "type": "unknown_type"}], "edges": []})
    with pytest.raises(TypeError):
        zk.Diagnostic()
    with pytest.raises(TypeError):
        zk.ValidationReport()


LEGACY = {
    "graph_name": "old",
    "state": {"messages": "append", "n": None},
    "nodes": {"a": {"type": T, "config": {"k": 1}, "colour": "red"}, "b": T},
    "edges": [{"source": "a", "target": "b"}],
    "conditional_edges": [{"source": "b", "condition": "route_channel", "mapping": {"x": "a", "end": "__end__"}}],
    "entry_point": "a",
    "owner": "team",
}


def test_upgrade_topology_is_lossless_and_leaves_the_argument_alone():
    before = copy.deepcopy(LEGACY)
    up = zk.upgrade_topology(LEGACY)
    assert LEGACY == before
    assert up is not zk.upgrade_topology(LEGACY)
    assert up["schema_version"] == zk.TOPOLOGY_SCHEMA_VERSION == 1
    assert up["name"] == "old"
    assert up["channels"] == {"messages": {"reducer": "append"}, "n": {}}
    assert up["nodes"][0] == {"name": "a", "type": T, "config": {"k": 1}, "x-upgraded-colour": "red"}
    assert up["edges"][0] == {"from": "__start__", "to": "a"}
    assert up["edges"][2] == {"from": "b", "condition": "route_channel", "routes": {"x": "a", "end": "__end__"},
                              "type": "conditional"}
    assert up["x-upgraded-owner"] == "team"
    assert zk.validate(up)
    assert zk.upgrade_topology(up) == up
    engine = zk.GraphEngine.compile(LEGACY, zk.NodeContext())
    assert engine.name == "old"


def test_export_schema_validates_definitions():
    schema = zk.export_schema()
    assert schema is not zk.export_schema()
    assert schema["$schema"] == "https://json-schema.org/draft/2020-12/schema"
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    good = graph({"a": T, "b": "llm_call"},
                 [("__start__", "a"), {"from": "a", "condition": "route_channel", "routes": {"x": "b"}},
                  {"type": "barrier", "from": ["a", "b"], "to": "b"}],
                 {"messages": {"reducer": "append", "default": []}})
    assert list(validator.iter_errors(good)) == []
    for bad in ({"nodes": [], "edges": []},
                {**good, "bogus": 1},
                {**good, "nodes": [{"name": "a", "type": "no_such_type"}]},
                {**good, "edges": [{"from": "a"}]}):
        assert list(validator.iter_errors(bad)), bad
