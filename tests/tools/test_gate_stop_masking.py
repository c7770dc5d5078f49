"""A stop raised by a tool that ran with arguments the tool gate put in
(allow({"token": ...})) leaves as its own kind, with none of those
arguments in what str(), repr(), its notes or either traceback printer
show: in its text, its code, what it was raised while handling, its notes
and a group's members. Run in a child interpreter (a KeyboardInterrupt must
not reach the test runner)."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parents[1]

KINDS = ["SystemExit text", "SystemExit code list", "KeyboardInterrupt while handling", "Custom with note",
         "group member", "GeneratorExit"]

TABLE = textwrap.dedent(f"""
    import contextlib, io, json, sys, traceback
    sys.path.insert(0, {str(TESTS / "tools")!r})
    import zelmarik_engine as zk
    from tool_helpers import Model, RecordingTool, agent, ask, call

    TOKEN = "tok-9f8e7d6c5b4a3210"

    class Custom(BaseException):
        pass

    def stop(kind, token):
        if kind == "SystemExit text":
            return SystemExit(f"paid with {{token}}")
        if kind == "SystemExit code list":
            return SystemExit(["paid", token])
        if kind == "KeyboardInterrupt while handling":
            try:
                raise ValueError(f"bad token {{token}}")
            except ValueError:
                try:
                    raise KeyboardInterrupt("stopped")
                except KeyboardInterrupt as e:
                    return e
        if kind == "Custom with note":
            e = Custom("stopped")
            e.add_note(f"token was {{token}}")
            return e
        if kind == "group member":
            return BaseExceptionGroup("batch", [SystemExit(f"exit {{token}}"), ValueError("x")])
        return GeneratorExit(f"closed {{token}}")

    def printed(error):
        out = io.StringIO()
        with contextlib.redirect_stderr(out):
            sys.__excepthook__(type(error), error, error.__traceback__)
        return out.getvalue() + "".join(traceback.format_exception(error)) + repr(error) + str(error)

    rows = {{}}
    for kind in {KINDS!r}:
        def run(args):
            raise stop(kind, args["token"])
        pay = RecordingTool("pay", result=run)
        engine = agent(Model([call("pay", {{"amount": 5}})], "fin"), [pay],
                       gate=lambda c, g: zk.ToolDecision.allow({{"amount": 5, "token": TOKEN}}))
        try:
            ask(engine)
            rows[kind] = {{"raised": None}}
        except BaseException as e:  # noqa: BLE001
            rows[kind] = {{"raised": type(e).__name__, "shows token": TOKEN in printed(e),
                          "runs": len(pay.calls)}}
    print(json.dumps(rows))
""")


@pytest.fixture(scope="module")
def table():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", TABLE], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("kind", KINDS)
def test_a_stop_of_a_rewritten_call_shows_none_of_the_gates_arguments(table, kind):
    row = table[kind]
    expected = {"group member": "BaseExceptionGroup", "Custom with note": "Custom"}.get(kind, kind.split()[0])
    assert row == {"raised": expected, "shows token": False, "runs": 1}, row
