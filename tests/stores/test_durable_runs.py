"""Runs whose checkpoints outlive the process: a second process resumes what
the first left, and a process killed in the middle of a run leaves a store
that resumes from its latest checkpoint."""
import json
import os
import signal
import sqlite3
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

import zelmarik_engine as zk

import durable_graph

SCRIPT = str(Path(durable_graph.__file__).resolve())


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


@pytest.fixture(params=["sqlite", "postgres"])
def durable(request, tmp_path):
    """(kind, path or connection string) of a store another process can open."""
    if request.param == "sqlite":
        return "sqlite", str(tmp_path / "checkpoints.db")
    return "postgres", request.getfixturevalue("postgres").dsn


def test_a_second_process_resumes_the_first_ones_interrupt(durable, run_py):
    kind, where = durable
    thread = "order-" + uuid.uuid4().hex
    first = subprocess.run([sys.executable, SCRIPT, "approval", kind, where, thread], capture_output=True, text=True,
                           env=child_env(), timeout=120)
    assert first.returncode == 0, first.stderr
    paused = json.loads(first.stdout)
    assert paused["interrupted"] and paused["output"] == {"amount": 120, "prepared": 1, "approved": None}

    second = run_py(f"""
import json, durable_graph as g, zelmarik_engine as zk
engine = g.engine(g.APPROVAL, {kind!r}, {where!r})
state = engine.get_state({thread!r})
result = engine.resume({thread!r}, "approved by finance")
print(json.dumps({{"state": state, "result": json.loads(g.result_json(result)),
                   "phases": [str(c.interrupt_phase) for c in engine.get_state_history({thread!r})]}}))
""")
    assert second.returncode == 0, second.stderr
    out = json.loads(second.stdout)
    assert out["state"]["checkpoint_id"] == paused["checkpoint_id"] and out["state"]["next"] == ["ask"]
    assert out["result"]["output"] == {"amount": 120, "prepared": 1, "approved": "approved by finance"}
    assert not out["result"]["interrupted"]
    # The resume's claim of the pause (a copy of it) sits between the pause
    # and the resumed step.
    assert out["phases"] == ["CheckpointPhase.Completed", "CheckpointPhase.NodeInterrupt",
                             "CheckpointPhase.NodeInterrupt", "CheckpointPhase.After", "CheckpointPhase.Before"]

    # And the test process sees what the second one saved.
    engine = durable_graph.engine(durable_graph.APPROVAL, kind, where)
    assert engine.get_state(thread)["channels"]["approved"]["value"] == "approved by finance"


def run_until_killed(kind, where, thread, ticks):
    """Starts the loop graph in a child and kills it with SIGKILL once it has
    reported `ticks` ticks; returns the last tick it reported."""
    child = subprocess.Popen([sys.executable, SCRIPT, "loop", kind, where, thread], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=child_env())
    seen = 0
    try:
        for line in child.stdout:
            seen = int(line)
            if seen >= ticks:
                break
        else:
            pytest.fail("the child ended before it was killed: " + child.stderr.read())
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=60)
        child.stdout.close()
        child.stderr.close()
    assert child.returncode == -signal.SIGKILL
    return seen


@pytest.mark.parametrize("ticks", [1, 9, 60])
def test_a_killed_run_leaves_a_sound_store_that_resumes(durable, ticks):
    kind, where = durable
    thread = "long-" + uuid.uuid4().hex
    seen = run_until_killed(kind, where, thread, ticks)

    if kind == "sqlite":
        with sqlite3.connect(where) as db:
            assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]

    engine = durable_graph.engine(durable_graph.LOOP, kind, where)
    history = engine.get_state_history(thread, 50)
    latest = history[0]
    # The newest checkpoints are whole: the state of their step.
    for cp in history:
        values = cp.channel_values
        assert values["count"] == cp.step + 1
        assert values["log"] == [f"tick {i}" for i in range(1, values["count"] + 1)]
        assert cp.next_nodes == ["tick"]
    assert [cp.parent_id for cp in history[:-1]] == [cp.id for cp in history[1:]]
    # The child runs on while the test reads its reports, so the kill lands
    # anywhere after the `seen`th tick ran (its step may not be committed).
    assert latest.channel_values["count"] >= seen - 1

    done_at = latest.channel_values["count"] + 3
    durable_graph.LIMIT = done_at
    try:
        result = engine.resume_from(zk.RunConfig(thread), latest.id)
    finally:
        durable_graph.LIMIT = 1_000_000
    assert result.output["count"] == done_at
    assert result.output["log"] == [f"tick {i}" for i in range(1, done_at + 1)]
    assert engine.get_state_history(thread, 1)[0].interrupt_phase == zk.CheckpointPhase.Completed
