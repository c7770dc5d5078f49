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


def _findings(defn):
    report = zk.validate(defn)
    return sorted((d.code, defn["nodes"][int(d.path.split("[")[1].rstrip("]"))]["name"])
                  for d in report.diagnostics if d.code in ("E5", "E10"))


BARRIER_AB = {"type": "barrier", "from": ["a", "b", "a"], "to": "j"}


@pytest.mark.parametrize(
    "nodes, edges, targets, expected",
    [
        # A barrier's target is reached once every source is.
        ("abj", [("__start__", "a"), ("a", "__end__"), ("b", "__end__"), BARRIER_AB, ("j", "__end__")], {},
         [("E5", "b"), ("E5", "j")]),
        ("abj", [("__start__", "a"), ("__start__", "b"), BARRIER_AB, ("j", "__end__")], {}, []),
        # Feeding a barrier whose target ends counts as a way out.
        ("abj", [("__start__", "a"), ("__start__", "b"), BARRIER_AB, ("j", "j")], {},
         [("E10", "a"), ("E10", "b"), ("E10", "j")]),
        # A conditional edge without routes may go anywhere.
        ("ax", [("__start__", "a"), {"from": "a", "condition": "route_channel"}], {}, []),
        # A cycle without an exit, entered from the start.
        ("abc", [("__start__", "a"), ("a", "b"), ("b", "a"), ("c", "__end__")], {},
         [("E10", "a"), ("E10", "b"), ("E5", "c")]),
        # Declared targets are followed both ways.
        ("ab", [("__start__", "a")], {"a": ["b"]}, []),
        ("ab", [("__start__", "a"), ("b", "b")], {"a": ["b"]}, [("E10", "a"), ("E10", "b")]),
    ],
)
def test_reachability_and_exits(nodes, edges, targets, expected):
    defn = graph({n: T for n in nodes}, edges)
    for spec in defn["nodes"]:
        if spec["name"] in targets:
            spec["targets"] = targets[spec["name"]]
    assert _findings(defn) == sorted(expected)


def test_path_findings_of_a_long_chain():
    # 5,000 nodes that loop back to the start of the chain, and 1,000 that
    # nothing reaches (their own chain, which ends).
    names = [f"s{i}" for i in range(5000)]
    island = [f"x{i}" for i in range(1000)]
    edges = [("__start__", names[0])] + list(zip(names, names[1:])) + [(names[-1], names[0])]
    edges += list(zip(island, island[1:])) + [(island[-1], "__end__")]
    defn = graph({n: T for n in names + island}, edges)
    found = _findings(defn)
    assert found.count(("E10", "s0")) == 1 and len([f for f in found if f[0] == "E10"]) == 5000
    assert sorted(n for code, n in found if code == "E5") == sorted(island)


@pytest.mark.parametrize("legacy", [False, True], ids=["current", "legacy channel list"])
def test_validate_and_compile_are_linear_in_the_number_of_channels(legacy):
    # Each channel's declaration was looked up by scanning the ones before
    # it: 100,000 channels took about 10 s to validate and as long to compile.
    from scaling import growth

    def definition(n):
        names = ["c%06d" % i for i in range(n)]
        if legacy:
            return {"name": "g", "state": names, "nodes": {"a": {"type": T}},
                    "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]}
        return graph({"a": T}, [("__start__", "a"), ("a", "__end__")],
                     channels={n: {"reducer": "overwrite", "default": None} for n in names})

    defns = {n: definition(n) for n in (10_000, 100_000)}

    def work(n):
        assert zk.validate(defns[n])
        zk.GraphEngine.compile(defns[n], zk.NodeContext())

    # Ten times the channels: ten to twenty-five times the processor time
    # (maps, and caches the larger size outgrows); seventy when the lookups
    # were quadratic.
    ratio = growth(work, 10_000, 100_000)
    assert ratio < 40, ratio
