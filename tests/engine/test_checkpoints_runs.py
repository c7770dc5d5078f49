"""What a run saves in its checkpoint store."""
import pytest

import zelmarik_engine as zk

from engine_helpers import chain, graph, write, node_type
from resume_helpers import STORE_KINDS, ListStore, compile_with, counting, make_store, new_thread

Phase = zk.CheckpointPhase


@pytest.fixture(params=STORE_KINDS)
def store(request):
    return make_store(request.param)


def three_steps():
    a, _ = counting("a")
    b, _ = counting("b")
    c, _ = counting("c")
    return chain(a, b, c, channels={"count": {"default": 0}})


def test_a_run_saves_before_each_step_and_completed(store):
    engine = compile_with(three_steps(), store)
    thread = new_thread()
    result = engine.run(zk.RunConfig(thread, {"count": 10}))
    assert result.output["count"] == 13

    history = engine.get_state_history(thread)
    assert [(c.interrupt_phase, c.step, c.next_nodes, c.current_node) for c in history] == [
        (Phase.Completed, 2, [], "n2"),
        (Phase.After, 1, ["n2"], "n1"),
        (Phase.After, 0, ["n1"], "n0"),
        (Phase.Before, -1, ["n0"], "__start__"),
    ]
    assert [c.channel_values["count"] for c in history] == [13, 12, 11, 10]
    assert [c.channel_versions["count"] for c in history] == [4, 3, 2, 1]
    # Each checkpoint descends from the one before; the first is a root.
    assert [c.parent_id for c in history] == [c.id for c in history[1:]] + [""]
    assert all(c.thread_id == thread and c.timestamp > 0 for c in history)
    assert [c.metadata["source"] for c in history] == ["loop", "loop", "loop", "input"]
    assert result.checkpoint_id == history[0].id


def test_state_view_of_the_latest_checkpoint(store):
    engine = compile_with(three_steps(), store)
    thread = new_thread()
    result = engine.run(zk.RunConfig(thread, {"extra": "x"}))
    assert engine.get_state(thread) == {
        "channels": {"count": {"value": 3, "version": 3}, "extra": {"value": "x", "version": 1}},
        "step": 2, "next": [], "checkpoint_id": result.checkpoint_id}


@pytest.mark.parametrize("thread, with_store", [("", True), ("t", False)])
def test_no_checkpoints_without_a_thread_or_a_store(thread, with_store):
    store = zk.InMemoryCheckpointStore()
    engine = compile_with(three_steps(), store if with_store else None)
    result = engine.run(zk.RunConfig(thread))
    assert result.checkpoint_id == "" and result.output["count"] == 3
    assert store.list(thread) == [] and engine.get_state_history(thread) == []
    assert engine.get_state(thread) is None


def test_runs_of_one_thread_start_fresh_unless_resume_if_exists(store):
    engine = compile_with(three_steps(), store)
    thread = new_thread()
    first = engine.run(zk.RunConfig(thread))
    second = engine.run(zk.RunConfig(thread))
    assert second.output["count"] == 3
    assert len(engine.get_state_history(thread)) == 8
    assert engine.get_state_history(thread)[3].parent_id == ""  # the second run's chain is a new root

    third = engine.run(zk.RunConfig(thread, {"extra": 1}, resume_if_exists=True))
    assert third.output == {"count": 6, "extra": 1}
    before = engine.get_state_history(thread)[3]
    assert before.interrupt_phase == Phase.Before and before.parent_id == second.checkpoint_id
    assert first.checkpoint_id != second.checkpoint_id


def test_resume_if_exists_on_a_new_thread_is_a_fresh_run(store):
    engine = compile_with(three_steps(), store)
    assert engine.run(zk.RunConfig(new_thread(), resume_if_exists=True)).output["count"] == 3


def test_sends_and_barriers_are_recorded_for_the_next_step():
    fan = node_type(lambda node, inp: [zk.Send("work", {"item": i}) for i in (1, 2)])
    work = node_type(lambda node, inp: write("items", [inp.state.get("item")]))
    other = node_type(lambda node, inp: write("other", 1))
    join = node_type(lambda node, inp: write("joined", True))
    definition = graph({"fan": fan, "work": work, "other": other, "join": join},
                       [("__start__", "fan"), ("__start__", "other"), ("other", "__end__"),
                        {"type": "barrier", "from": ["fan", "work"], "to": "join", "name": "fw"},
                        ("join", "__end__")],
                       {"items": {"reducer": "append", "default": []}})
    definition["nodes"][0]["targets"] = ["work"]
    store = zk.InMemoryCheckpointStore()
    engine = compile_with(definition, store)
    thread = new_thread()
    result = engine.run(zk.RunConfig(thread))
    assert result.output["items"] == [1, 2] and result.output["joined"] is True

    after_fan = engine.get_state_history(thread)[::-1][1]
    assert after_fan.next_nodes == ["work", "work"]
    assert after_fan.metadata["sends"] == [{"node": "work", "input": {"item": 1}, "index": 0},
                                           {"node": "work", "input": {"item": 2}, "index": 1}]
    assert after_fan.barrier_state == {"fw": {"fan"}}


def test_compile_and_set_checkpoint_store_keep_the_store_object():
    store = ListStore()
    engine = compile_with(three_steps(), store)
    assert engine._pycheckpointstore is store
    engine.run(zk.RunConfig("t"))
    assert len(store.saved) == 4

    other = zk.InMemoryCheckpointStore()
    engine.set_checkpoint_store(other)
    assert engine._pycheckpointstore is other
    engine.run(zk.RunConfig("t"))
    assert len(store.saved) == 4 and len(other.list("t")) == 4

    engine.set_checkpoint_store(None)
    assert engine._pycheckpointstore is None
    assert engine.run(zk.RunConfig("t")).checkpoint_id == ""


def test_a_python_store_installed_and_dropped_stays_alive_with_the_engine():
    engine = compile_with(three_steps())
    engine.set_checkpoint_store(ListStore())
    thread = new_thread()
    engine.run(zk.RunConfig(thread))
    assert len(engine.get_state_history(thread)) == 4


@pytest.mark.parametrize("bad", [1, "store", zk.RunConfig()])
def test_store_arguments_that_are_not_stores(bad):
    with pytest.raises(RuntimeError, match="Unable to cast"):
        compile_with(three_steps(), bad)
    engine = compile_with(three_steps())
    with pytest.raises(RuntimeError, match="Unable to cast"):
        engine.set_checkpoint_store(bad)
    assert engine._pycheckpointstore is None


class NoSave(zk.CheckpointStore):
    def load_latest(self, thread_id):
        return None

    def load_by_id(self, checkpoint_id):
        return None

    def list(self, thread_id, limit):
        return []

    def delete_thread(self, thread_id):
        pass


def test_python_store_without_save_fails_the_run_with_the_pure_virtual_text():
    engine = compile_with(three_steps(), NoSave())
    with pytest.raises(RuntimeError, match=r'^Tried to call pure virtual function "CheckpointStore::save"$'):
        engine.run(zk.RunConfig("t"))


def test_the_plain_base_store_refuses_runs_instead_of_dropping_checkpoints():
    engine = compile_with(three_steps(), zk.CheckpointStore())
    with pytest.raises(RuntimeError):
        engine.run(zk.RunConfig("t"))


def test_a_store_failure_fails_the_run():
    class Broken(ListStore):
        def save(self, checkpoint):
            if checkpoint.step == 1:
                raise OSError("disk full")
            super().save(checkpoint)

    store = Broken()
    engine = compile_with(three_steps(), store)
    with pytest.raises(OSError, match="disk full"):
        engine.run(zk.RunConfig("t"))
    assert [c.step for c in store.saved] == [-1, 0]


@pytest.mark.asan
@pytest.mark.parametrize("kind", ["memory", "python"])
def test_fan_out_on_the_worker_pool_records_every_task(kind):
    store = make_store(kind)
    fan = node_type(lambda node, inp: [zk.Send("work", {"item": i}) for i in range(8)])
    work = node_type(lambda node, inp: write("items", [inp.state.get("item")]))
    definition = graph({"fan": fan, "work": work}, [("__start__", "fan"), ("work", "__end__")],
                       {"items": {"reducer": "append", "default": []}})
    definition["nodes"][0]["targets"] = ["work"]
    engine = compile_with(definition, store)
    engine.set_worker_count(4)
    thread = new_thread()
    result = engine.run(zk.RunConfig(thread))
    assert sorted(result.output["items"]) == list(range(8))
    assert [c.interrupt_phase for c in engine.get_state_history(thread)] == [
        Phase.Completed, Phase.After, Phase.Before]
