"""Hook enumerations, predicates, input mappers and definitions with their
canonical text."""

import pickle

import pytest

import zelmarik_engine as zk


def make_data(definition_id="d1", target_id="t1"):
    d = zk.HookDefinitionData()
    d.definition_id = definition_id
    d.target_id = target_id
    return d


def test_surface_names_and_no_exported_members():
    for name in ("HookPhase", "HookDelivery", "HookFailureMode", "HookIdempotency", "HookPredicateKind",
                 "RuntimeEventField", "HookInputMapperKind", "ToolEffectClass", "HookPredicate",
                 "HookInputMapper", "HookDefinitionData", "HookDefinition", "HookRuntime",
                 "HookBoundaryBlocked"):
        assert hasattr(zk, name)
    assert not hasattr(zk._zelmarik, "RunFailed")
    assert list(zk.HookPhase.__members__) == [
        "MessageAdmitted", "BeforeProviderRequest", "AfterProviderResponse", "BeforeToolExecution",
        "AfterToolExecution", "CheckpointPublished", "BeforeTerminalPublication", "RunFailed", "RunCancelled"]


def test_enum_values_equality_and_pickle():
    assert getattr(zk.HookPredicateKind, "True") == zk.HookPredicateKind(0)
    odd = zk.HookPhase(9)
    assert odd.name == "???" and int(odd) == 9 and repr(odd) == "<HookPhase.???: 9>"
    assert zk.HookPhase(255).value == 255
    for bad in (256, -1, 1.0, None):
        with pytest.raises(TypeError):
            zk.HookPhase(bad)
    assert zk.HookPhase(zk.HookDelivery.DurableObservational) == zk.HookPhase.BeforeProviderRequest
    assert zk.HookPhase.RunFailed != 7
    assert zk.HookDelivery.DurableObservational != zk.HookFailureMode.Continue
    assert zk.HookPhase.RunFailed != None  # noqa: E711
    assert hash(zk.HookPhase.RunFailed) == 7
    assert bool(zk.HookPhase.MessageAdmitted) and bool(zk.ToolEffectClass.Unknown)
    with pytest.raises(TypeError):
        sorted([zk.HookPhase.RunFailed, zk.HookPhase.MessageAdmitted])
    loaded = pickle.loads(pickle.dumps(zk.ToolEffectClass.ExternalWrite))
    assert loaded == zk.ToolEffectClass.ExternalWrite and int(loaded) == 4


def test_predicate_and_mapper_defaults_and_fields():
    p = zk.HookPredicate()
    assert p.kind == getattr(zk.HookPredicateKind, "True")
    assert p.field == zk.RuntimeEventField.Type and p.pointer == "" and p.children == []
    m = zk.HookInputMapper()
    assert m.kind == zk.HookInputMapperKind.JsonPointer and m.json_pointer == "" and m.host_mapper_id == ""
    for cls in (zk.HookPredicate, zk.HookInputMapper):
        with pytest.raises(TypeError):
            cls(1)
        with pytest.raises(AttributeError):
            cls().other = 1
    value = {"a": [1, 2.5, None, True]}
    p.value = value
    p.value["b"] = 1
    assert p.value == value
    with pytest.raises(TypeError):
        p.kind = 4
    with pytest.raises(TypeError):
        p.pointer = None
    p.pointer = b"/x"
    assert p.pointer == "/x"
    p.pointer = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        p.pointer


def test_children_are_views_and_assignment_copies():
    p, c = zk.HookPredicate(), zk.HookPredicate()
    p.children = [c]
    c.kind = zk.HookPredicateKind.Equals
    assert p.children[0].kind == getattr(zk.HookPredicateKind, "True")
    child = p.children[0]
    child.kind = zk.HookPredicateKind.Exists
    assert p.children[0].kind == zk.HookPredicateKind.Exists
    p.children.append(zk.HookPredicate())
    assert len(p.children) == 1
    a, b = zk.HookPredicate(), zk.HookPredicate()
    a.kind, b.kind = zk.HookPredicateKind.All, zk.HookPredicateKind.Any
    p.children = (x for x in [a, b])
    p.children = list(reversed(p.children))
    assert [x.kind for x in p.children] == [zk.HookPredicateKind.Any, zk.HookPredicateKind.All]
    for bad in ("ab", {"a": 1}, [zk.HookPredicate(), 1], None):
        with pytest.raises(TypeError):
            p.children = bad
    assert len(p.children) == 2
    view = p.children[0]
    del p
    assert view.kind == zk.HookPredicateKind.Any


def test_children_whose_iteration_fails_to_read_fail_with_that_error():
    class Items:
        def __iter__(self):
            return iter([zk.HookPredicate()])

        def __getattribute__(self, name):
            if name == "__iter__":
                raise LookupError("cannot read __iter__")
            return object.__getattribute__(self, name)

    p = zk.HookPredicate()
    with pytest.raises(LookupError, match="cannot read __iter__"):
        p.children = Items()
    assert p.children == []


def test_definition_data_defaults_and_fields():
    d = zk.HookDefinitionData()
    assert (d.definition_id, d.target_id, d.priority) == ("", "", 0)
    assert d.phase == zk.HookPhase.MessageAdmitted and d.delivery == zk.HookDelivery.BlockingMandatory
    assert d.failure_mode == zk.HookFailureMode.FailClosed and d.idempotency == zk.HookIdempotency.Idempotent
    assert d.effect == zk.ToolEffectClass.ReadOnly and d.required_capabilities == set()
    d.priority = 4294967295
    for bad in (4294967296, -1, 1.5, None):
        with pytest.raises(TypeError):
            d.priority = bad
    assert d.priority == 4294967295
    d.priority = True
    assert d.priority == 1
    d.required_capabilities = {"b", "a"}
    assert d.required_capabilities == {"a", "b"}
    with pytest.raises(TypeError):
        d.required_capabilities = ["a"]
    d.required_capabilities = {"x": 1}.keys()
    d.required_capabilities.add("y")
    assert d.required_capabilities == {"x"}
    d.required_capabilities = frozenset()
    assert d.required_capabilities == set()
    with pytest.raises(TypeError):
        d.phase = 1
    d.phase = zk.HookPhase(1)
    assert d.phase == zk.HookPhase.BeforeProviderRequest and d.phase is not d.phase
    for name in ("predicate", "input_mapper"):
        with pytest.raises(TypeError):
            setattr(d, name, None)
    pv = d.predicate
    pv.kind = zk.HookPredicateKind.Not
    assert d.predicate.kind == zk.HookPredicateKind.Not
    q = zk.HookPredicate()
    d.predicate = q
    q.kind = zk.HookPredicateKind.All
    assert d.predicate.kind == getattr(zk.HookPredicateKind, "True")
    inner = zk.HookPredicate()
    inner.kind = zk.HookPredicateKind.Exists
    outer = zk.HookPredicate()
    outer.kind = zk.HookPredicateKind.Not
    outer.children = [inner]
    d.predicate.children = [outer]
    d.predicate = d.predicate.children[0]
    assert d.predicate.kind == zk.HookPredicateKind.Not
    assert d.predicate.children[0].kind == zk.HookPredicateKind.Exists


def rich_data():
    d = make_data("audit.tool", "audit")
    d.priority = 7
    d.phase = zk.HookPhase.BeforeToolExecution
    d.effect = zk.ToolEffectClass.ExternalWrite
    d.required_capabilities = {"net", "fs"}
    eq = zk.HookPredicate()
    eq.kind = zk.HookPredicateKind.Equals
    eq.field = zk.RuntimeEventField.DataPointer
    eq.pointer = "/tool"
    eq.value = "search"
    d.predicate.kind = zk.HookPredicateKind.All
    d.predicate.children = [eq]
    d.input_mapper.kind = zk.HookInputMapperKind.Template
    d.input_mapper.value_template = {"tool": "{{/tool}}", "fixed": 1}
    return d


def test_create_and_canonical_round_trip():
    d = rich_data()
    h = zk.HookDefinition.create(d)
    assert d.definition_id == "audit.tool"
    zk.HookDefinition.create(d)
    text = h.serialize_canonical()
    # The engine's canonical form: members sorted, no white space.
    assert text.startswith('{"definition_id":"audit.tool","delivery":"BlockingMandatory","effect":"ExternalWrite",'
                           '"failure_mode":"FailClosed","idempotency":"Idempotent","input_mapper":{"host_mapper_id":""')
    assert '"phase":"BeforeToolExecution","predicate":{"children":[{"children":[],"field":"DataPointer"' in text
    for form in (text, text.encode(), bytearray(text.encode())):
        again = zk.HookDefinition.parse(form)
        assert again.serialize_canonical() == text and again.id == "audit.tool"
    with pytest.raises(TypeError):
        zk.HookDefinition.parse(None)
    with pytest.raises(TypeError):
        zk.HookDefinition.create(data=d)
    for bad in (None, 1):
        with pytest.raises(TypeError):
            zk.HookDefinition.create(bad)
    with pytest.raises(TypeError):
        zk.HookDefinition()
    with pytest.raises(TypeError):
        zk.HookRuntime()
    view = h.data
    view.definition_id = "renamed"
    assert h.id == "renamed" and '"definition_id":"renamed"' in h.serialize_canonical()


@pytest.mark.parametrize("mutate, fragment", [
    (lambda d: setattr(d, "definition_id", ""), "definition_id must not be empty"),
    (lambda d: setattr(d, "target_id", ""), "target_id must not be empty"),
    (lambda d: setattr(d, "phase", zk.HookPhase(9)), "phase value 9 is out of range"),
    (lambda d: setattr(d, "delivery", zk.HookDelivery.DurableObservational), "cannot fail closed"),
    (lambda d: setattr(d.predicate, "kind", zk.HookPredicateKind.Not), "Not predicate needs exactly one child"),
    (lambda d: setattr(d.predicate, "kind", zk.HookPredicateKind.All), "All predicate needs children"),
    (lambda d: setattr(d.input_mapper, "kind", zk.HookInputMapperKind.HostMapper),
     "host_mapper_id must not be empty"),
    (lambda d: setattr(d.input_mapper, "json_pointer", "no-slash"), "not a JSON pointer"),
    (lambda d: setattr(d, "definition_id", b"\xff"), "not valid UTF-8"),
])
def test_create_refuses_invalid_records(mutate, fragment):
    d = make_data()
    mutate(d)
    with pytest.raises(ValueError, match=fragment):
        zk.HookDefinition.create(d)


@pytest.mark.parametrize("text", [
    "", "[]", "{}", "not json",
])
def test_parse_refuses_non_definitions(text):
    with pytest.raises(ValueError, match="invalid hook definition"):
        zk.HookDefinition.parse(text)


def test_parse_refuses_non_canonical_text():
    text = zk.HookDefinition.create(rich_data()).serialize_canonical()
    with pytest.raises(ValueError, match="not in canonical form"):
        zk.HookDefinition.parse(text.replace(",", ", ", 1))


def test_boundary_error_is_not_a_runtime_error():
    assert issubclass(zk.HookBoundaryBlocked, Exception)
    assert not issubclass(zk.HookBoundaryBlocked, RuntimeError)
