"""One resume per pause: of several resumes of one paused thread (threads of
one engine, awaitable resumes, processes sharing an SQLite file or a
PostgreSQL database) exactly one goes on and the approved action runs once;
the others get the not-waiting error. Turns that continue the thread's latest
(resume_if_exists) at once lose nothing. resume_from stays a fork."""
import asyncio
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import zelmarik_engine as zk

from engine_helpers import graph, node_type, write
from resume_helpers import ListStore, Script, WritesListStore, new_thread

HERE = Path(__file__).resolve().parent
PARTIES = 4
NOT_WAITING = "is not waiting at an interrupt"


def busy(thread, running, writer):
    """The refusal of a writer of `thread` while `running` of this process writes it."""
    return (f"zelmarik: thread '{thread}' is being written by a running {running} of this process; this {writer} "
            f"ran nothing and saved nothing: try again once that {running} has ended")


class LatestListStore(WritesListStore):
    """A Python store that claims with save_if_latest (its calls hold the
    interpreter lock, so deciding and storing is one step here)."""

    def __init__(self):
        super().__init__()
        self.claims = []

    def save_if_latest(self, checkpoint):
        latest = self.load_latest(checkpoint.thread_id)
        ok = (latest.id if latest is not None else "") == checkpoint.parent_id
        self.claims.append(ok)
        if ok:
            self.save(checkpoint)
        return ok


def open_store(kind, request, tmp_path):
    if kind == "memory":
        return zk.InMemoryCheckpointStore()
    if kind == "sqlite":
        return zk.SqliteCheckpointStore(str(tmp_path / "claims.db"))
    if kind == "postgres":
        return zk.PostgresCheckpointStore(request.getfixturevalue("postgres").dsn, pool_size=PARTIES)
    return {"python": ListStore, "python-claims": LatestListStore}[kind]()


class Held:
    """Holds the resumed step of the resume that claimed the pause until
    every other resume of it was refused: a loser that ran anything would
    wait here too, and the count would never be reached."""

    def __init__(self, losers):
        self.losers, self.refused, self.lock, self.all_refused = losers, 0, threading.Lock(), threading.Event()
        if losers == 0:
            self.all_refused.set()

    def refused_one(self):
        with self.lock:
            self.refused += 1
            if self.refused >= self.losers:
                self.all_refused.set()

    def wait(self):
        assert self.all_refused.wait(60), f"only {self.refused} of {self.losers} other resumes were refused"


def payment_graph(parties, again=False, held=None):
    """start -> ask -> pay -> end. `ask` answered holds (`held`); with
    `again` the answer "again" makes it pause anew in the same step. Returns
    the definition and the list `pay` appends to."""
    paid = []
    held = held or Held(parties - 1)

    def ask(node, inp):
        answer = inp.ctx.resume_value
        if answer is None:
            raise zk.NodeInterrupt("pay?")
        held.wait()
        if again and answer == "again":
            raise zk.NodeInterrupt("and once more?")
        return write("answer", answer)

    def pay(node, inp):
        paid.append(inp.state.get("answer"))
        return write("paid", True)

    definition = graph({"ask": node_type(ask), "pay": node_type(pay)},
                       [("__start__", "ask"), ("ask", "pay"), ("pay", "__end__")], {"answer": {}, "paid": {}})
    return definition, paid


# ---- what the approval lets run, in the resumed step itself


def asker_acts(held):
    """The asking node acts on its answer (`if approved: pay()`), then a
    node after it acts too."""
    effects = {"in the asker": [], "after the asker": []}

    def ask(node, inp):
        answer = inp.ctx.resume_value
        if answer is None:
            raise zk.NodeInterrupt("pay?")
        effects["in the asker"].append(answer)
        held.wait()
        return write("answer", answer)

    def after(node, inp):
        effects["after the asker"].append(inp.state.get("answer"))
        return write("paid", True)

    definition = graph({"ask": node_type(ask), "after": node_type(after)},
                       [("__start__", "ask"), ("ask", "after"), ("after", "__end__")], {"answer": {}, "paid": {}})
    return definition, zk.NodeContext(), None, effects


def nested_asker(held):
    """A subgraph whose asker is followed by a node inside it, and a node
    after the subgraph node."""
    effects = {"inside the subgraph": [], "after the subgraph": []}

    def ask(node, inp):
        answer = inp.ctx.resume_value
        if answer is None:
            raise zk.NodeInterrupt("pay?")
        return write("answer", answer)

    def acting(where, hold):
        def run(node, inp):
            effects[where].append(inp.state.get("answer"))
            if hold:
                held.wait()
            return write("paid", True)
        return node_type(run)

    channels = {"answer": {}, "paid": {}}
    inner = graph({"ask": node_type(ask), "pay": acting("inside the subgraph", True)},
                  [("__start__", "ask"), ("ask", "pay")], dict(channels))
    outer = graph({"sub": "subgraph", "pay": acting("after the subgraph", False)},
                  [("__start__", "sub"), ("sub", "pay")], dict(channels))
    outer["nodes"][0]["config"] = {"graph": inner}
    return outer, zk.NodeContext(), None, effects


class WireFunds:
    def __init__(self, runs, held):
        self.runs, self.held = runs, held

    def get_name(self):
        return "wire_funds"

    def get_definition(self):
        return zk.ChatTool("wire_funds", "wire_funds", {"type": "object"})

    def execute(self, args):
        self.runs.append(args)
        self.held.wait()
        return "wired"


def gated_tool(held):
    """An agent (llm <-> tool_dispatch) whose tool gate asks before every
    call: the approved call runs inside the resumed step."""
    effects = {"the gated tool": []}
    definition = {"schema_version": 1, "name": "agent",
                  "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": [{"name": "llm", "type": "llm_call"}, {"name": "tools", "type": "tool_dispatch"}],
                  "edges": [{"from": "__start__", "to": "llm"},
                            {"from": "llm", "condition": "has_tool_calls",
                             "routes": {"tools": "tools", "end": "__end__"}},
                            {"from": "tools", "to": "llm"}]}
    ctx = zk.NodeContext(provider=Script([zk.ToolCall(id="c1", name="wire_funds", arguments='{"amount": 5}')]), model="m")
    ctx._pytools = [WireFunds(effects["the gated tool"], held)]

    def gate(call, gctx):
        if gctx.resume_value is None:
            return zk.ToolDecision.interrupt("wire?", {"tool": call.name})
        return zk.ToolDecision.allow()

    return definition, ctx, gate, {"input": {"messages": [{"role": "user", "content": "pay"}]}, **effects}


# What a resume's answer lets run within the resumed step: each effect
# happens once per pause, however many resumes of it race.
APPROVED = {"asker acts": asker_acts, "nested asker": nested_asker, "gated tool": gated_tool}


def approval_engine(case, store, held):
    definition, ctx, gate, effects = APPROVED[case](held)
    engine = zk.GraphEngine.compile(definition, ctx, store)
    if gate is not None:
        engine.set_tool_gate(gate)
    run_input = effects.pop("input", None)
    return engine, run_input, effects


def resume_in_threads(engine, thread, answers, held):
    outcomes = [None] * len(answers)
    start = threading.Barrier(len(answers), timeout=60)

    def go(i):
        start.wait()
        try:
            outcomes[i] = ("ok", engine.resume(thread, answers[i]))
        except RuntimeError as e:
            outcomes[i] = ("error", str(e))
            held.refused_one()

    workers = [threading.Thread(target=go, args=(i,)) for i in range(len(answers))]
    for w in workers:
        w.start()
    for w in workers:
        w.join(120)
    return outcomes


def resume_awaited(engine, thread, answers, held):
    async def one(answer):
        try:
            return ("ok", await engine.resume_async(thread, answer))
        except RuntimeError as e:
            held.refused_one()
            return ("error", str(e))

    async def all_at_once():
        return await asyncio.gather(*(one(a) for a in answers))

    return asyncio.run(asyncio.wait_for(all_at_once(), 120))


# ---------------------------------------------------------------- one engine


@pytest.mark.tsan
@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres", "python", "python-claims"])
@pytest.mark.parametrize("how", ["resume", "resume_async"])
@pytest.mark.parametrize("case", APPROVED)
def test_resumes_of_one_pause_at_once_one_goes_on_and_acts_once(case, how, kind, request, tmp_path):
    store = open_store(kind, request, tmp_path)
    held = Held(PARTIES - 1)
    engine, run_input, effects = approval_engine(case, store, held)
    thread = new_thread()
    paused = engine.run(zk.RunConfig(thread_id=thread, input=run_input))
    assert paused.interrupted

    answers = [f"approved by {i}" for i in range(PARTIES)]
    outcomes = (resume_in_threads if how == "resume" else resume_awaited)(engine, thread, answers, held)

    winners = [o[1] for o in outcomes if o[0] == "ok"]
    losers = [o[1] for o in outcomes if o[0] == "error"]
    assert len(winners) == 1 and len(losers) == PARTIES - 1, outcomes
    assert not winners[0].interrupted
    # Refused before they ran anything: every effect of the approval, in the
    # resumed step or after it, happened once.
    for where, done in effects.items():
        assert len(done) == 1, (where, done)
    # Refused at once: the winner holds the thread while it runs.
    assert losers == [busy(thread, "resume", "resume")] * (PARTIES - 1)
    # One history: the claim is the pause's one child, the winner's
    # checkpoints descend from it.
    history = store.list(thread, 100)
    claims = [c for c in history if c.parent_id == paused.checkpoint_id]
    assert len(claims) == 1 and claims[0].metadata["source"] == "resume"
    assert claims[0].interrupt_phase == zk.CheckpointPhase.NodeInterrupt
    assert [c.parent_id for c in history].count(claims[0].id) == 1
    assert history[0].interrupt_phase == zk.CheckpointPhase.Completed
    if kind == "python-claims":
        # No loser got to the store: every conditional save (the claim, and
        # the winner's later saves) went through.
        assert store.claims and all(store.claims)


@pytest.mark.parametrize("kind", ["memory", "sqlite"])
def test_a_winner_that_pauses_again_leaves_the_new_pause_to_the_next_answer(kind, request, tmp_path):
    store = open_store(kind, request, tmp_path)
    held = Held(PARTIES - 1)
    definition, paid = payment_graph(PARTIES, again=True, held=held)
    engine = zk.GraphEngine.compile(definition, zk.NodeContext(), store)
    thread = new_thread()
    engine.run(zk.RunConfig(thread_id=thread))

    outcomes = resume_in_threads(engine, thread, ["again"] * PARTIES, held)

    ok = [o[1] for o in outcomes if o[0] == "ok"]
    assert len(ok) == 1 and ok[0].interrupted and ok[0].interrupt_value["reason"] == "and once more?"
    assert sorted(o[1] for o in outcomes if o[0] == "error") == [busy(thread, "resume", "resume")] * (PARTIES - 1)
    assert paid == []
    # The new pause is answered as any pause.
    held.__init__(PARTIES - 1)
    outcomes = resume_in_threads(engine, thread, ["yes"] * PARTIES, held)
    assert [o[0] for o in outcomes].count("ok") == 1 and paid == ["yes"]


def test_a_resume_after_the_pause_was_answered_gets_the_same_error():
    definition, paid = payment_graph(1)
    engine = zk.GraphEngine.compile(definition, zk.NodeContext(), zk.InMemoryCheckpointStore())
    thread = new_thread()
    engine.run(zk.RunConfig(thread_id=thread))
    engine.resume(thread, "yes")
    with pytest.raises(RuntimeError, match=f"^zelmarik: thread '{thread}' is not waiting at an interrupt "
                                           r"\(its latest checkpoint is Completed\); use run\(\) or resume_from\(\)$"):
        engine.resume(thread, "yes")
    assert paid == ["yes"]


def test_resume_from_one_pause_twice_makes_two_branches():
    definition, paid = payment_graph(1)
    store = zk.InMemoryCheckpointStore()
    engine = zk.GraphEngine.compile(definition, zk.NodeContext(), store)
    thread = new_thread()
    pause = engine.run(zk.RunConfig(thread_id=thread)).checkpoint_id
    first = engine.resume_from(zk.RunConfig(thread_id=thread), pause, "a")
    second = engine.resume_from(zk.RunConfig(thread_id=thread), pause, "b")
    assert (first.output["answer"], second.output["answer"]) == ("a", "b") and paid == ["a", "b"]
    assert [c.parent_id for c in store.list(thread, 100)].count(pause) == 2


@pytest.mark.parametrize("answer", [None, 1, "yes"])
def test_a_python_store_claim_that_is_no_bool_is_refused(answer):
    class OddStore(WritesListStore):
        def save_if_latest(self, checkpoint):
            return answer

    definition, paid = payment_graph(1)
    engine = zk.GraphEngine.compile(definition, zk.NodeContext(), OddStore())
    thread = new_thread()
    engine.run(zk.RunConfig(thread_id=thread))
    kind = type(answer).__name__
    with pytest.raises(RuntimeError, match="^zelmarik: the checkpoint store's save_if_latest\\(\\) must return a "
                                           f"bool, got {kind}$"):
        engine.resume(thread, "yes")
    assert paid == []


def test_a_python_store_that_refuses_the_claim_makes_the_resume_a_loser():
    class Refusing(WritesListStore):
        def save_if_latest(self, checkpoint):
            return False

    definition, paid = payment_graph(1)
    store = Refusing()
    engine = zk.GraphEngine.compile(definition, zk.NodeContext(), store)
    thread = new_thread()
    engine.run(zk.RunConfig(thread_id=thread))
    with pytest.raises(RuntimeError, match=NOT_WAITING):
        engine.resume(thread, "yes")
    assert paid == [] and store.list(thread, 10)[0].interrupt_phase == zk.CheckpointPhase.NodeInterrupt


# ---------------------------------------------------------------- processes


def run_peers(kind, target, shape, threads, tmp_path):
    payments = tmp_path / "payments.txt"
    gate = tmp_path / "gate"
    gate.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    peers = [subprocess.Popen([sys.executable, str(HERE / "claim_peer.py"), kind, target, str(gate), str(PARTIES),
                               str(payments), shape, *threads], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=env) for _ in range(PARTIES)]
    results = []
    for p in peers:
        out, err = p.communicate(timeout=300)
        assert p.returncode == 0, err
        results += [json.loads(line) for line in out.splitlines()]
    paid = payments.read_text().splitlines() if payments.exists() else []
    return results, paid


# What each process's approval lets run: in the asking node, and after it
# (inside the subgraph and after it, for a nested asker).
SHAPES = {"flat": ["ask", "pay"], "nested": ["ask", "inside", "pay"]}


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
@pytest.mark.parametrize("shape", SHAPES)
def test_processes_resuming_the_same_pauses_pay_once_per_pause(shape, kind, request, tmp_path):
    import claim_peer

    target = str(tmp_path / "shared.db") if kind == "sqlite" else request.getfixturevalue("postgres").dsn
    engine = claim_peer.engine(kind, target, "", 1, str(tmp_path / "setup-payments.txt"), shape)
    threads = [new_thread() for _ in range(3)]
    for t in threads:
        assert engine.run(zk.RunConfig(thread_id=t)).interrupted
    del engine

    results, paid = run_peers(kind, target, shape, threads, tmp_path)

    # Each effect once per pause.
    assert sorted(paid) == sorted(f"{effect} {t}" for t in threads for effect in SHAPES[shape])
    for t in threads:
        mine = [r for r in results if r["thread"] == t]
        assert len(mine) == PARTIES
        assert [r["ok"] for r in mine].count(True) == 1, mine
        assert all(NOT_WAITING in r["error"] for r in mine if not r["ok"])


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_a_resume_whose_process_died_in_its_step_leaves_the_pause_to_the_next_resume(kind, request, tmp_path, run_py):
    """The dead writer's hold ended with its process: its claim is the
    thread's latest, and the next resume answers it as the pause, no
    manual step (resume_from the claim would too)."""
    import claim_peer

    target = str(tmp_path / "shared.db") if kind == "sqlite" else request.getfixturevalue("postgres").dsn
    payments = tmp_path / "payments.txt"
    engine = claim_peer.engine(kind, target, "", 1, str(payments))
    thread = new_thread()
    paused = engine.run(zk.RunConfig(thread_id=thread))
    assert paused.interrupted

    child = run_py(f"""
import os
import claim_peer
claim_peer.Ask.run = lambda self, input: os._exit(3)  # dies inside the resumed step
engine = claim_peer.engine({kind!r}, {target!r}, "", 1, {str(payments)!r})
engine.resume({thread!r}, "approved")
""")
    assert child.returncode == 3, child.stderr
    claim = engine.get_state_history(thread)[0]
    assert (claim.parent_id, claim.metadata["source"], claim.interrupt_phase) == (
        paused.checkpoint_id, "resume", zk.CheckpointPhase.NodeInterrupt)
    assert engine.get_state(thread)["next"] == ["ask"]
    done = engine.resume(thread, "approved")
    assert not done.interrupted and done.output["answer"] == "approved"
    assert payments.read_text().splitlines() == [f"ask {thread}", f"pay {thread}"]
    # The new claim descends from the dead one's.
    history = engine.get_state_history(thread)
    assert [c.parent_id for c in history].count(claim.id) == 1
    with pytest.raises(RuntimeError, match=NOT_WAITING):
        engine.resume(thread, "again")


# ---------------------------------------------------------------- turns


def chat_graph(hold=None):
    """start -> reply -> end: the reply answers the last user message. With
    `hold` (entered, release events) the reply of the turn asking "held"
    waits until released."""
    def reply(node, inp):
        asked = inp.state.get("messages")[-1]["content"]
        if hold is not None and asked == "held":
            hold[0].set()
            assert hold[1].wait(60)
        return write("messages", [{"role": "assistant", "content": "re: " + asked}])

    return graph({"reply": node_type(reply)}, [("__start__", "reply"), ("reply", "__end__")],
                 {"messages": {"reducer": "append", "default": []}})


def turn(engine, thread, text):
    return engine.run(zk.RunConfig(thread_id=thread, resume_if_exists=True,
                                   input={"messages": [{"role": "user", "content": text}]}))


@pytest.mark.tsan
@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres", "python-claims"])
def test_turns_at_once_lose_nothing(kind, request, tmp_path):
    store = open_store(kind, request, tmp_path)
    engine = zk.GraphEngine.compile(chat_graph(), zk.NodeContext(), store)
    thread = new_thread()
    turn(engine, thread, "hello")
    start = threading.Barrier(PARTIES, timeout=60)
    failures = []

    def talk(i):
        start.wait()
        for _ in range(100000):  # a refused turn is run again
            try:
                turn(engine, thread, f"q{i}")
                return
            except RuntimeError as e:
                # Refused at once while another turn holds the thread.
                assert "is being written by a running resume_if_exists turn" in str(e), e
                failures.append(i)
                time.sleep(0.001)
        raise AssertionError(f"turn q{i} never got through")

    workers = [threading.Thread(target=talk, args=(i,)) for i in range(PARTIES)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(120)

    messages = [(m["role"], m["content"]) for m in store.load_latest(thread).channel_values["messages"]]
    replies = [c for r, c in messages if r == "assistant"]
    assert sorted(replies) == sorted(["re: hello"] + [f"re: q{i}" for i in range(PARTIES)]), (messages, failures)
    for i in range(PARTIES):
        assert ("user", f"q{i}") in messages


@pytest.mark.parametrize("kind", ["memory", "sqlite"])
def test_a_turn_made_while_another_runs_is_refused_and_runs_nothing(kind, request, tmp_path):
    store = open_store(kind, request, tmp_path)
    entered, release = threading.Event(), threading.Event()
    engine = zk.GraphEngine.compile(chat_graph((entered, release)), zk.NodeContext(), store)
    thread = new_thread()
    turn(engine, thread, "hello")
    held = {}

    def held_turn():
        held["result"] = turn(engine, thread, "held")

    worker = threading.Thread(target=held_turn)
    worker.start()
    try:
        assert entered.wait(60)
        with pytest.raises(RuntimeError) as refused:
            turn(engine, thread, "meanwhile")
        assert str(refused.value) == busy(thread, "resume_if_exists turn", "resume_if_exists turn")
    finally:
        release.set()
        worker.join(60)

    assert not held["result"].interrupted
    messages = [m["content"] for m in store.load_latest(thread).channel_values["messages"]]
    assert messages == ["hello", "re: hello", "held", "re: held"]
    turn(engine, thread, "after")
    messages = [m["content"] for m in store.load_latest(thread).channel_values["messages"]]
    assert messages[-2:] == ["after", "re: after"]


def test_a_plain_run_and_a_resume_from_keep_saving_over_a_moved_thread():
    """Only resumes and resume_if_exists turns claim: a run without
    resume_if_exists starts a new history and is never refused."""
    store = zk.InMemoryCheckpointStore()
    engine = zk.GraphEngine.compile(chat_graph(), zk.NodeContext(), store)
    thread = new_thread()
    first = engine.run(zk.RunConfig(thread_id=thread, input={"messages": [{"role": "user", "content": "a"}]}))
    engine.run(zk.RunConfig(thread_id=thread, input={"messages": [{"role": "user", "content": "b"}]}))
    again = engine.resume_from(zk.RunConfig(thread_id=thread), first.checkpoint_id)
    assert not again.interrupted


# ---------------------------------------------------------------- edits


class HeldEdit:
    """A reducer for the "notes" channel that, on the first call from the
    thread named, waits (inside update_state, after it read the thread's
    latest and before it saves) until released."""

    def __init__(self):
        self.thread, self.entered, self.release = None, threading.Event(), threading.Event()

    def __call__(self, current, incoming):
        if threading.get_ident() == self.thread and not self.entered.is_set():
            self.entered.set()
            assert self.release.wait(60)
        return (current or []) + incoming


HELD_EDIT = HeldEdit()
zk.ReducerRegistry.register_reducer("held_edit", lambda current, incoming: HELD_EDIT(current, incoming))


def edited_payment_graph():
    definition, paid = payment_graph(1)
    definition["channels"]["notes"] = {"reducer": "held_edit", "default": []}
    return definition, paid


def answer_meanwhile(engine, thread):
    engine.resume(thread, "approved")


def edit_meanwhile(engine, thread):
    engine.update_state(thread, {"notes": ["meanwhile"]})


# What else writes the thread while an edit of the paused state runs: it is
# refused at once and runs nothing; the edit lands, and the pause is
# answered once after it.
MEANWHILE = {
    "a resume answers the pause": (answer_meanwhile, "resume"),
    "another edit": (edit_meanwhile, "update_state"),
}


@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres", "python", "python-claims"])
@pytest.mark.parametrize("case", MEANWHILE.values(), ids=MEANWHILE.keys())
def test_a_writer_made_while_an_edit_runs_is_refused(kind, case, request, tmp_path):
    meanwhile, writer = case
    store = open_store(kind, request, tmp_path)
    definition, paid = edited_payment_graph()
    engine = zk.GraphEngine.compile(definition, zk.NodeContext(), store)
    thread = new_thread()
    assert engine.run(zk.RunConfig(thread_id=thread)).interrupted
    HELD_EDIT.__init__()
    failed = []

    def held_edit():
        HELD_EDIT.thread = threading.get_ident()
        try:
            engine.update_state(thread, {"notes": ["held"]})
        except Exception as e:  # noqa: BLE001 - reported below
            failed.append(e)

    worker = threading.Thread(target=held_edit)
    worker.start()
    try:
        assert HELD_EDIT.entered.wait(60)
        with pytest.raises(RuntimeError) as refused:
            meanwhile(engine, thread)
        assert str(refused.value) == busy(thread, "update_state", writer)
    finally:
        HELD_EDIT.release.set()
        worker.join(60)
    assert failed == [] and paid == []

    latest = store.load_latest(thread)
    assert latest.interrupt_phase == zk.CheckpointPhase.Updated and latest.channel_values["notes"] == ["held"]
    assert latest.next_nodes == ["ask"]
    engine.resume(thread, "approved")
    assert paid == ["approved"]
    with pytest.raises(RuntimeError, match=NOT_WAITING):
        engine.resume(thread, "again")
    assert paid == ["approved"]


# ---------------------------------------------------------------- an answer's result


def answer_and_sibling_graph(second_run):
    """ask and other in one step, then pay (after both). `other` pauses in
    the first run, so a resume runs it again; its run in the first resume is
    `second_run()` (fail, or wait); later ones go through."""
    paid, runs = [], []

    def ask(node, inp):
        answer = inp.ctx.resume_value
        if answer is None:
            raise zk.NodeInterrupt("pay?")
        return write("answer", answer)

    def other(node, inp):
        runs.append(1)
        if len(runs) == 1:
            raise zk.NodeInterrupt("and this?")
        if len(runs) == 2:
            second_run()
        return write("paid", False)

    def pay(node, inp):
        paid.append(inp.state.get("answer"))
        return write("paid", True)

    definition = graph({"ask": node_type(ask), "other": node_type(other), "pay": node_type(pay)},
                       [("__start__", "ask"), ("__start__", "other"),
                        {"type": "barrier", "from": ["ask", "other"], "to": "pay"}, ("pay", "__end__")],
                       {"answer": {}, "paid": {}})
    return definition, paid


def fail():
    raise RuntimeError("transient")


@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres", "python", "python-claims"])
def test_a_resume_that_fails_hands_the_pause_back_with_what_its_step_finished(kind, request, tmp_path):
    """The first resume claims the pause and fails in its step: the pause is
    handed back with what the step finished, the answered task's result
    included, so the next resume, answered otherwise, does not ask it again:
    the first answer was spent."""
    store = open_store(kind, request, tmp_path)
    definition, paid = answer_and_sibling_graph(fail)
    engine = zk.GraphEngine.compile(definition, zk.NodeContext(), store)
    thread = new_thread()
    paused = engine.run(zk.RunConfig(thread_id=thread))
    with pytest.raises(RuntimeError, match="transient"):
        engine.resume(thread, "no")
    back, claim = store.list(thread, 2)
    assert (claim.parent_id, claim.metadata["source"]) == (paused.checkpoint_id, "resume")
    assert (back.parent_id, back.metadata["source"], back.interrupt_phase) == (
        claim.id, "interrupt", zk.CheckpointPhase.NodeInterrupt)
    assert engine.get_state(thread)["next"] == ["ask", "other"]
    result = engine.resume(thread, "yes")
    assert not result.interrupted and result.output["answer"] == "no"
    assert paid == ["no"]


def test_an_edit_a_store_refuses_every_time_fails_after_its_tries_and_saves_nothing():
    class Refusing(WritesListStore):
        def __init__(self):
            super().__init__()
            self.tries = 0

        def save_if_latest(self, checkpoint):
            self.tries += 1
            return False

    definition, _ = payment_graph(1)
    store = Refusing()
    engine = zk.GraphEngine.compile(definition, zk.NodeContext(), store)
    thread = new_thread()
    engine.run(zk.RunConfig(thread_id=thread))
    before = len(store.list(thread, 100))
    with pytest.raises(RuntimeError, match=f"^zelmarik: update_state: thread '{thread}' moved on under each of 16 "
                                           "tries to save the edit; nothing was saved$"):
        engine.update_state(thread, {"answer": "edited"})
    assert store.tries == 16 and len(store.list(thread, 100)) == before
