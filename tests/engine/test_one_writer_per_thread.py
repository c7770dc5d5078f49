"""One writer per thread at a time: while a resume runs, every other writer
of its thread (an edit, a fork onto it, a turn, a run, another resume) is
refused at once in this process, or waits for it across processes; a writer
that ends, fails, is interrupted or dies lets the thread go, and the next
one goes on with no manual step."""
import asyncio
import json
import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import zelmarik_engine as zk

from engine_helpers import graph, node_type, write
from resume_helpers import ListStore, new_thread
from test_one_resume_per_pause import NOT_WAITING, LatestListStore, busy, open_store

HERE = Path(__file__).resolve().parent


def payment(nested, entered, release):
    """ask (answered: pays, then holds until `release`) -> end; `nested`:
    the asker inside a subgraph."""
    paid = []

    def ask(node, inp):
        answer = inp.ctx.resume_value
        if answer is None:
            raise zk.NodeInterrupt("pay?")
        paid.append(answer)
        entered.set()
        assert release.wait(60)
        return write("answer", answer)

    channels = {"answer": {}, "note": {}}
    asking = graph({"ask": node_type(ask)}, [("__start__", "ask"), ("ask", "__end__")], dict(channels))
    if not nested:
        return asking, paid
    outer = graph({"sub": "subgraph"}, [("__start__", "sub"), ("sub", "__end__")], dict(channels))
    outer["nodes"][0]["config"] = {"graph": asking}
    return outer, paid


async def awaited(call, *args):
    return await call(*args)


# Each writer made while the resume runs, and the name it is refused under.
INTRUDERS = {
    "update_state {}": (lambda e, t, pause: e.update_state(t, {}), "update_state"),
    "update_state a value": (lambda e, t, pause: e.update_state(t, {"note": 2}), "update_state"),
    "update_state writes": (lambda e, t, pause: e.update_state(t, [zk.ChannelWrite("note", 2)]), "update_state"),
    "fork onto it": (lambda e, t, pause: e.fork(t, t), "fork"),
    "turn": (lambda e, t, pause: e.run(zk.RunConfig(thread_id=t, resume_if_exists=True)), "resume_if_exists turn"),
    "run": (lambda e, t, pause: e.run(zk.RunConfig(thread_id=t)), "run"),
    "resume": (lambda e, t, pause: e.resume(t, "again"), "resume"),
    "resume_async": (lambda e, t, pause: asyncio.run(awaited(e.resume_async, t, "again")), "resume"),
    "resume_from": (lambda e, t, pause: e.resume_from(zk.RunConfig(thread_id=t), pause, "again"), "resume_from"),
}


@pytest.mark.tsan
@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres", "python", "python-claims"])
@pytest.mark.parametrize("nested", [False, True], ids=["top", "nested"])
@pytest.mark.parametrize("intruder", INTRUDERS.values(), ids=INTRUDERS.keys())
def test_a_writer_made_while_a_resume_runs_runs_nothing(intruder, nested, kind, request, tmp_path):
    act, writer = intruder
    store = open_store(kind, request, tmp_path)
    entered, release = threading.Event(), threading.Event()
    definition, paid = payment(nested, entered, release)
    engine = zk.GraphEngine.compile(definition, zk.NodeContext(), store)
    thread = new_thread()
    pause = engine.run(zk.RunConfig(thread_id=thread)).checkpoint_id
    outcome = {}

    def resume():
        outcome["result"] = engine.resume(thread, "yes")

    worker = threading.Thread(target=resume)
    worker.start()
    try:
        assert entered.wait(60)
        with pytest.raises(RuntimeError) as refused:
            act(engine, thread, pause)
        assert str(refused.value) == busy(thread, "resume", writer)
    finally:
        release.set()
        worker.join(60)

    # The approved act ran once, and the resume's work is the thread's latest.
    assert not outcome["result"].interrupted and outcome["result"].output["answer"] == "yes"
    assert paid == ["yes"]
    latest = store.load_latest(thread)
    assert latest.interrupt_phase == zk.CheckpointPhase.Completed and latest.channel_values.get("note") is None
    with pytest.raises(RuntimeError, match=NOT_WAITING):
        engine.resume(thread, "again")
    assert paid == ["yes"]


# ---------------------------------------------------------------- a failed claim


class FailingAfterClaim(ListStore):
    """Stores a resume's claim, then fails the save (once): the claim is the
    thread's latest though its resume got an error."""

    def __init__(self):
        super().__init__()
        self.failed = False

    def save(self, checkpoint):
        super().save(checkpoint)
        if checkpoint.metadata.get("source") == "resume" and not self.failed:
            self.failed = True
            raise OSError("disk gone after the claim")


class FailingAfterClaimIfLatest(FailingAfterClaim):
    def save_if_latest(self, checkpoint):
        latest = self.load_latest(checkpoint.thread_id)
        if (latest.id if latest is not None else "") != checkpoint.parent_id:
            return False
        self.save(checkpoint)
        return True


@pytest.mark.parametrize("store_type", [FailingAfterClaim, FailingAfterClaimIfLatest])
@pytest.mark.parametrize("nested", [False, True], ids=["top", "nested"])
def test_a_store_error_after_the_claim_leaves_the_pause_to_the_next_resume(store_type, nested):
    store = store_type()
    entered, release = threading.Event(), threading.Event()
    release.set()
    definition, paid = payment(nested, entered, release)
    engine = zk.GraphEngine.compile(definition, zk.NodeContext(), store)
    thread = new_thread()
    engine.run(zk.RunConfig(thread_id=thread))
    with pytest.raises(OSError, match="disk gone after the claim"):
        engine.resume(thread, "first")
    assert paid == [] and store.load_latest(thread).metadata["source"] == "resume"
    # Its resume ended in this process: the next resume answers the claim.
    done = engine.resume(thread, "second")
    assert not done.interrupted and paid == ["second"]
    with pytest.raises(RuntimeError, match=NOT_WAITING):
        engine.resume(thread, "third")


class InterruptedWhileExplaining(ListStore):
    """Refuses every claim; the look at the latest that explains the
    refusal is where Ctrl-C lands."""

    def __init__(self):
        super().__init__()
        self.armed = False

    def save_if_latest(self, checkpoint):
        self.armed = True
        return False

    def load_latest(self, thread_id):
        if self.armed:
            raise KeyboardInterrupt
        return super().load_latest(thread_id)


def test_ctrl_c_while_a_lost_claim_is_explained_stops_the_resume():
    store = InterruptedWhileExplaining()
    entered, release = threading.Event(), threading.Event()
    definition, paid = payment(False, entered, release)
    engine = zk.GraphEngine.compile(definition, zk.NodeContext(), store)
    thread = new_thread()
    engine.run(zk.RunConfig(thread_id=thread))
    with pytest.raises(KeyboardInterrupt):
        engine.resume(thread, "yes")
    assert paid == []


# ---------------------------------------------------------------- other processes


def pg_target(request, idle_ms=None):
    dsn = request.getfixturevalue("postgres").dsn
    if idle_ms is not None:
        dsn += f" options='-c idle_session_timeout={idle_ms} -c idle_in_transaction_session_timeout={idle_ms}'"
    return dsn


def peer(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.Popen([sys.executable, str(HERE / "writer_peer.py"), *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def wait_for_file(path, child, lost_ok=False):
    """Waits for `path`; False when the child ended first having lost its
    hold and `lost_ok` (its idle bound too short for this host)."""
    import writer_peer

    for _ in range(6000):
        if path.exists():
            return True
        if writer_peer.ended_losing_hold(child, lost_ok):
            return False
        threading.Event().wait(0.01)
    raise AssertionError(f"{path} never appeared")


# How the resuming process stops making progress inside its resumed step.
STOPS = {
    "killed (sqlite)": ("sqlite", signal.SIGKILL),
    "killed (postgres)": ("postgres", signal.SIGKILL),
    "frozen (postgres)": ("postgres", signal.SIGSTOP),
}


def stopped_writer_then_next(kind, sig, target, child_target, directory):
    """A child resumes a pause and is stopped by `sig` inside its answered
    step; this process's resume then answers the child's claim. False when
    the child lost its hold before it got there."""
    import writer_peer

    directory.mkdir()
    payments = directory / "payments.txt"
    mark = directory / "entered"
    engine = writer_peer.payment_engine(kind, target, "", str(payments))
    thread = new_thread()
    pause = engine.run(zk.RunConfig(thread_id=thread))
    assert pause.interrupted

    child = peer("hold", kind, child_target, thread, str(mark), str(payments))
    try:
        if not wait_for_file(mark, child, lost_ok=child_target != target):
            return False
        os.kill(child.pid, sig)
        # A killed writer's hold ends with its connection; the server ends
        # a frozen one's sessions after their idle bound. The next resume
        # waits for the hold and answers the claim the stopped resume left.
        done = engine.resume(thread, "parent")
        assert not done.interrupted and done.output["answer"] == "parent"
    finally:
        child.kill()
        child.wait(60)
    assert payments.read_text().splitlines() == [f"pay child {child.pid}", "pay parent"]
    with pytest.raises(RuntimeError, match=NOT_WAITING):
        engine.resume(thread, "again")
    return True


@pytest.mark.tsan
@pytest.mark.parametrize("stop", STOPS.values(), ids=STOPS.keys())
def test_a_writer_that_dies_or_freezes_lets_the_next_one_go_on(stop, request, tmp_path):
    """Only the frozen writer's sessions have a short idle bound (this
    process's resume is never frozen, and a killed writer's connection
    closes with it); a frozen writer that lost its hold before its mark is
    made again with the next bound (writer_peer.FROZEN_IDLE_MS)."""
    import writer_peer

    kind, sig = stop
    target = str(tmp_path / "shared.db") if kind == "sqlite" else pg_target(request)
    if sig != signal.SIGSTOP:
        assert stopped_writer_then_next(kind, sig, target, target, tmp_path / "run")
        return
    for idle_ms in writer_peer.FROZEN_IDLE_MS:
        if stopped_writer_then_next(kind, sig, target, pg_target(request, idle_ms=idle_ms),
                                    tmp_path / f"idle-{idle_ms}"):
            return
    pytest.fail(f"the child lost its hold before its mark with every idle bound {writer_peer.FROZEN_IDLE_MS}")


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_processes_taking_turns_on_one_thread_each_turn_runs_once_or_not_at_all(kind, request, tmp_path):
    target = str(tmp_path / "shared.db") if kind == "sqlite" else pg_target(request)
    log = tmp_path / "ran.txt"
    thread = new_thread()
    turns = 40
    peers = [peer("turns", kind, target, thread, str(turns), str(log)) for _ in range(2)]
    results = []
    for p in peers:
        out, err = p.communicate(timeout=300)
        assert p.returncode == 0, err
        results += [json.loads(line) for line in out.splitlines()]
    assert len(results) == 2 * turns
    ran = log.read_text().splitlines()
    ok = [r["i"] for r in results if r["ok"]]
    failed = [r for r in results if not r["ok"]]
    # A turn that failed ran nothing; one that succeeded ran once and is in
    # the thread's latest.
    assert sorted(ran) == sorted(f"ran {i}" for i in ok), failed
    assert len(ok) >= 0.9 * len(results), failed
    import writer_peer

    latest = writer_peer.open_store(kind, target).load_latest(thread)
    replies = [m["content"] for m in latest.channel_values["messages"] if m["role"] == "assistant"]
    assert sorted(replies) == sorted(f"re: {i}" for i in ok)
