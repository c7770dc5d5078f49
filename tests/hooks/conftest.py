"""The hook tests' shared set-up: one `hook_kit` fixture with the builders
every hook test file uses (definitions, predicates, a one-node engine, a
publication on an engine thread)."""

import sys
import types
from pathlib import Path

import pytest

import zelmarik_engine as zk

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "engine"))
from engine_helpers import chain, compile_graph, node_type, write  # noqa: E402

WAIT = 30  # seconds any single wait of the hook tests may take before it counts as a hang


def definition(definition_id="d1", *parts, **fields):
    """A created HookDefinition. Positional parts after the id are told
    apart by type: a str is the target id, a HookPhase the phase, a
    HookDelivery the delivery. Defaults: target "t", CheckpointPublished."""
    d = zk.HookDefinitionData()
    d.definition_id = definition_id
    d.target_id = "t"
    d.phase = zk.HookPhase.CheckpointPublished
    for part in parts:
        if isinstance(part, str):
            d.target_id = part
        elif isinstance(part, zk.HookPhase):
            d.phase = part
        elif isinstance(part, zk.HookDelivery):
            d.delivery = part
        else:
            raise TypeError(f"definition(): cannot place {part!r}")
    for name, value in fields.items():
        setattr(d, name, value)
    return zk.HookDefinition.create(d)


def predicate(kind=None, children=(), **fields):
    p = zk.HookPredicate()
    if kind is not None:
        p.kind = kind
    if children:
        p.children = list(children)
    for name, value in fields.items():
        setattr(p, name, value)
    return p


def simple_engine(fail=False):
    """One node writing "done" to `out` (raising "node broke" when fail)."""
    def step(node, input):  # noqa: A002
        if fail:
            raise ValueError("node broke")
        return zk.NodeResult([write("out", "done")])

    return compile_graph(chain(node_type(step)))


def publish(tk, runtime, phase=zk.HookPhase.CheckpointPublished, event_id="e1", data='{"x": 1}'):
    """Publishes one event on an engine thread; returns its receipts."""
    return tk.hook_publish(runtime, phase, event_id, data)


KIT = types.SimpleNamespace(definition=definition, predicate=predicate, simple_engine=simple_engine,
                            publish=publish, WAIT=WAIT)


@pytest.fixture
def hook_kit():
    """definition, predicate, simple_engine, publish and WAIT."""
    return KIT
