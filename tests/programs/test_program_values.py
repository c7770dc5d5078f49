"""Program surface registration, enums, budgets, usage and the value classes
(sources, bundles, versions): canonical texts, parse and fresh reads."""

import copy
import json
import pickle

import pytest

import zelmarik_engine as zk
from programs_helpers import canonical, js, with_id

PROGRAM_NAMES = ["javascript_authoring_capability_manifest", "ProgramSourceKind", "ExecutionGuarantee",
                 "ProgramTerminalStatus", "ProgramRunBudget", "ProgramUsage", "ProgramSource",
                 "ProgramRegistrySnapshot", "ProgramRegistryBuilder", "ProgramBundle", "ProgramCompiler",
                 "ProgramVersion"]


def test_program_names_live_on_the_module():
    for name in PROGRAM_NAMES:
        assert hasattr(zk._zelmarik, name), name
    # Enum members stay on their class.
    assert not hasattr(zk._zelmarik, "Strict") and not hasattr(zk._zelmarik, "JavaScript")


def test_manifest_function():
    doc = zk.javascript_authoring_capability_manifest.__doc__
    assert "Return the installed QuickJS graph-builder and command vocabulary." in doc
    first, second = zk.javascript_authoring_capability_manifest(), zk.javascript_authoring_capability_manifest()
    assert first == second and first is not second
    builder = [entry["name"] for entry in first["builder"]]
    assert builder[0] == "graph" and "GraphBuilder.node" in builder and "entry" in builder
    assert first["constants"] == {"START": "__start__", "END": "__end__"}
    first["builder"].clear()
    assert zk.javascript_authoring_capability_manifest()["builder"]
    with pytest.raises(TypeError):
        zk.javascript_authoring_capability_manifest(1)


@pytest.mark.parametrize("cls", ["ProgramUsage", "ProgramSource", "ProgramRegistrySnapshot", "ProgramBundle",
                                 "ProgramVersion"])
def test_value_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match=": No constructor defined!$"):
        getattr(zk, cls)()


ENUMS = [
    ("ProgramSourceKind", ["CanonicalJson", "CppBuilder", "JavaScript"]),
    ("ExecutionGuarantee", ["Strict", "Recorded", "Unmanaged"]),
    ("ProgramTerminalStatus", ["Completed", "Interrupted", "Cancelled", "BudgetExhausted", "TimedOut", "Failed",
                               "AmbiguousEffect", "CheckpointIncompatible"]),
]


@pytest.mark.parametrize("name, members", ENUMS)
def test_enum_members_values_and_text(name, members):
    enum = getattr(zk, name)
    assert list(enum.__members__) == members
    assert enum.__doc__ == "Members:" + "".join("\n\n  " + m for m in members)
    for value, member in enumerate(members):
        m = getattr(enum, member)
        assert int(m) == value and m.value == value and hash(m) == value
        assert repr(m) == f"<{name}.{member}: {value}>" and str(m) == f"{name}.{member}"
        assert m == enum(value) and m is not enum(value)
        assert m != value and not (m == value)
        assert bool(m)
        assert pickle.loads(pickle.dumps(m)) == m


def test_enum_edges():
    assert zk.ProgramTerminalStatus(9).name == "???"
    assert repr(zk.ProgramTerminalStatus(9)) == "<ProgramTerminalStatus.???: 9>"
    assert zk.ProgramSourceKind(-1).value == -1
    for bad in (256, -1):
        with pytest.raises(TypeError):
            zk.ExecutionGuarantee(bad)
    assert zk.ExecutionGuarantee.Strict != zk.ProgramTerminalStatus.Completed
    with pytest.raises(TypeError):
        zk.ExecutionGuarantee.Strict < zk.ExecutionGuarantee.Recorded  # noqa: B015


U64 = 2**64 - 1
U32 = 2**32 - 1
BUDGET_FIELDS = [("wall_time_ms", U64), ("model_tokens", U64), ("monetary_microunits", U64),
                 ("max_concurrency", U32), ("max_program_operations", U64), ("max_core_steps", U64),
                 ("max_dynamic_compiles", U64), ("max_child_depth", U32), ("max_total_children", U64)]


class Five:
    def __index__(self):
        return 5


@pytest.mark.parametrize("field, top", BUDGET_FIELDS)
def test_budget_field_conversions(field, top):
    b = zk.ProgramRunBudget()
    assert getattr(b, field) == 0
    setattr(b, field, top)
    assert getattr(b, field) == top
    for refused in (top + 1, -1, 1.0, "5", None, b"5"):
        with pytest.raises(TypeError):
            setattr(b, field, refused)
        assert getattr(b, field) == top  # the old value stays
    setattr(b, field, True)
    assert getattr(b, field) == 1
    setattr(b, field, Five())
    assert getattr(b, field) == 5
    with pytest.raises(AttributeError):
        delattr(b, field)


def test_budget_widths_differ_for_dynamic_compiles():
    b = zk.ProgramRunBudget()
    b.max_dynamic_compiles = 2**32
    assert b.max_dynamic_compiles == 2**32
    with pytest.raises(TypeError):
        b.max_concurrency = 2**32
    with pytest.raises(TypeError):
        zk.ProgramRunBudget(wall_time_ms=1)
    with pytest.raises(TypeError):
        zk.ProgramRunBudget(1)


JS_TEXT = 'graph("g").node("a", "x").edge(START, "a");\n// caf\u00e9 \u2603\n'


def test_source_from_javascript_and_canonical_text():
    src = js(JS_TEXT, "src-1")
    assert src.kind == zk.ProgramSourceKind.JavaScript and src.kind is not zk.ProgramSourceKind.JavaScript
    assert src.source_id == "src-1"
    assert src.source_hash.startswith("sha256:") and len(src.source_hash) == 71
    doc = src.document
    assert doc["text"] == JS_TEXT and doc["kind"] == "JavaScript" and doc is not src.document
    doc["text"] = "changed"
    assert src.document["text"] == JS_TEXT
    text = src.serialize_canonical()
    assert text == canonical(src.document)
    for form in (text, text.encode(), bytearray(text.encode())):
        again = zk.ProgramSource.parse(form)
        assert again.serialize_canonical() == text and again.source_hash == src.source_hash
    assert zk.ProgramSource.from_javascript(source_id="k", source_text="1").source_id == "k"


@pytest.mark.parametrize("call", [
    lambda: zk.ProgramSource.parse(arg0="{}"),
    lambda: zk.ProgramSource.parse(5),
    lambda: zk.ProgramSource.parse(memoryview(b"{}")),
    lambda: zk.ProgramSource.parse(None),
    lambda: zk.ProgramSource.parse("\ud800"),
    lambda: zk.ProgramBundle.parse(arg0="{}"),
    lambda: zk.ProgramVersion.parse(arg0="{}"),
    lambda: zk.ProgramSource.from_javascript("id", None),
])
def test_text_arguments_refused_with_type_error(call):
    with pytest.raises(TypeError):
        call()


def _source_doc():
    return json.loads(js("1;", "s").serialize_canonical())


def _tamper(doc, **changes):
    d = dict(doc)
    d.update(changes)
    return canonical(d)


@pytest.mark.parametrize("text, message", [
    ('{"a":1}', "missing member 'format'"),
    (_tamper(_source_doc(), format="zelmarik.program.bundle/v1"), "unsupported format"),
    (_tamper(_source_doc(), format="something/v9"), "unsupported format"),
    (_tamper(_source_doc(), text="2;"), "source_hash does not match"),
    (_tamper(_source_doc(), kind="CppBuilder"), "only JavaScript"),
    (_tamper(_source_doc(), extra=1), "unknown member 'extra'"),
    (_tamper(_source_doc(), imports=[{"specifier": "fs"}]), "must be empty"),
    (canonical(_source_doc()).replace(":", ": ", 1), "canonical"),
    ("[" * 2000 + "]" * 2000, "depth limit"),
    ("", "canonical text"),
    (b"\xff\xfe", "canonical text"),
], ids=["no-format", "bundle-format", "unknown-format", "hash", "kind", "extra", "imports", "whitespace", "deep",
        "empty", "not-utf8"])
def test_source_parse_refusals(text, message):
    with pytest.raises(ValueError, match=message):
        zk.ProgramSource.parse(text)


def test_source_refuses_non_utf8_text():
    with pytest.raises(ValueError, match="not valid UTF-8"):
        zk.ProgramSource.from_javascript("id", b"graph('\xff')")


VERSION_RECORD = {"format": "zelmarik.program.version/v1", "bundle_id": "bundle_" + "a" * 64,
                  "owner_scope": "tenant-7", "execution_guarantee": "Recorded",
                  "admission_profile": "python-local-program-profile", "policy": "python-local-program-policy"}


def test_version_parse_and_fresh_reads():
    text = canonical(with_id("version", VERSION_RECORD))
    for form in (text, text.encode(), bytearray(text.encode())):
        v = zk.ProgramVersion.parse(form)
        assert v.serialize_canonical() == text
    assert v.owner_scope == "tenant-7" and not hasattr(v, "ownership_scope")
    assert v.bundle_id == VERSION_RECORD["bundle_id"] and v.id.startswith("version_")
    assert v.execution_guarantee == zk.ExecutionGuarantee.Recorded
    with pytest.raises(AttributeError):
        v.owner_scope = "x"
    with pytest.raises(AttributeError):
        v.anything = 1


@pytest.mark.parametrize("change, message", [
    ({"owner_scope": "tenant-8"}, "id does not match"),
    ({"execution_guarantee": "Sometimes"}, "unknown execution guarantee"),
    ({"id": 5}, "missing member 'id'"),
])
def test_version_parse_refusals(change, message):
    record = with_id("version", VERSION_RECORD)
    record.update(change)
    if "execution_guarantee" in change:
        record = with_id("version", {k: v for k, v in record.items() if k != "id"})
    with pytest.raises(ValueError, match=message):
        zk.ProgramVersion.parse(canonical(record))


@pytest.mark.parametrize("make", [lambda: js("1;"), lambda: zk.ProgramRunBudget(), lambda: zk.ProgramRegistryBuilder()])
def test_no_copy_or_pickle(make):
    obj = make()
    for op in (copy.copy, copy.deepcopy, pickle.dumps):
        with pytest.raises(TypeError):
            op(obj)
