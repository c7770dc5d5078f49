"""Hooks called by graph runs: the run phases reach Python callbacks on the
runner thread, and a mandatory hook that fails blocks the run."""

import gc
import sys
import weakref
from pathlib import Path

import pytest

import zelmarik_engine as zk

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "engine"))
from engine_helpers import chain, compile_graph, node_type, write  # noqa: E402


def definition(definition_id, phase, target_id="t", **fields):
    d = zk.HookDefinitionData()
    d.definition_id = definition_id
    d.target_id = target_id
    d.phase = phase
    for name, value in fields.items():
        setattr(d, name, value)
    return zk.HookDefinition.create(d)


def simple_engine(fail=False):
    def step(node, input):  # noqa: A002
        if fail:
            raise ValueError("node broke")
        return zk.NodeResult([write("out", "done")])

    return compile_graph(chain(node_type(step)))


PHASES = (zk.HookPhase.MessageAdmitted, zk.HookPhase.BeforeTerminalPublication, zk.HookPhase.RunFailed)


def recording_runtime(seen, failure_mode=zk.HookFailureMode.FailClosed):
    defs = [definition(f"d{i}", phase, failure_mode=failure_mode) for i, phase in enumerate(PHASES)]
    return zk.create_hook_runtime(defs, {"t": lambda i, t, d: seen.append((t, d))})


def test_run_publishes_admission_and_terminal_events():
    seen = []
    engine = simple_engine()
    engine.set_hook_runtime(recording_runtime(seen))
    result = engine.run(zk.RunConfig(input={"a": 1}, thread_id="th"))
    assert [t for t, _ in seen] == ["MessageAdmitted", "BeforeTerminalPublication"]
    assert seen[0][1]["input"] == {"a": 1} and seen[0][1]["thread_id"] == "th"
    assert seen[1][1]["output"] == result.output


def test_failed_run_publishes_run_failed_and_keeps_its_error():
    seen = []
    engine = simple_engine(fail=True)
    engine.set_hook_runtime(recording_runtime(seen))
    with pytest.raises(Exception, match="node broke"):
        engine.run(zk.RunConfig())
    assert [t for t, _ in seen] == ["MessageAdmitted", "RunFailed"]
    assert "node 'n0' failed" in seen[1][1]["error"]


def test_failing_mandatory_hook_blocks_the_run():
    def refuse(*args):
        raise PermissionError("not allowed")

    engine = simple_engine()
    engine.set_hook_runtime(zk.create_hook_runtime([definition("gate", zk.HookPhase.MessageAdmitted)],
                                                   {"t": refuse}))
    with pytest.raises(zk.HookBoundaryBlocked,
                       match="^hook gate blocked MessageAdmitted: PermissionError: not allowed"):
        engine.run(zk.RunConfig())
    engine.set_hook_runtime(None)
    engine.run(zk.RunConfig())


def test_checkpoint_hook_sees_each_saved_checkpoint():
    seen = []
    engine = simple_engine()
    engine.set_checkpoint_store(zk.InMemoryCheckpointStore())
    engine.set_hook_runtime(zk.create_hook_runtime([definition("cp", zk.HookPhase.CheckpointPublished)],
                                                   {"t": lambda i, t, d: seen.append(d)}))
    result = engine.run(zk.RunConfig(thread_id="th"))
    assert seen and seen[-1]["checkpoint_id"] == result.checkpoint_id


@pytest.mark.asan
def test_runtime_installed_on_an_engine_outlives_its_python_object():
    class Callback:
        def __init__(self):
            self.calls = 0

        def __call__(self, *args):
            self.calls += 1

    cb = Callback()
    ref = weakref.ref(cb)
    engine = simple_engine()
    engine.set_hook_runtime(zk.create_hook_runtime([definition("a", zk.HookPhase.MessageAdmitted)], {"t": cb}))
    del cb
    gc.collect()
    engine.run(zk.RunConfig())
    assert ref().calls == 1
    engine.set_hook_runtime(None)
    del engine
    gc.collect()
    assert ref() is None
