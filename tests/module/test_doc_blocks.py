"""Every ```python block of README.md and docs/*.md runs: the blocks of one
file, in order, as one script in a fresh interpreter with warnings shown.
A block that is not meant to run is fenced as text."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DOCS = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))
BLOCK = re.compile(r"^```python[ \t]*\n(.*?)^```[ \t]*$", re.S | re.M)


def script_of(path):
    return "\n\n".join(BLOCK.findall(path.read_text(encoding="utf-8")))


@pytest.mark.parametrize("path", [p for p in DOCS if script_of(p)], ids=lambda p: p.relative_to(ROOT).as_posix())
def test_the_python_blocks_run(path, run_py, tmp_path):
    done = run_py(script_of(path) + "\n", env={"TMPDIR": str(tmp_path), "PYTHONWARNINGS": "default"}, timeout=120)
    assert done.returncode == 0, f"{path.name}:\n{done.stderr[-4000:]}"
    # A warning or a traceback printed by a block would teach a pattern that misleads.
    assert done.stderr == "", f"{path.name}:\n{done.stderr[-4000:]}"


def test_the_quick_start_is_there_and_linked():
    assert script_of(ROOT / "docs" / "quickstart.md")
    assert "docs/quickstart.md" in (ROOT / "README.md").read_text(encoding="utf-8")


def test_fenced_blocks_name_their_language():
    # An unnamed fence would hide a Python block from the test above.
    for path in DOCS:
        fences = re.findall(r"^```(\S*)", path.read_text(encoding="utf-8"), re.M)
        openings = fences[0::2]
        assert all(openings), f"{path.name}: a fenced block without a language (python, sh, text, ...)"
