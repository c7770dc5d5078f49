"""The runtime-context surface: names and their order, enumerations, record
field conversions."""

import pickle

import pytest

import zelmarik_engine as zk
from zelmarik_engine import _zelmarik as native

AREA = [
    "RuntimeTrustClass", "ContextArtifactKind", "ContextPlacement", "RuntimeGuaranteeProfile",
    "ContextStoreAppendResult", "ContextArtifactPutResult", "ProviderDispatchReceiptPutResult",
    "ProviderDispatchOutcomePutResult", "ProviderDispatchState", "RuntimeHistoryRecordData",
    "RuntimeHistoryRecord", "ContextArtifactData", "ContextArtifact", "ContextEpochData", "ContextEpoch",
    "ContextAssemblyReceiptData", "ContextAssemblyReceipt", "ContextStoreFeed", "ContextStoreHead",
    "ContextHistoryRange", "ContextStore", "DurableContextStore", "InMemoryContextStore", "SQLiteContextStore",
    "RuntimeContextRequirements", "ContextTransformReceiptData", "ContextTransformReceipt",
    "validate_context_transform_receipt", "ContextBudgetBlocked", "RuntimeTurnAssembler",
    "ProviderDispatchReceiptData", "ProviderDispatchReceipt", "ProviderDispatchOutcomeReceiptData",
    "ProviderDispatchOutcomeReceipt", "ProviderDispatchReceiptStore", "DurableProviderDispatchReceiptStore",
    "InMemoryProviderDispatchReceiptStore", "SQLiteProviderDispatchReceiptStore", "ControlledProvider",
    "RuntimeInterpositionController", "StrictRuntimeProfile",
]

CANONICAL = ["RuntimeHistoryRecord", "ContextArtifact", "ContextEpoch", "ContextAssemblyReceipt",
             "ContextTransformReceipt", "ProviderDispatchReceipt", "ProviderDispatchOutcomeReceipt"]

ENUMS = {
    "RuntimeTrustClass": ["UntrustedInput", "ModelOutput", "ToolOutput", "Developer", "HostPolicy"],
    "ContextArtifactKind": ["RawHistory", "DerivedContext", "RequiredSkill", "HookOutput", "HardConstraint"],
    "ContextPlacement": ["BeforeLatestUser", "AfterLatestUser"],
    "RuntimeGuaranteeProfile": ["Legacy", "Recorded", "Strict"],
    "ContextStoreAppendResult": ["Appended", "AlreadyPresent", "Conflict"],
    "ContextArtifactPutResult": ["Stored", "AlreadyPresent", "Conflict"],
    "ProviderDispatchReceiptPutResult": ["Stored", "AlreadyPresent", "Conflict"],
    "ProviderDispatchOutcomePutResult": ["Stored", "AlreadyPresent", "Conflict", "MissingDispatch"],
    "ProviderDispatchState": ["Unavailable", "Missing", "AdmittedPending", "Succeeded", "Failed",
                              "ReconciliationRequired"],
}


def test_names_are_registered_in_table_order():
    order = [name for name in native.__dict__ if name in AREA]
    assert order == AREA
    for name in ("Stored", "Conflict", "Unavailable", "Appended"):
        assert not hasattr(native, name)


@pytest.mark.parametrize("name, members", ENUMS.items())
def test_enumerations(name, members):
    cls = getattr(zk, name)
    assert list(cls.__members__) == members
    for value, member in enumerate(members):
        inst = cls(value)
        assert inst == getattr(cls, member) and inst.value == value and hash(inst) == value
        assert pickle.loads(pickle.dumps(inst, 2)) == inst
        assert inst  # no instance is false, value 0 included
        assert inst != value
    unnamed = cls(len(members))
    assert unnamed.name == "???"
    for bad in (1.0, -1, 256, "1", None):
        with pytest.raises(TypeError):
            cls(bad)


def test_enumerations_never_compare_across_classes():
    assert zk.ContextArtifactPutResult.AlreadyPresent != zk.ContextStoreAppendResult.AlreadyPresent
    assert zk.ProviderDispatchReceiptPutResult.Stored != zk.ContextArtifactPutResult.Stored
    assert zk.ProviderDispatchState(5) == zk.ProviderDispatchState.ReconciliationRequired
    with pytest.raises(TypeError):
        zk.ProviderDispatchState.Failed < zk.ProviderDispatchState.Succeeded


@pytest.mark.parametrize("name", CANONICAL + ["ContextStore", "DurableContextStore", "ProviderDispatchReceiptStore"])
def test_classes_without_constructor(name):
    with pytest.raises(TypeError, match=f"{name}: No constructor defined!"):
        getattr(zk, name)()


@pytest.mark.parametrize("name", ["RuntimeHistoryRecord", "ContextArtifact", "ContextEpoch", "ProviderDispatchReceipt",
                                  "ProviderDispatchOutcomeReceipt"])
def test_create_and_parse_take_positional_arguments_only(name):
    cls = getattr(zk, name)
    data = getattr(zk, name + "Data")()
    with pytest.raises(TypeError):
        cls.create(data=data)
    with pytest.raises(TypeError):
        cls.parse(text="{}")
    for bad in (None, 5):
        with pytest.raises(TypeError):
            cls.create(bad)
        with pytest.raises(TypeError):
            cls.parse(bad)


def test_class_relations_and_no_instance_dict():
    assert issubclass(zk.SQLiteProviderDispatchReceiptStore, zk.DurableProviderDispatchReceiptStore)
    assert issubclass(zk.InMemoryProviderDispatchReceiptStore, zk.ProviderDispatchReceiptStore)
    assert not issubclass(zk.InMemoryProviderDispatchReceiptStore, zk.DurableProviderDispatchReceiptStore)
    assert issubclass(zk.SQLiteContextStore, zk.DurableContextStore)
    assert not issubclass(zk.InMemoryContextStore, zk.DurableContextStore)
    assert zk.ContextBudgetBlocked.__mro__ == (zk.ContextBudgetBlocked, Exception, BaseException, object)
    for obj in (zk.RuntimeHistoryRecordData(), zk.ContextStoreFeed(), zk.InMemoryContextStore()):
        with pytest.raises(AttributeError):
            obj.not_a_field = 1


def test_defaults():
    h = zk.RuntimeHistoryRecordData()
    assert (h.feed_id, h.sequence, h.message_id, h.trust) == ("", 0, "", zk.RuntimeTrustClass.UntrustedInput)
    assert (h.message.role, h.message.content, list(h.message.tool_calls)) == ("", "", [])
    assert h.source_payload is None and h.source_media_type is None and h.predecessor_id is None
    a = zk.ContextArtifactData()
    assert a.kind == zk.ContextArtifactKind.DerivedContext and a.placement == zk.ContextPlacement.BeforeLatestUser
    assert (a.priority, a.required, a.covers_from_sequence) == (0, False, 0)
    e = zk.ContextEpochData()
    assert e.guarantee_profile == zk.RuntimeGuaranteeProfile.Recorded and e.artifact_ids == []
    o = zk.ProviderDispatchOutcomeReceiptData()
    assert o.state == zk.ProviderDispatchState.ReconciliationRequired and o.error == ""
    head = zk.ContextStoreHead()
    assert head.sequence == 0 and head.record_id is None
    head.record_id = ""
    assert head.record_id == ""
    head.record_id = None
    assert head.record_id is None


U64 = 2**64 - 1


@pytest.mark.parametrize("cls, field", [
    (zk.RuntimeHistoryRecordData, "sequence"), (zk.ContextArtifactData, "covers_from_sequence"),
    (zk.ContextEpochData, "raw_through_sequence"), (zk.ContextAssemblyReceiptData, "estimated_input_tokens"),
    (zk.ContextStoreHead, "sequence"), (zk.ContextHistoryRange, "from_sequence"),
])
@pytest.mark.parametrize("value, stored", [(U64, U64), (True, 1), (0, 0)] +
                         [(bad, TypeError) for bad in (-1, 2**64, 1.0, None, "1")])
def test_unsigned_fields(cls, field, value, stored):
    rec = cls()
    setattr(rec, field, 7)
    if stored is TypeError:
        with pytest.raises(TypeError):
            setattr(rec, field, value)
        assert getattr(rec, field) == 7
    else:
        setattr(rec, field, value)
        assert getattr(rec, field) == stored


@pytest.mark.parametrize("value, stored", [(-2**31, -2**31), (2**31 - 1, 2**31 - 1), (True, 1)] +
                         [(bad, TypeError) for bad in (-2**31 - 1, 2**31, 1.5, None)])
def test_priority_is_signed_32_bit(value, stored):
    a = zk.ContextArtifactData()
    a.priority = 3
    if stored is TypeError:
        with pytest.raises(TypeError):
            a.priority = value
        assert a.priority == 3
    else:
        a.priority = value
        assert a.priority == stored


@pytest.mark.parametrize("value, stored", [(None, False), (2, True), (0.0, False), (True, True), ("yes", TypeError),
                                           ([], TypeError)])
def test_required_boolean(value, stored):
    a = zk.ContextArtifactData()
    a.required = True
    if stored is TypeError:
        with pytest.raises(TypeError):
            a.required = value
        assert a.required is True
    else:
        a.required = value
        assert a.required is stored


@pytest.mark.parametrize("value, stored", [("abc", "abc"), (b"abc", "abc"), (bytearray(b"xy"), "xy"), ("é", "é")] +
                         [(bad, TypeError) for bad in (None, 1, "\ud800")])
def test_text_fields(value, stored):
    d = zk.ProviderDispatchReceiptData()
    d.model = "old"
    if stored is TypeError:
        with pytest.raises(TypeError):
            d.model = value
        assert d.model == "old"
    else:
        d.model = value
        assert d.model == stored


def test_text_field_with_invalid_utf8_raises_on_read():
    d = zk.ContextEpochData()
    d.run_id = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        d.run_id


@pytest.mark.parametrize("value, stored", [
    (("a", "b"), ["a", "b"]), ((x for x in ["g"]), ["g"]), ({"k": 1}.keys(), ["k"]), ([b"b"], ["b"]),
    ("ab", TypeError), (b"ab", TypeError), (["a", 1], TypeError), (None, TypeError)])
def test_text_lists(value, stored):
    e = zk.ContextEpochData()
    e.artifact_ids = ["old"]
    if stored is TypeError:
        with pytest.raises(TypeError):
            e.artifact_ids = value
        assert e.artifact_ids == ["old"]
    else:
        e.artifact_ids = value
        assert e.artifact_ids == stored
        e.artifact_ids.append("x")
        assert e.artifact_ids == stored


@pytest.mark.parametrize("field, value, error", [
    ("trust", 1, TypeError), ("trust", None, TypeError), ("trust", zk.ContextPlacement.AfterLatestUser, TypeError)])
def test_enumeration_fields_take_only_their_class(field, value, error):
    d = zk.RuntimeHistoryRecordData()
    d.trust = zk.RuntimeTrustClass.ModelOutput
    with pytest.raises(error):
        setattr(d, field, value)
    assert d.trust == zk.RuntimeTrustClass.ModelOutput


def test_optional_fields():
    d = zk.RuntimeHistoryRecordData()
    d.source_payload = {}
    assert d.source_payload == {}
    d.source_payload = {1: [1.5, None]}
    assert d.source_payload == {"1": [1.5, None]}
    d.source_payload = None
    assert d.source_payload is None
    d.source_media_type = ""
    assert d.source_media_type == ""
    d.predecessor_id = None
    assert d.predecessor_id is None


def test_json_content_is_copied_both_ways():
    a = zk.ContextArtifactData()
    assert a.content is None
    value = {"a": [1, 2]}
    a.content = value
    value["a"].append(3)
    read = a.content
    read["b"] = 1
    assert a.content == {"a": [1, 2]}
    deep = []
    for _ in range(2000):
        deep = [deep]
    with pytest.raises(ValueError):
        a.content = deep
    assert a.content == {"a": [1, 2]}
    a.content = None
    assert a.content is None


def test_feed_constructors():
    assert zk.ContextStoreFeed().owner_id == ""
    f = zk.ContextStoreFeed("o", "f")
    g = zk.ContextStoreFeed(owner_id="o", feed_id="f")
    assert (f.owner_id, f.feed_id) == (g.owner_id, g.feed_id) == ("o", "f")
    with pytest.raises(TypeError):
        zk.ContextStoreFeed("o")


def test_requirements_lists_are_copies():
    r = zk.RuntimeContextRequirements()
    r.required_artifact_ids.append("x")
    assert r.required_artifact_ids == []
    r.required_skill_artifact_ids = ("a", "b")
    assert r.required_skill_artifact_ids == ["a", "b"]
