"""Interrupts, resume, resume_from and resume_if_exists."""
import pytest

import zelmarik_engine as zk

from engine_helpers import graph, node_type, write
from resume_helpers import STORE_KINDS, ask_graph, compile_with, counting, fan_out_of_three, make_store, new_thread

Phase = zk.CheckpointPhase


@pytest.fixture(params=STORE_KINDS)
def store(request):
    return make_store(request.param)


def test_interrupt_then_resume_finishes_with_the_answer(store):
    definition, calls = ask_graph()
    engine = compile_with(definition, store)
    thread = new_thread()
    paused = engine.run(zk.RunConfig(thread))
    assert paused.interrupted and paused.interrupt_node == "ask"
    assert paused.interrupt_value == {"reason": "approve?", "value": {"node": "ask"}}
    assert paused.output == {"answer": None, "prepared": 1, "finished": None}
    latest = engine.get_state_history(thread)[0]
    assert (latest.interrupt_phase, latest.next_nodes, latest.id) == (Phase.NodeInterrupt, ["ask"], paused.checkpoint_id)
    assert latest.metadata["interrupt"] == paused.interrupt_value
    assert engine.get_state(thread)["next"] == ["ask"]

    done = engine.resume(thread, "yes")
    assert not done.interrupted
    assert done.output == {"answer": "yes", "prepared": 1, "finished": 1}
    assert done.execution_trace == ["ask", "done"]
    assert calls == {"prep": ["prep"], "ask": [None, "yes"], "done": ["done"]}
    assert engine.get_state_history(thread)[0].interrupt_phase == Phase.Completed
    # The resume claimed the pause before its step ran: a copy of the pause
    # between it and the step's checkpoint.
    history = engine.get_state_history(thread)
    (claim,) = [c for c in history if c.parent_id == paused.checkpoint_id]
    assert (claim.interrupt_phase, claim.next_nodes, claim.step) == (Phase.NodeInterrupt, ["ask"], latest.step)
    assert claim.metadata["source"] == "resume" and claim.metadata["interrupt"] == paused.interrupt_value
    assert [c.parent_id for c in history].count(claim.id) == 1


def test_resume_with_none_interrupts_again():
    definition, calls = ask_graph()
    engine = compile_with(definition, zk.InMemoryCheckpointStore())
    thread = new_thread()
    engine.run(zk.RunConfig(thread))
    again = engine.resume(thread)
    assert again.interrupted and calls["ask"] == [None, None]
    assert engine.resume(thread, None).interrupted
    assert engine.resume(thread, "ok").output["answer"] == "ok"


@pytest.mark.parametrize("answer", [False, 0, "", {}, [1, {"a": None}]])
def test_falsy_and_structured_answers_reach_the_node(answer):
    definition, calls = ask_graph()
    engine = compile_with(definition, zk.InMemoryCheckpointStore())
    thread = new_thread()
    engine.run(zk.RunConfig(thread))
    # A falsy answer is still an answer: the node writes it.
    result = engine.resume(thread, answer)
    assert not result.interrupted and result.output["answer"] == answer
    assert calls["ask"][-1] == answer and type(calls["ask"][-1]) is type(answer)


@pytest.mark.parametrize("reducer, start, answer, turn", [
    ("append", [{"role": "user", "content": "hi"}], "yes", "yes"),
    ("overwrite", [{"role": "user", "content": "hi"}], "yes", "yes"),
    ("append", [], {"approve": True}, '{"approve":true}'),
])
def test_the_answer_is_a_user_turn_in_messages(reducer, start, answer, turn):
    definition, _ = ask_graph({"answer": {}, "prepared": {}, "finished": {},
                               "messages": {"reducer": reducer, "default": []}})
    engine = compile_with(definition, zk.InMemoryCheckpointStore())
    thread = new_thread()
    engine.run(zk.RunConfig(thread, {"messages": start}))
    result = engine.resume(thread, answer)
    assert result.output["messages"] == start + [{"role": "user", "content": turn}]


def test_no_user_turn_without_a_messages_channel_or_for_none():
    definition, _ = ask_graph()
    engine = compile_with(definition, zk.InMemoryCheckpointStore())
    thread = new_thread()
    engine.run(zk.RunConfig(thread))
    assert "messages" not in engine.resume(thread, "yes").output

    definition, _ = ask_graph({"answer": {}, "messages": {"reducer": "append", "default": []}})
    engine = compile_with(definition, zk.InMemoryCheckpointStore())
    engine.run(zk.RunConfig(thread))
    assert engine.resume(thread, None).output["messages"] == []


@pytest.mark.parametrize("kind", ["memory", "sqlite-file", "python"])
def test_two_engines_share_one_store(kind, tmp_path):
    store = zk.SqliteCheckpointStore(str(tmp_path / "cp.db")) if kind == "sqlite-file" else make_store(
        "python-writes" if kind == "python" else kind)
    definition, calls = ask_graph()
    first = compile_with(definition, store)
    second = compile_with(definition, store)
    thread = new_thread()
    assert first.run(zk.RunConfig(thread)).interrupted
    assert second.get_state(thread)["next"] == ["ask"]
    done = second.resume(thread, "from the other engine")
    assert done.output["answer"] == "from the other engine" and done.output["finished"] == 1
    assert calls["prep"] == ["prep"]


@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("kind", STORE_KINDS + ["native-without-writes"])
def test_finished_siblings_are_not_run_again(kind, workers):
    if kind == "native-without-writes":
        from zelmarik_engine import _zelmarik_testkit as tk
        store = tk.checkpoints_only_store()
    else:
        store = make_store(kind)
    definition, calls = fan_out_of_three()
    engine = compile_with(definition, store)
    engine.set_worker_count(workers)
    thread = new_thread()
    paused = engine.run(zk.RunConfig(thread))
    assert paused.interrupted and paused.interrupt_node == "b"
    assert calls == {"a": 1, "b": 1, "c": 1, "join": 0}
    assert paused.output["done"] == []

    done = engine.resume(thread, "go")
    assert calls == {"a": 1, "b": 2, "c": 1, "join": 1}
    assert done.output["done"] == ["a", "b", "c", "join"]  # committed in task order
    assert done.execution_trace == ["b", "join"]
    if kind == "native-without-writes":
        # The engine kept the writes itself; the store never saw them.
        assert tk.dropped_writes(store) == 0


def test_a_second_interrupt_in_the_resumed_step_keeps_the_finished_work():
    calls = {"a": 0, "b": 0, "c": 0}
    answers = {}

    def make(name):
        def run(node, inp):
            calls[name] += 1
            if name == "a":
                return write("done", [name])
            # b and c each want a different answer.
            value = inp.ctx.resume_value
            if value != name:
                raise zk.NodeInterrupt("need " + name)
            answers[name] = value
            return write("done", [name])
        return node_type(run)

    definition = graph({n: make(n) for n in calls},
                       [("__start__", "a"), ("__start__", "b"), ("__start__", "c"), ("a", "__end__")],
                       {"done": {"reducer": "append", "default": []}})
    engine = compile_with(definition, zk.InMemoryCheckpointStore())
    thread = new_thread()
    assert engine.run(zk.RunConfig(thread)).interrupt_node == "b"
    assert engine.resume(thread, "b").interrupt_node == "c"
    done = engine.resume(thread, "c")
    assert done.output["done"] == ["a", "b", "c"]
    assert calls == {"a": 1, "b": 2, "c": 3}


def test_sends_keep_their_inputs_across_a_resume():
    seen = []

    def work(node, inp):
        item = inp.state.get("item")
        seen.append((item, inp.ctx.resume_value))
        if item == 2 and inp.ctx.resume_value is None:
            raise zk.NodeInterrupt("item 2")
        return write("items", [item * 10])

    fan = node_type(lambda node, inp: [zk.Send("work", {"item": i}) for i in (1, 2, 3)])
    definition = graph({"fan": fan, "work": node_type(work)}, [("__start__", "fan"), ("work", "__end__")],
                       {"items": {"reducer": "append", "default": []}})
    definition["nodes"][0]["targets"] = ["work"]
    engine = compile_with(definition, zk.InMemoryCheckpointStore())
    thread = new_thread()
    assert engine.run(zk.RunConfig(thread)).interrupted
    done = engine.resume(thread, "ok")
    assert done.output["items"] == [10, 20, 30]
    assert seen == [(1, None), (2, None), (3, None), (2, "ok")]


@pytest.mark.parametrize("setup, message", [
    ("no-store", "needs a checkpoint store"),
    ("no-checkpoint", "has no checkpoint to resume"),
    ("completed", r"is not waiting at an interrupt \(its latest checkpoint is Completed\)"),
    ("no-thread", "needs a thread id"),
])
def test_resume_refuses_what_is_not_paused(setup, message):
    definition, _ = ask_graph()
    store = None if setup == "no-store" else zk.InMemoryCheckpointStore()
    engine = compile_with(definition, store)
    thread = "" if setup == "no-thread" else new_thread()
    if setup == "completed":
        engine.run(zk.RunConfig(thread))
        engine.resume(thread, "yes")
    before = len(engine.get_state_history(thread))
    with pytest.raises((RuntimeError, ValueError), match=message):
        engine.resume(thread, "again")
    assert len(engine.get_state_history(thread)) == before


def test_resume_arguments_are_checked_before_the_engine_runs():
    engine = compile_with(ask_graph()[0], zk.InMemoryCheckpointStore())
    with pytest.raises(TypeError):
        engine.resume(None)
    with pytest.raises(RuntimeError):
        engine.resume("t", "\ud800")  # a lone surrogate has no JSON form
    assert engine.get_state_history("t") == []


# ---- resume_from -------------------------------------------------------------------


def three_counters():
    a, a_calls = counting("a")
    b, b_calls = counting("b")
    c, c_calls = counting("c")
    definition = graph({"a": a, "b": b, "c": c}, [("__start__", "a"), ("a", "b"), ("b", "c"), ("c", "__end__")],
                       {"count": {"default": 0}})
    return definition, (a_calls, b_calls, c_calls)


def test_history_is_newest_first_and_resume_from_the_oldest_runs_from_there(store):
    definition, (a, b, c) = three_counters()
    engine = compile_with(definition, store)
    thread = new_thread()
    engine.run(zk.RunConfig(thread, {"count": 100}))
    history = engine.get_state_history(thread)
    assert [h.step for h in history] == [2, 1, 0, -1]
    oldest, middle = history[-1], history[-2]

    again = engine.resume_from(zk.RunConfig(thread), oldest.id)
    assert again.execution_trace == ["a", "b", "c"] and again.output["count"] == 103
    from_middle = engine.resume_from(zk.RunConfig(thread), middle.id)  # after step 0: b and c run
    assert from_middle.execution_trace == ["b", "c"] and from_middle.output["count"] == 103
    newest = engine.get_state_history(thread, 2)
    assert newest[1].parent_id == middle.id and newest[0].id == from_middle.checkpoint_id
    assert (len(a), len(b), len(c)) == (2, 3, 3)


def test_resume_from_a_completed_checkpoint_runs_nothing():
    definition, _ = three_counters()
    engine = compile_with(definition, zk.InMemoryCheckpointStore())
    thread = new_thread()
    done = engine.run(zk.RunConfig(thread))
    again = engine.resume_from(zk.RunConfig(thread), done.checkpoint_id)
    assert again.execution_trace == [] and again.output == done.output and again.checkpoint_id == done.checkpoint_id
    assert len(engine.get_state_history(thread)) == 4


def test_resume_from_an_interrupt_with_an_answer():
    definition, calls = ask_graph()
    engine = compile_with(definition, zk.InMemoryCheckpointStore())
    thread = new_thread()
    paused = engine.run(zk.RunConfig(thread))
    done = engine.resume_from(zk.RunConfig(thread), paused.checkpoint_id, "fine")
    assert done.output["answer"] == "fine"
    # The same paused checkpoint can be answered again, differently.
    other = engine.resume_from(zk.RunConfig(thread), paused.checkpoint_id, "other")
    assert other.output["answer"] == "other" and calls["prep"] == ["prep"]


def test_resume_from_continues_a_run_the_step_limit_stopped():
    definition, _ = three_counters()
    engine = compile_with(definition, zk.InMemoryCheckpointStore())
    thread = new_thread()
    stopped = engine.run(zk.RunConfig(thread, max_steps=2))
    assert stopped.max_steps_exhausted and stopped.output["count"] == 2
    assert engine.get_state_history(thread)[0].next_nodes == ["c"]
    done = engine.resume_from(zk.RunConfig(thread), stopped.checkpoint_id)
    assert done.output["count"] == 3 and not done.max_steps_exhausted


def test_a_failed_step_keeps_its_finished_tasks_for_resume_from():
    calls = {"a": 0, "b": 0}
    fail = [True]

    def a(node, inp):
        calls["a"] += 1
        return write("done", ["a"])

    def b(node, inp):
        calls["b"] += 1
        if fail[0]:
            raise ValueError("b broke")
        return write("done", ["b"])

    definition = graph({"a": node_type(a), "b": node_type(b)},
                       [("__start__", "a"), ("__start__", "b"), ("a", "__end__")],
                       {"done": {"reducer": "append", "default": []}})
    engine = compile_with(definition, zk.InMemoryCheckpointStore())
    thread = new_thread()
    with pytest.raises(ValueError, match="b broke"):
        engine.run(zk.RunConfig(thread))
    latest = engine.get_state_history(thread)[0]
    assert latest.interrupt_phase == Phase.Before  # nothing of the failed step committed
    fail[0] = False
    done = engine.resume_from(zk.RunConfig(thread), latest.id)
    assert done.output["done"] == ["a", "b"] and calls == {"a": 1, "b": 2}


@pytest.mark.parametrize("which, error, message", [
    ("unknown", ValueError, "no checkpoint 'nope'"),
    ("other-thread", ValueError, "belongs to thread"),
    ("empty", ValueError, "no checkpoint ''"),
])
def test_resume_from_refuses_other_checkpoints_and_saves_nothing(which, error, message):
    definition, _ = three_counters()
    store = zk.InMemoryCheckpointStore()
    engine = compile_with(definition, store)
    thread, other = new_thread(), new_thread()
    engine.run(zk.RunConfig(thread))
    engine.run(zk.RunConfig(other))
    ids = {"unknown": "nope", "other-thread": engine.get_state_history(other)[0].id, "empty": ""}
    with pytest.raises(error, match=message):
        engine.resume_from(zk.RunConfig(thread), ids[which])
    assert len(engine.get_state_history(thread)) == 4 and len(engine.get_state_history(other)) == 4


def test_resume_from_metadata():
    definition, _ = three_counters()
    engine = compile_with(definition, zk.InMemoryCheckpointStore())
    thread = new_thread()
    first = engine.run(zk.RunConfig(thread))
    start = engine.get_state_history(thread)[-1].id
    with pytest.raises(RuntimeError, match="str"):
        engine.resume_from(zk.RunConfig(thread), start, None, "x")
    expired = zk.RunMetadata(timeout_ms=0)
    with pytest.raises(RuntimeError, match="deadline exceeded"):
        engine.resume_from(zk.RunConfig(thread), start, None, expired)
    assert len(engine.get_state_history(thread)) == 4
    assert engine.resume_from(zk.RunConfig(thread), start, None, zk.RunMetadata(timeout_ms=60_000)).output[
        "count"] == 3
    assert first.output["count"] == 3


def test_resume_from_works_on_a_copy_of_the_config():
    definition, _ = three_counters()
    engine = compile_with(definition, zk.InMemoryCheckpointStore())
    thread = new_thread()
    engine.run(zk.RunConfig(thread))
    cfg = zk.RunConfig(thread, {"count": 50}, max_steps=7)
    result = engine.resume_from(cfg, engine.get_state_history(thread)[-1].id)
    # The checkpoint's own state runs; the config's input is not applied.
    assert result.output["count"] == 3
    assert (cfg.thread_id, cfg.input, cfg.max_steps) == (thread, {"count": 50}, 7)


def test_resume_from_needs_a_store_and_a_thread():
    definition, _ = three_counters()
    with pytest.raises(RuntimeError, match="needs a checkpoint store"):
        compile_with(definition).resume_from(zk.RunConfig("t"), "x")
    with pytest.raises(ValueError, match="needs a thread id"):
        compile_with(definition, zk.InMemoryCheckpointStore()).resume_from(zk.RunConfig(""), "x")
