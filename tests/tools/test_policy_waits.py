"""Waits under a tool execution policy end with the waiting run: a call that
waits for a free slot, or for the identical call another run leads, ends at
its own run's cancel, deadline or Ctrl-C; and a SingleFlight joiner gets the
shared call's outcome even when the run that led it was cancelled."""

import importlib
import json
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import zelmarik_engine as zk
from child_signals import answering_ctrl_c
from slowness import SLOW
from tool_helpers import AsyncRecordingTool, Model, agent, call, tool_messages

pytestmark = [pytest.mark.asan, pytest.mark.tsan]

C = zk.ToolConcurrency
TK = importlib.import_module("zelmarik_engine._zelmarik_testkit")
TESTS = Path(__file__).resolve().parents[1]
# How long a call of the blocking tool lasts when the test does not let it
# go: far beyond every bound below, so a run that waits for it is told apart
# from a slow one.
HELD = 300


def waiting(ctl, count):
    """Returns once `count` calls of lookup wait under ctl (None: the
    process default controller), for a slot or for another run's identical
    call."""
    deadline = time.monotonic() + 60 * SLOW
    while TK.tool_calls_waiting(ctl, "lookup") != count:
        assert time.monotonic() < deadline, (TK.tool_calls_waiting(ctl, "lookup"), count)
        time.sleep(0.005)


class Blocking:
    """A tool "lookup" (on the tool pool) whose calls wait until `release`
    is set; `started` is set when a call begins."""

    def __init__(self):
        self.started = threading.Event()
        self.release = threading.Event()

        def work(args):
            self.started.set()
            self.release.wait(HELD)
            return f"result {args['q']}"

        self.tool = AsyncRecordingTool("lookup", result=work)


def controller(concurrency):
    registry = zk.ToolExecutionPolicyRegistry()
    p = zk.ToolExecutionPolicy()
    p.concurrency = concurrency
    registry.upsert("lookup", p)
    return zk.ToolExecutionController(registry)


def config(q, token=None):
    cfg = zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]})
    if token is not None:
        cfg.cancel_token = token
    return cfg


def in_background(fn):
    out = {}

    def go():
        try:
            out["result"] = fn()
        except Exception as e:  # noqa: BLE001 - looked at by the test
            out["error"] = e

    t = threading.Thread(target=go)
    t.start()
    return t, out


def cancel_once_waiting(ctl, token):
    """Cancels token once a call waits under ctl (the wait lasts until the
    test lets the first call go)."""
    def cancel():
        waiting(ctl, 1)
        token.cancel()

    threading.Thread(target=cancel, daemon=True).start()


# What the second run waits for while the first one's call runs: a slot of
# the tool (the process default policy or a shared registry's), or the
# identical call the first run leads. (controller, the second call's argument)
WAITS = {
    "a slot of the process default": (None, 2),
    "a slot of a shared registry": ("keyed", 2),
    "the leader of an identical call": ("single", 1),
}

# How the waiting run is stopped: (how it is run, what it raises).
STOPS = {
    "its token cancelled": "cancel",
    "its 300 ms deadline": "deadline",
}


@pytest.mark.parametrize("stop", list(STOPS.values()), ids=list(STOPS))
@pytest.mark.parametrize("wait", list(WAITS.values()), ids=list(WAITS))
def test_a_run_waiting_under_a_policy_ends_at_its_own_stop(wait, stop):
    kind, q = wait
    ctl = {None: None, "keyed": controller(C.KeyedExclusive), "single": controller(C.SingleFlight)}[kind]
    blocking = Blocking()
    a = agent(Model([call("lookup", {"q": 1})], "fin"), [blocking.tool], controller=ctl)
    b = agent(Model([call("lookup", {"q": q})], "fin"), [blocking.tool], controller=ctl)
    first, first_out = in_background(lambda: a.run(config(1)))
    try:
        assert blocking.started.wait(10 * SLOW)
        started = time.monotonic()
        if stop == "cancel":
            token = zk.CancelToken()
            cancel_once_waiting(ctl, token)
            expected = "zelmarik: run cancelled \u2014 while tool 'lookup' waited for"
            run_b = lambda: b.run(config(q, token))  # noqa: E731
        else:
            expected = "zelmarik: run deadline exceeded"
            run_b = lambda: b.run(config(q), zk.RunMetadata(timeout_ms=300))  # noqa: E731
        with pytest.raises(RuntimeError) as raised:
            run_b()
        took = time.monotonic() - started
        assert str(raised.value).startswith(expected), str(raised.value)
        assert took < 20 * SLOW, took  # the blocking call it waits for lasts HELD seconds
        assert not first_out  # the first run is still inside its call
    finally:
        blocking.release.set()
        first.join(60)
    assert [m["content"] for m in tool_messages(first_out["result"])] == ["result 1"]
    assert [a["q"] for a, _ in blocking.tool.calls] == [1]


CTRL_C = answering_ctrl_c(textwrap.dedent(f"""
    import json, os, signal, sys, threading, time
    sys.path.insert(0, {str(TESTS / "tools")!r})
    import zelmarik_engine as zk
    from zelmarik_engine import _zelmarik_testkit as tk
    from tool_helpers import AsyncRecordingTool, Model, agent, call
    release = threading.Event()
    started = threading.Event()
    def work(args):
        started.set()
        release.wait({HELD})
        return "late"
    tool = AsyncRecordingTool("lookup", result=work)
    registry = zk.ToolExecutionPolicyRegistry()
    policy = zk.ToolExecutionPolicy()
    policy.concurrency = getattr(zk.ToolConcurrency, sys.argv[1])
    registry.upsert("lookup", policy)
    ctl = zk.ToolExecutionController(registry)
    cfg = lambda: zk.RunConfig(input={{"messages": [{{"role": "user", "content": "hi"}}]}})
    a = agent(Model([call("lookup", {{"q": 1}})], "fin"), [tool], controller=ctl)
    b = agent(Model([call("lookup", {{"q": int(sys.argv[2])}})], "fin"), [tool], controller=ctl)
    def waiting(count, bound=60):
        deadline = time.monotonic() + bound
        while tk.tool_calls_waiting(ctl, "lookup") != count and time.monotonic() < deadline:
            time.sleep(0.005)
        return tk.tool_calls_waiting(ctl, "lookup")
    first = threading.Thread(target=lambda: a.run(cfg()), daemon=True)
    first.start()
    started.wait(60)
    # Ctrl-C once b's call waits (for the slot, or for a's identical call).
    threading.Thread(target=lambda: waiting(1) and os.kill(os.getpid(), signal.SIGINT), daemon=True).start()
    begun = time.monotonic()
    try:
        b.run(cfg())
        raised = None
    except BaseException as e:  # noqa: BLE001
        raised = type(e).__name__
    took = time.monotonic() - begun
    # A run left waiting in the background would still be counted, and
    # would get its turn once a's call ends.
    left = waiting(0)
    release.set()
    first.join(60)
    print(json.dumps({{"raised": raised, "took": took, "left waiting": left,
                      "calls": [a["q"] for a, _ in tool.calls]}}))
"""))


@pytest.mark.parametrize("concurrency, q", [("KeyedExclusive", 2), ("SingleFlight", 1)],
                         ids=["waiting for a slot", "waiting for the leader"])
def test_ctrl_c_ends_a_run_waiting_under_a_policy(concurrency, q):
    proc = subprocess.run([sys.executable, "-c", CTRL_C, concurrency, str(q)], capture_output=True, text=True,
                          timeout=120 * SLOW, env={**__import__("os").environ, "PYTHONPATH": ":".join(p for p in sys.path if p)})
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["raised"] == "KeyboardInterrupt", out
    assert out["took"] < 20 * SLOW, out  # the call it waits for lasts HELD seconds
    assert out["left waiting"] == 0 and out["calls"] == [1], out  # the interrupted run's wait ended with it


# Where the leader's run is when it is cancelled, with a joiner waiting for
# its call: inside the tool, or still waiting for a slot (another call of
# the tool, q=2, holds it).
LEADER_CANCELLED = {
    "while the tool runs": False,
    "while it waits for its slot": True,
}


@pytest.mark.parametrize("slot_taken", list(LEADER_CANCELLED.values()), ids=list(LEADER_CANCELLED))
def test_a_joiner_gets_the_call_s_outcome_when_the_leader_is_cancelled(slot_taken):
    ctl = controller(C.SingleFlight)
    blocking = Blocking()
    engines = {q: agent(Model([call("lookup", {"q": q})], "fin"), [blocking.tool], controller=ctl)
               for q in (1, 2)}
    joiner_engine = agent(Model([call("lookup", {"q": 1})], "fin"), [blocking.tool], controller=ctl)
    background = []
    if slot_taken:
        background.append(in_background(lambda: engines[2].run(config(2))))
        assert blocking.started.wait(10 * SLOW)
    token = zk.CancelToken()
    leader, leader_out = in_background(lambda: engines[1].run(config(1, token)))
    if not slot_taken:
        assert blocking.started.wait(10 * SLOW)
    else:
        waiting(ctl, 1)  # the leader waits for the slot
    joiner, joiner_out = in_background(lambda: joiner_engine.run(config(1)))
    waiting(ctl, 2 if slot_taken else 1)  # the joiner waits for the leader's call
    token.cancel()
    if slot_taken:
        # The leader leaves before running the call; the joiner then leads
        # it anew and waits for the slot.
        leader.join(60 * SLOW)
        waiting(ctl, 1)
    else:
        # The leader's call runs on for the joiner; the cancel's handler
        # runs on the leader's own executor, which nothing here can see:
        # this grace only gives a leader's cancel that wrongly reached the
        # shared call the time to show (a correct engine passes either way).
        leader.join(0.5)
    blocking.release.set()
    for t, _ in [(leader, None), (joiner, None)] + background:
        t.join(60)
    assert "run cancelled" in str(leader_out.get("error")), leader_out
    assert "error" not in joiner_out, joiner_out
    assert [m["content"] for m in tool_messages(joiner_out["result"])] == ["result 1"]
    # One execution of q=1: the leader's, or the joiner's own once the leader
    # left before running it.
    assert sorted(a["q"] for a, _ in blocking.tool.calls) == ([1, 2] if slot_taken else [1])
