"""ProgramRegistryBuilder: describing registered executables and sealing them
into a snapshot."""

import pytest

import zelmarik_engine as zk
from programs_helpers import condition, node_type, reducer

DIGEST = "sha256:" + "ab" * 32
SEALED = "ProgramRegistryBuilder is already sealed"


def executables(snapshot):
    return {(e["kind"], e["name"]): e for e in snapshot.manifest["executables"]}


def test_adds_chain_and_return_the_builder_itself():
    t, r, c = node_type(), reducer(), condition()
    rb = zk.ProgramRegistryBuilder()
    assert rb.add_registered_node(t, "1.0.0", DIGEST) is rb
    assert rb.add_registered_reducer(r, "2.0.0", DIGEST) is rb
    assert rb.add_registered_condition(c, "3.0.0", DIGEST) is rb
    found = executables(rb.build())
    assert set(found) == {("node", t), ("reducer", r), ("condition", c)}
    assert found[("reducer", r)]["semantic_version"] == "2.0.0"
    assert all(e["origin"] == "python-registered-executable" for e in found.values())


@pytest.mark.parametrize("call", [
    lambda rb: rb.build(),
    lambda rb: rb.add_registered_node("llm_call", "1", "d"),
    lambda rb: rb.add_registered_reducer("append", "1", "d"),
    lambda rb: rb.add_registered_condition("has_tool_calls", "1", "d"),
])
def test_sealed_after_build(call):
    rb = zk.ProgramRegistryBuilder()
    rb.build()
    with pytest.raises(RuntimeError, match=f"^{SEALED}$"):
        call(rb)
    with pytest.raises(RuntimeError, match=SEALED):
        rb.build()


def test_sealed_even_when_build_fails_later_adds_refused():
    rb = zk.ProgramRegistryBuilder()
    with pytest.raises(ValueError):
        rb.add_registered_node("no-such-type", "1", "d")
    rb.add_registered_node("llm_call", "1", "d")  # a failing add leaves it open
    assert ("node", "llm_call") in executables(rb.build())
    with pytest.raises(RuntimeError, match=SEALED):
        rb.add_registered_node("llm_call", "1", "d")


@pytest.mark.parametrize("call, name", [
    (lambda rb: rb.add_registered_node("zz-unknown-node", "1", "d"), "zz-unknown-node"),
    (lambda rb: rb.add_registered_reducer("zz-unknown-reducer", "1", "d"), "zz-unknown-reducer"),
    (lambda rb: rb.add_registered_condition("zz-unknown-condition", "1", "d"), "zz-unknown-condition"),
])
def test_unknown_names_refused_at_add_time(call, name):
    rb = zk.ProgramRegistryBuilder()
    with pytest.raises(ValueError, match=name):
        call(rb)
    assert rb.build().manifest["executables"] == []


def test_same_name_twice_refused():
    t = node_type()
    rb = zk.ProgramRegistryBuilder().add_registered_node(t, "1", "d")
    with pytest.raises(ValueError, match="already in the snapshot"):
        rb.add_registered_node(t, "2", "d")


@pytest.mark.parametrize("caps", [("b", "a", "b"), ["b", "a", "b"], (x for x in ["b", "a", "b"]), {"only": 1}.keys()])
def test_capability_lists_accept_sequences_keep_order_and_duplicates(caps):
    t = node_type()
    rb = zk.ProgramRegistryBuilder()
    rb.add_registered_node(t, "1", "d", caps, declared_effects=["w", "w"],
                           execution_guarantee=zk.ExecutionGuarantee.Unmanaged)
    e = executables(rb.build())[("node", t)]
    assert e["required_capabilities"] in (["b", "a", "b"], ["only"])
    assert e["declared_effects"] == ["w", "w"] and e["execution_guarantee"] == "Unmanaged"


@pytest.mark.parametrize("kwargs", [
    {"required_capabilities": "net"},
    {"declared_effects": b"writes"},
    {"required_capabilities": [1]},
    {"execution_guarantee": 0},
    {"execution_guarantee": None},
])
def test_argument_types_refused(kwargs):
    with pytest.raises(TypeError):
        zk.ProgramRegistryBuilder().add_registered_node("llm_call", "1", "d", **kwargs)


def test_schemas_and_effects_of_python_and_builtin_types():
    t, c = node_type(), condition()
    snap = (zk.ProgramRegistryBuilder().add_registered_node(t, "1", "d").add_registered_node("llm_call", "1", "d")
            .add_registered_condition(c, "1", "d").add_registered_condition("has_tool_calls", "1", "d")
            .add_registered_reducer("append", "1", "d").build())
    found = executables(snap)
    assert found[("node", t)]["config_schema"] == {"type": "object"}
    assert found[("node", t)]["node_effects"] == {}
    llm = found[("node", "llm_call")]
    assert llm["config_schema"]["type"] == "object" and "model" in llm["config_schema"]["properties"]
    assert llm["node_effects"] == {"model_call": True}
    assert found[("condition", c)]["condition_spec"] is None
    assert found[("condition", "has_tool_calls")]["condition_spec"]["routes"] == ["tools", "end"]
    reducer_entry = found[("reducer", "append")]
    assert reducer_entry["required_capabilities"] == [] and reducer_entry["execution_guarantee"] == "Strict"


def test_snapshot_fingerprint_and_canonical_text():
    t = node_type()
    one = zk.ProgramRegistryBuilder().add_registered_node(t, "1.0.0", "d1").build()
    same = zk.ProgramRegistryBuilder().add_registered_node(t, "1.0.0", "d1").build()
    other = zk.ProgramRegistryBuilder().add_registered_node(t, "1.0.0", "d2").build()
    assert one.fingerprint == same.fingerprint != other.fingerprint
    assert one.fingerprint.startswith("registry_")
    assert '"fingerprint":"' + one.fingerprint + '"' in one.serialize_canonical()
    assert one.manifest is not one.manifest
    assert not hasattr(zk.ProgramRegistrySnapshot, "parse")


def test_empty_builder_builds_an_empty_snapshot():
    snap = zk.ProgramRegistryBuilder().build()
    assert snap.manifest["executables"] == []
