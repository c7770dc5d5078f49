"""Hooks called by graph runs: the run phases reach Python callbacks on the
runner thread, and a mandatory hook that fails blocks the run."""

import gc
import weakref

import pytest

import zelmarik_engine as zk


PHASES = (zk.HookPhase.MessageAdmitted, zk.HookPhase.BeforeTerminalPublication, zk.HookPhase.RunFailed)


def recording_runtime(hook_kit, seen, failure_mode=zk.HookFailureMode.FailClosed):
    defs = [hook_kit.definition(f"d{i}", phase, failure_mode=failure_mode) for i, phase in enumerate(PHASES)]
    return zk.create_hook_runtime(defs, {"t": lambda i, t, d: seen.append((t, d))})


@pytest.mark.parametrize("config, admitted", [
    (lambda: zk.RunConfig(input={"a": 1}, thread_id="th"), {"a": 1}),
    (lambda: zk.RunConfig(input={}, thread_id="th"), {}),
    (lambda: zk.RunConfig(thread_id="th"), {}),  # the default input: an empty dict
])
def test_run_publishes_admission_and_terminal_events(hook_kit, config, admitted):
    seen = []
    engine = hook_kit.simple_engine()
    engine.set_hook_runtime(recording_runtime(hook_kit, seen))
    result = engine.run(config())
    assert [t for t, _ in seen] == ["MessageAdmitted", "BeforeTerminalPublication"]
    assert seen[0][1]["input"] == admitted and seen[0][1]["thread_id"] == "th"
    assert seen[1][1]["output"] == result.output


def test_failed_run_publishes_run_failed_and_keeps_its_error(hook_kit):
    seen = []
    engine = hook_kit.simple_engine(fail=True)
    engine.set_hook_runtime(recording_runtime(hook_kit, seen))
    with pytest.raises(Exception, match="node broke"):
        engine.run(zk.RunConfig())
    assert [t for t, _ in seen] == ["MessageAdmitted", "RunFailed"]
    assert "node 'n0' failed" in seen[1][1]["error"]


def test_run_failed_carries_the_text_of_the_hook_that_blocked_the_run(hook_kit):
    from weather_agent import ASK, Model, Tool, agent

    def refuse(*args):
        raise PermissionError("refund over 100 needs a manager")

    seen = []
    engine = agent(Model(), [Tool("sunny")])
    engine.set_hook_runtime(zk.create_hook_runtime(
        [hook_kit.definition("gate", zk.HookPhase.BeforeToolExecution),
         hook_kit.definition("failed", "w", zk.HookPhase.RunFailed)],
        {"t": refuse, "w": lambda i, t, d: seen.append(d)}))
    with pytest.raises(zk.HookBoundaryBlocked, match="refund over 100 needs a manager"):
        engine.run(zk.RunConfig(input=ASK))
    assert [d["error"] for d in seen] == [
        "zelmarik: node 'tools' failed after 1 attempt: hook gate blocked BeforeToolExecution: "
        "PermissionError: refund over 100 needs a manager"]


def test_failing_mandatory_hook_blocks_the_run(hook_kit):
    def refuse(*args):
        raise PermissionError("not allowed")

    engine = hook_kit.simple_engine()
    engine.set_hook_runtime(zk.create_hook_runtime([hook_kit.definition("gate", zk.HookPhase.MessageAdmitted)],
                                                   {"t": refuse}))
    with pytest.raises(zk.HookBoundaryBlocked,
                       match="^hook gate blocked MessageAdmitted: PermissionError: not allowed"):
        engine.run(zk.RunConfig())
    engine.set_hook_runtime(None)
    engine.run(zk.RunConfig())


def test_checkpoint_hook_sees_each_saved_checkpoint(hook_kit):
    seen = []
    engine = hook_kit.simple_engine()
    engine.set_checkpoint_store(zk.InMemoryCheckpointStore())
    engine.set_hook_runtime(zk.create_hook_runtime([hook_kit.definition("cp", zk.HookPhase.CheckpointPublished)],
                                                   {"t": lambda i, t, d: seen.append(d)}))
    result = engine.run(zk.RunConfig(thread_id="th"))
    assert seen and seen[-1]["checkpoint_id"] == result.checkpoint_id


@pytest.mark.asan
def test_runtime_installed_on_an_engine_outlives_its_python_object(hook_kit):
    class Callback:
        def __init__(self):
            self.calls = 0

        def __call__(self, *args):
            self.calls += 1

    cb = Callback()
    ref = weakref.ref(cb)
    engine = hook_kit.simple_engine()
    engine.set_hook_runtime(zk.create_hook_runtime([hook_kit.definition("a", zk.HookPhase.MessageAdmitted)], {"t": cb}))
    del cb
    gc.collect()
    engine.run(zk.RunConfig())
    assert ref().calls == 1
    engine.set_hook_runtime(None)
    del engine
    gc.collect()
    assert ref() is None
