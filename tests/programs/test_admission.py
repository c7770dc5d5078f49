"""Admission checks a bundle against the host's admission profile and policy
from the bundle's own graphs: a bundle whose text was edited (hashes and id
recomputed, as anyone can) to use an executable the host's registry snapshot
does not allow, a schema version or a guarantee the profile does not allow,
is refused before anything of it runs."""

import hashlib
import json

import pytest
import zelmarik_engine as zk

from programs_helpers import canonical, condition, js, node_type, reducer, snapshot, with_id

RAN = []
ALLOWED_NODE = node_type(lambda node, input: RAN.append("allowed") or zk.NodeResult())
OUTSIDE_NODE = node_type(lambda node, input: RAN.append("outside") or zk.NodeResult())
ALLOWED_REDUCER = reducer()
OUTSIDE_REDUCER = reducer(lambda current, incoming: RAN.append("outside reducer") or incoming)
ALLOWED_CONDITION = condition(lambda state: "end")
OUTSIDE_CONDITION = condition(lambda state: RAN.append("outside condition") or "end")

SOURCE = f"""
graph("g").channel("c", {{ reducer: "{ALLOWED_REDUCER}", default: 0 }})
  .node("a", "{ALLOWED_NODE}").edge(START, "a")
  .conditional("a", "{ALLOWED_CONDITION}", {{ end: END }});
entry((input, cmd) => cmd.run("g", {{ c: 1 }}));
"""


@pytest.fixture(scope="module")
def host():
    registry = snapshot(nodes=[ALLOWED_NODE], reducers=[ALLOWED_REDUCER], conditions=[ALLOWED_CONDITION])
    return zk.LocalProgramHost(registry, "tenant", zk.ProgramRunBudget())


def reseal(record):
    """The bundle record with its definition hashes and id recomputed."""
    record = {k: v for k, v in record.items() if k != "id"}
    for sealed in record["sealed_core_definitions"]:
        sealed["definition_hash"] = "sha256:" + hashlib.sha256(canonical(sealed["definition"]).encode()).hexdigest()
    return zk.ProgramBundle.parse(canonical(with_id("bundle", record)))


def edit_node(record):
    record["sealed_core_definitions"][0]["definition"]["nodes"][0]["type"] = OUTSIDE_NODE


def edit_reducer(record):
    record["sealed_core_definitions"][0]["definition"]["channels"]["c"]["reducer"] = OUTSIDE_REDUCER


def edit_condition(record):
    for edge in record["sealed_core_definitions"][0]["definition"]["edges"]:
        if "condition" in edge:
            edge["condition"] = OUTSIDE_CONDITION


def edit_schema(record):
    record["compiler"]["program_schema_version"] = 5


def edit_guarantee(record):
    # Only Strict executables, claimed weaker: the claim is not the graphs'.
    record["execution_guarantee"] = "Unmanaged"


EDITS = {
    "node-type-outside-the-snapshot": (edit_node, f"node type '{OUTSIDE_NODE}', which the admission profile does not allow"),
    "reducer-outside-the-snapshot": (edit_reducer, f"reducer '{OUTSIDE_REDUCER}', which the admission profile does not allow"),
    "condition-outside-the-snapshot": (edit_condition, f"condition '{OUTSIDE_CONDITION}', which the admission profile does not allow"),
    "schema-version-above-the-profile": (edit_schema, "program schema version 5 is above the admission profile's 4"),
    "guarantee-claimed-not-given": (edit_guarantee, "claims the Unmanaged guarantee, but its graphs give Strict"),
}


@pytest.mark.parametrize("name", sorted(EDITS))
def test_an_edited_bundle_is_refused_naming_what_it_uses(host, name):
    edit, message = EDITS[name]
    record = json.loads(host.compile(js(SOURCE), zk.ProgramRunBudget()).serialize_canonical())
    edit(record)
    bundle = reseal(record)
    with pytest.raises(ValueError, match="is not admitted: .*" + message.replace("(", r"\(").replace(")", r"\)")):
        host.admit(bundle)
    assert RAN == []


def test_the_bundle_as_compiled_is_admitted_and_runs(host):
    record = json.loads(host.compile(js(SOURCE), zk.ProgramRunBudget()).serialize_canonical())
    version = host.admit(reseal(record))
    r = host.run(version, {}, zk.ProgramRunBudget())
    assert r.status == zk.ProgramTerminalStatus.Completed, r.failure
    assert RAN == ["allowed"]
    RAN.clear()


def test_a_bundle_of_another_registry_is_refused(host):
    other = zk.LocalProgramHost(snapshot(nodes=[ALLOWED_NODE, OUTSIDE_NODE], reducers=[ALLOWED_REDUCER],
                                         conditions=[ALLOWED_CONDITION]), "tenant", zk.ProgramRunBudget())
    bundle = other.compile(js(SOURCE), zk.ProgramRunBudget())
    with pytest.raises(ValueError, match="sealed against another registry snapshot"):
        host.admit(bundle)


def definition(record):
    return record["sealed_core_definitions"][0]["definition"]


def legacy_nodes_object(record):
    d = definition(record)
    d.pop("schema_version")
    d["nodes"] = {"a": {"type": OUTSIDE_NODE, "config": {}}}


def legacy_state_reducers(record):
    d = definition(record)
    d.pop("schema_version")
    d["state"] = {"c": OUTSIDE_REDUCER}


def legacy_conditional_edges(record):
    d = definition(record)
    d.pop("schema_version")
    d["conditional_edges"] = [{"source": "a", "condition": OUTSIDE_CONDITION, "mapping": {"end": "__end__"}}]


def schema_version_zero(record):
    definition(record)["schema_version"] = 0


def unknown_member(record):
    definition(record)["state_schema"] = {"c": OUTSIDE_REDUCER}


def node_member(record):
    definition(record)["nodes"][0]["reducer"] = OUTSIDE_REDUCER


def edge_source_target(record):
    definition(record)["edges"].append({"source": "a", "target": "__end__", "condition": OUTSIDE_CONDITION})


def renamed_definition(record):
    definition(record)["name"] = "other"


# Forms the engine reads but the compiler never writes: a member admission
# does not read could run an executable it never checked.
FORMS = {
    "legacy-nodes-object": legacy_nodes_object,
    "legacy-state-reducers": legacy_state_reducers,
    "legacy-conditional-edges": legacy_conditional_edges,
    "schema-version-zero": schema_version_zero,
    "unknown-definition-member": unknown_member,
    "unknown-node-member": node_member,
    "edge-in-the-legacy-spelling": edge_source_target,
    "definition-named-otherwise": renamed_definition,
}


@pytest.mark.parametrize("name", sorted(FORMS))
def test_a_definition_not_in_the_compilers_form_is_refused(host, name):
    record = json.loads(host.compile(js(SOURCE), zk.ProgramRunBudget()).serialize_canonical())
    FORMS[name](record)
    with pytest.raises(ValueError, match="is not admitted: sealed graph 'g'.*compiler's form"):
        host.admit(reseal(record))
    assert RAN == []


def test_two_sealed_definitions_of_one_name_are_refused(host):
    record = json.loads(host.compile(js(SOURCE), zk.ProgramRunBudget()).serialize_canonical())
    first = record["sealed_core_definitions"][0]
    second = json.loads(json.dumps(first))
    second["definition"]["nodes"][0]["type"] = OUTSIDE_NODE
    record["sealed_core_definitions"] = [first, second]
    with pytest.raises(ValueError, match="two definitions are named 'g'"):
        reseal(record)
    assert RAN == []


def test_a_graph_in_a_node_config_is_refused():
    # The built-in subgraph node runs the graph in its config against every
    # type of the process: a bundle that uses it is not admitted, whatever
    # the snapshot lists.
    rb = zk.ProgramRegistryBuilder()
    rb.add_registered_node("subgraph", "1.0.0", "sha256:0")
    rb.add_registered_node(ALLOWED_NODE, "1.0.0", "sha256:0")
    host = zk.LocalProgramHost(rb.build(), "tenant", zk.ProgramRunBudget())
    inner = {"schema_version": 1, "name": "inner", "channels": {}, "edges": [{"from": "__start__", "to": "x"}],
             "nodes": [{"name": "x", "type": OUTSIDE_NODE, "config": {}}]}
    source = f"""
    graph("g").node("s", "subgraph", {{ graph: {json.dumps(inner)} }}).edge(START, "s");
    entry((input, cmd) => cmd.run("g", {{}}));
    """
    bundle = host.compile(js(source), zk.ProgramRunBudget())
    with pytest.raises(ValueError, match="node type 'subgraph', which runs a graph from its config"):
        host.admit(bundle)
    with pytest.raises(ValueError, match="not admitted"):
        host.compile_admit(js(source), zk.ProgramRunBudget())
    assert RAN == []


def many_dangling_targets(record):
    # 4,000 targets that name no node: a compile refuses them (P115).
    record["sealed_core_definitions"][0]["definition"]["nodes"][0]["targets"] = ["zz"] * 4000


def past_the_declaration_budget(record):
    # More items than a compile may declare (100,000), counted on the
    # lists' lengths before anything reads what they hold.
    record["sealed_core_definitions"][0]["definition"]["nodes"][0]["targets"] = ["a"] * 100001


CRAFTED = {
    "targets-naming-no-node": (many_dangling_targets,
                               "sealed graph 'g' is not well formed: E3 \\$.nodes\\[0\\].targets\\[0\\]: node 'a' "
                               "declares target 'zz', which names no node of the graph \\(4000 in all"),
    "past-the-declaration-budget": (past_the_declaration_budget,
                                    "its graphs declare more than the 100000 items"),
}


@pytest.mark.parametrize("name", sorted(CRAFTED))
def test_a_crafted_bundle_is_refused_at_admit(host, name):
    edit, message = CRAFTED[name]
    record = json.loads(host.compile(js(SOURCE), zk.ProgramRunBudget()).serialize_canonical())
    edit(record)
    with pytest.raises(ValueError, match="is not admitted: " + message):
        host.admit(reseal(record))
    assert RAN == []
