"""A stop (KeyboardInterrupt, SystemExit, any exception that is not an
Exception) raised by a tool ends the run as itself, whatever the tool gate
did to the call: with the call's own arguments (allow()) or with arguments
the gate put in (allow(args)), whatever the retry policy, the tool runs once
and the run raises the very exception it raised. A stop wins over another
call's failure in the same batch. Ctrl-C while such a tool runs is the same
stop. Every case runs in a child interpreter (a KeyboardInterrupt must not
reach the test runner)."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from child_signals import answering_ctrl_c

pytestmark = pytest.mark.tsan

TESTS = Path(__file__).resolve().parents[1]

KINDS = ["KeyboardInterrupt", "SystemExit", "GeneratorExit", "Custom"]
GATES = ["allow()", "allow(args)"]
RETRIES = [0, 2]

PRELUDE = textwrap.dedent(f"""
    import json, os, signal, sys, threading, time
    sys.path.insert(0, {str(TESTS / "tools")!r})
    import zelmarik_engine as zk
    from tool_helpers import Model, RecordingTool, agent, ask, call

    class Custom(BaseException):
        pass

    STOPS = {{"KeyboardInterrupt": KeyboardInterrupt, "SystemExit": SystemExit, "GeneratorExit": GeneratorExit,
              "Custom": Custom}}

    GATES = {{
        "allow()": lambda c, g: zk.ToolDecision.allow(),
        # the rewritten arguments carry a credential the model never saw
        "allow(args)": lambda c, g: zk.ToolDecision.allow({{"amount": 5, "token": "tok-123"}}),
    }}

    def engine_for(calls, tools, gate, retries):
        engine = agent(Model(calls, "fin"), tools, gate=GATES[gate])
        p = zk.RetryPolicy()
        p.max_retries = retries
        p.initial_delay_ms = 10
        p.max_delay_ms = 10
        engine.set_retry_policy(p)
        return engine
""")

# Each stop kind, gate and retry count: what the run raised, whether it is
# the tool's own exception, and how often each tool ran.
TABLE = PRELUDE + textwrap.dedent("""
    rows = {}
    for kind in %r:
        for gate in %r:
            for retries in %r:
                for batch in (False, True):
                    raised_by_tool = []
                    def stop(args):
                        raised_by_tool.append(STOPS[kind]("the payment was stopped"))
                        raise raised_by_tool[-1]
                    def fail(args):
                        raise ValueError("card declined")
                    pay, check = RecordingTool("pay", result=stop), RecordingTool("check", result=fail)
                    # in a batch, another call fails first (in call order)
                    calls = ([call("check", {"n": 1})] if batch else []) + [call("pay", {"amount": 5})]
                    engine = engine_for(calls, [pay, check], gate, retries)
                    try:
                        ask(engine)
                        raised, same = None, False
                    except BaseException as e:  # noqa: BLE001
                        raised, same = type(e).__name__, e is raised_by_tool[0]
                    rows["%%s|%%s|%%d|%%s" %% (kind, gate, retries, batch)] = {
                        "raised": raised, "same": same, "pay runs": len(pay.calls),
                        "check runs": len(check.calls), "args": [a for a, _ in pay.calls]}
    print(json.dumps(rows))
""") % (KINDS, GATES, RETRIES)


@pytest.fixture(scope="module")
def table():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", TABLE], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("batch", [False, True], ids=["alone", "after a failing call"])
@pytest.mark.parametrize("retries", RETRIES, ids=lambda r: f"{r} retries")
@pytest.mark.parametrize("gate", GATES)
@pytest.mark.parametrize("kind", KINDS)
def test_a_stop_from_a_tool_is_raised_as_itself_and_never_retried(table, kind, gate, retries, batch):
    row = table[f"{kind}|{gate}|{retries}|{batch}"]
    assert row["raised"] == kind and row["same"], row
    assert row["pay runs"] == 1 and row["check runs"] == (1 if batch else 0), row
    expected = {"amount": 5, "token": "tok-123"} if gate == "allow(args)" else {"amount": 5}
    assert row["args"] == [expected]


CTRL_C = answering_ctrl_c(PRELUDE) + textwrap.dedent("""
    started, sent = threading.Event(), []
    def slow(args):
        started.set()
        time.sleep(60)  # a retry would sleep again: the run would outlast the test
        return "paid"
    def fire():
        started.wait(60)
        time.sleep(0.3)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=fire, daemon=True).start()
    pay = RecordingTool("pay", result=slow)
    engine = engine_for([call("pay", {"amount": 5})], [pay], GATE, 2)
    try:
        ask(engine)
        out = {"raised": None}
    except BaseException as e:  # noqa: BLE001
        out = {"raised": type(e).__name__, "after": time.monotonic() - sent[0]}
    out["runs"] = len(pay.calls)
    print(json.dumps(out))
    sys.stdout.flush()
    os._exit(0)  # a tool still sleeping on another thread is not waited for
""")


@pytest.mark.parametrize("gate", GATES)
def test_ctrl_c_while_a_tool_runs_ends_the_run_whatever_the_gate_did(run_py, gate):
    out = run_py(f"GATE = {gate!r}\n" + CTRL_C, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    got = json.loads(out.stdout.strip().splitlines()[-1])
    assert got["raised"] == "KeyboardInterrupt" and got["runs"] == 1, got
    assert got["after"] < 20, got  # answered at once, not after the tool's 60 s
