"""`make demo` leaves nothing behind in the temporary directory, and keeps
its file where $ZK_DEMO_DB names one."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo.py"


@pytest.mark.parametrize("named", [False, True])
def test_the_demo_cleans_up_after_itself(tmp_path, named):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    env = dict(os.environ, TMPDIR=str(scratch), PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("ZK_DEMO_DB", None)
    if named:
        env["ZK_DEMO_DB"] = str(tmp_path / "kept.db")
    for _ in range(2):
        done = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, env=env, timeout=120)
        assert done.returncode == 0, done.stderr[-2000:]
        assert "summary:" in done.stdout
    assert list(scratch.iterdir()) == []
    assert (tmp_path / "kept.db").exists() == named
