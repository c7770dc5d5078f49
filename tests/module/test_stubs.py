"""The type stubs shipped with the package: made from the module as it is
built now, every parameter named, and the quick start type-checks against
them."""

import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
STUBS = ROOT / "python" / "zelmarik_engine" / "_zelmarik"


def test_the_stubs_are_made_from_the_module_as_built():
    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "stubs.py"), "--check"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-2000:]


def test_every_parameter_has_a_name():
    for stub in STUBS.glob("*.pyi"):
        assert not re.search(r"\barg\d+:", stub.read_text()), stub.name
    for package in ("zelmarik_engine", "zelmarik"):
        assert (ROOT / "python" / package / "py.typed").exists()


def test_the_quick_start_type_checks(tmp_path):
    text = (ROOT / "docs" / "quickstart.md").read_text(encoding="utf-8")
    script = tmp_path / "quickstart.py"
    script.write_text("\n\n".join(re.findall(r"^```python[ \t]*\n(.*?)^```", text, re.S | re.M)))
    env = dict(os.environ, MYPYPATH=str(ROOT / "python"))
    env.pop("LD_PRELOAD", None)
    done = subprocess.run([sys.executable, "-m", "mypy", "--python-version", "3.11", "--cache-dir",
                           str(tmp_path / "cache"), str(script)], capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stdout[-4000:]
