"""Checkpoint, PendingWrite and CheckpointPhase as value records."""
import asyncio
import collections.abc
import os
import pickle
import subprocess
import sys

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


FORKED_IDS = r"""
import os, sys
import zelmarik_engine as z
z.Checkpoint.generate_id()
pipes = []
for _ in range(2):
    r, w = os.pipe()
    if os.fork() == 0:
        os.write(w, z.Checkpoint.generate_id().encode())
        os._exit(0)
    os.close(w)
    pipes.append(r)
ids = [z.Checkpoint.generate_id()]
for r in pipes:
    os.wait()
    ids.append(os.read(r, 100).decode())
print(" ".join(ids))
"""


def test_forked_children_make_their_own_ids():
    """A child made by fork() does not repeat its parent's random bits (nor
    its sibling's), even within the parent's millisecond."""
    out = subprocess.run([sys.executable, "-c", FORKED_IDS], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    ids = out.stdout.split()
    assert len(ids) == 3 and all(len(i) == 25 for i in ids)
    assert len({i[17:] for i in ids}) == 3


class _Count(z.GraphNode):
    def run(self, input):  # noqa: A002
        return z.ChannelWrite("n", input.state.get("n") + 1)


z.NodeFactory.register_type("records_count", lambda name, config, ctx: _Count(name))


def test_ids_made_on_engine_threads_at_once_are_unique():
    """Many runs saving checkpoints at once, on the engine's threads."""
    store = z.InMemoryCheckpointStore()
    graph = {"schema_version": 1, "name": "ids", "channels": {"n": {"default": 0}},
             "nodes": [{"name": f"s{i}", "type": "records_count"} for i in range(20)],
             "edges": [{"from": "__start__", "to": "s0"}]
             + [{"from": f"s{i}", "to": f"s{i + 1}"} for i in range(19)]
             + [{"from": "s19", "to": "__end__"}]}
    engine = z.GraphEngine.compile(graph, z.NodeContext(), store)

    async def many():
        await asyncio.gather(*(engine.run_async(z.RunConfig(f"ids-{n}")) for n in range(40)))

    asyncio.run(many())
    ids = [cp.id for n in range(40) for cp in store.list(f"ids-{n}", 100)]
    assert len(ids) == len(set(ids)) and len(ids) >= 40 * 20
