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
