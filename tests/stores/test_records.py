"""Checkpoint, PendingWrite and CheckpointPhase as value records."""
import collections.abc
import pickle

import pytest

import zelmarik_engine as z

CHECKPOINT_DEFAULTS = {
    "id": "",
    "thread_id": "",
    "channel_values": None,
    "channel_versions": None,
    "parent_id": "",
    "current_node": "",
    "next_nodes": [],
    "interrupt_phase": z.CheckpointPhase.Completed,
    "barrier_state": {},
    "metadata": None,
    "step": 0,
    "timestamp": 0,
    "schema_version": 4,
}

PENDING_WRITE_DEFAULTS = {
    "task_id": "",
    "task_path": "",
    "node_name": "",
    "writes": None,
    "command": None,
    "sends": None,
    "step": 0,
    "timestamp": 0,
}


@pytest.mark.parametrize(
    "cls, defaults", [(z.Checkpoint, CHECKPOINT_DEFAULTS), (z.PendingWrite, PENDING_WRITE_DEFAULTS)]
)
def test_new_record_has_the_initial_values(cls, defaults):
    record = cls()
    assert [name for name in dir(record) if name in defaults] == sorted(defaults)
    for name, value in defaults.items():
        assert getattr(record, name) == value, name


def test_phase_members_and_enum_behaviour():
    P = z.CheckpointPhase
    assert list(P.__members__) == ["Before", "After", "Completed", "NodeInterrupt", "Updated"]
    assert [int(m) for m in P.__members__.values()] == [0, 1, 2, 3, 4]
    assert pickle.loads(pickle.dumps(P.Updated)) == P.Updated
    assert P(3) == P.NodeInterrupt and P.NodeInterrupt != 3
    assert not any(hasattr(z._zelmarik, name) for name in P.__members__)


@pytest.mark.parametrize(
    "field, value, expected",
    [
        ("channel_values", {1: "a", "b": [1, 2.5, None]}, {"1": "a", "b": [1, 2.5, None]}),
        ("channel_versions", {"a": 3}, {"a": 3}),
        ("metadata", ("x", 1), ["x", 1]),
        ("next_nodes", ("a", "b"), ["a", "b"]),
        ("next_nodes", (n for n in ["g1", "g2"]), ["g1", "g2"]),
        ("next_nodes", {"k": 1}.keys(), ["k"]),
        ("barrier_state", {"b": {"y", "x"}, "a": frozenset({"z"})}, {"a": {"z"}, "b": {"x", "y"}}),
        ("barrier_state", collections.OrderedDict(b={"n"}), {"b": {"n"}}),
        ("interrupt_phase", z.CheckpointPhase(3), z.CheckpointPhase.NodeInterrupt),
        ("schema_version", 4294967295, 4294967295),
        ("step", True, 1),
        ("step", -(2**63), -(2**63)),
        ("timestamp", 2**63 - 1, 2**63 - 1),
        ("id", b"raw-id", "raw-id"),
        ("thread_id", "th\u00e9", "th\u00e9"),
    ],
)
def test_checkpoint_field_conversions(field, value, expected):
    cp = z.Checkpoint()
    setattr(cp, field, value)
    assert getattr(cp, field) == expected
    if field == "barrier_state":
        assert list(cp.barrier_state) == sorted(expected)


@pytest.mark.parametrize(
    "field, value",
    [
        ("next_nodes", "ab"),
        ("next_nodes", 5),
        ("barrier_state", {"a": ["x"]}),
        ("barrier_state", {"a": ("x",)}),
        ("barrier_state", {1: {"x"}}),
        ("barrier_state", [("a", {"x"})]),
        ("interrupt_phase", 3),
        ("interrupt_phase", None),
        ("schema_version", -1),
        ("schema_version", 4294967296),
        ("step", 1.5),
        ("step", 2**63),
        ("timestamp", "1"),
        ("id", None),
    ],
)
def test_refused_values_leave_the_field_unchanged(field, value):
    cp = z.Checkpoint()
    before = getattr(cp, field)
    with pytest.raises(TypeError):
        setattr(cp, field, value)
    assert getattr(cp, field) == before


def test_reads_are_copies():
    cp = z.Checkpoint()
    cp.channel_values = {"a": [1]}
    cp.next_nodes = ["n"]
    cp.barrier_state = {"b": {"x"}}
    cp.channel_values["new"] = 1
    cp.channel_values["a"].append(2)
    cp.next_nodes.append("m")
    cp.barrier_state["b"].add("y")
    assert cp.channel_values == {"a": [1]}
    assert cp.next_nodes == ["n"]
    assert cp.barrier_state == {"b": {"x"}}
    phase = cp.interrupt_phase
    cp.interrupt_phase = z.CheckpointPhase.Before
    assert phase == z.CheckpointPhase.Completed


def test_json_setter_errors_keep_the_old_value():
    cp = z.Checkpoint()
    cp.metadata = {"ok": 1}
    with pytest.raises(RuntimeError):
        cp.metadata = {"big": 10**400}
    with pytest.raises(RuntimeError):
        cp.metadata = "\ud800"
    assert cp.metadata == {"ok": 1}


def test_iteration_errors_pass_through():
    def boom():
        yield "a"
        raise KeyError("from generator")

    cp = z.Checkpoint()
    with pytest.raises(KeyError, match="from generator"):
        cp.next_nodes = boom()
    assert cp.next_nodes == []


def test_invalid_utf8_text_raises_on_read():
    cp = z.Checkpoint()
    cp.current_node = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        cp.current_node
    w = z.PendingWrite()
    w.node_name = b"\xc3"
    with pytest.raises(UnicodeDecodeError):
        w.node_name


def test_pending_write_fields_round_trip():
    w = z.PendingWrite()
    w.task_id, w.task_path, w.node_name = "t1", "root/0", "node"
    w.writes = [["ch", 1]]
    w.command = {"goto": "x"}
    w.sends = [{"node": "y", "arg": {}}]
    w.step, w.timestamp = 7, 1234
    assert (w.task_id, w.task_path, w.node_name) == ("t1", "root/0", "node")
    assert (w.writes, w.command, w.sends, w.step, w.timestamp) == (
        [["ch", 1]], {"goto": "x"}, [{"node": "y", "arg": {}}], 7, 1234)
    with pytest.raises(TypeError):
        w.step = 0.5


def test_records_have_object_identity_semantics():
    a, b = z.Checkpoint(), z.Checkpoint()
    assert a != b
    with pytest.raises(AttributeError):
        a.extra = 1
    with pytest.raises(TypeError):
        z.Checkpoint(id="x")


def test_generated_ids_are_unique_and_time_ordered():
    ids = [z.Checkpoint.generate_id() for _ in range(5000)]
    assert len(set(ids)) == len(ids)
    assert ids == sorted(ids)  # many fall within one millisecond
    assert all(isinstance(i, str) and len(i) == 25 and i[16] == "-" for i in ids)
    cp = z.Checkpoint()
    z.Checkpoint.generate_id()
    assert cp.id == ""
