"""The type stubs shipped with the package: made from the module as it is
built now, every parameter named, and the quick start and each how-to pass
`mypy --strict` (the pinned mypy of scripts/deps.sh) against them."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
STUBS = ROOT / "python" / "zelmarik_engine" / "_zelmarik"


def test_the_stubs_are_made_from_the_module_as_built():
    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "stubs.py"), "--check"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, ("the stubs are out of date; after `make build JOBS=3` run "
                                  "`python3 scripts/stubs.py` and commit python/zelmarik_engine/_zelmarik/*.pyi\n"
                                  + done.stdout[-3000:] + done.stderr[-2000:])


def test_every_parameter_has_a_name():
    for stub in STUBS.glob("*.pyi"):
        assert not re.search(r"\barg\d+:", stub.read_text()), stub.name
    for package in ("zelmarik_engine", "zelmarik"):
        assert (ROOT / "python" / package / "py.typed").exists()


# Every document with ```python blocks: they are the patterns users copy.
TYPED_DOCS = sorted(p.name for p in (ROOT / "docs").glob("*.md") if "```python" in p.read_text(encoding="utf-8"))
MYPY = "2.4.1"


def test_the_pinned_mypy_runs():
    import mypy.version
    assert mypy.version.__version__ == MYPY, "install the pinned mypy: scripts/deps.sh"


@pytest.mark.parametrize("doc", TYPED_DOCS)
def test_the_documented_patterns_pass_mypy_strict(doc, tmp_path):
    text = (ROOT / "docs" / doc).read_text(encoding="utf-8")
    blocks = re.findall(r"^```python[ \t]*\n(.*?)^```", text, re.S | re.M)
    assert blocks, f"{doc} has no python blocks"
    script = tmp_path / (doc.replace("-", "_").removesuffix(".md") + ".py")
    script.write_text("\n\n".join(blocks))
    env = dict(os.environ, MYPYPATH=str(ROOT / "python"))
    env.pop("LD_PRELOAD", None)
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--python-version", "3.11", "--cache-dir",
                           str(tmp_path / "cache"), str(script)], capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stdout[-4000:]


def test_the_readme_import_forms_and_native_providers_type_check(tmp_path):
    script = tmp_path / "imports.py"
    script.write_text(
        "import zelmarik as zk\n"
        "from zelmarik.mcp import MCPClient, MCPClientConfig\n"
        "from zelmarik.a2a import A2AClient\n"
        "from zelmarik_engine.mcp import MCPTool\n"
        "from zelmarik_engine.llm import OpenAIProvider\n"
        "version: str = zk.__version__\n"
        "engine: zk.GraphEngine = zk.GraphEngine.compile({}, zk.NodeContext())\n"
        "pending: 'asyncio.Future[zk.RunResult]' = engine.run_async(zk.RunConfig())\n"
        "import asyncio\n"
        "native = zk.OpenAIProvider(base_url='http://127.0.0.1:9', allow_insecure_loopback=True)\n"
        "answer: zk.ChatCompletion = native.complete([zk.ChatMessage(role='user', content='hi')], model='m')\n")
    env = dict(os.environ, MYPYPATH=str(ROOT / "python"))
    env.pop("LD_PRELOAD", None)
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--python-version", "3.11", "--cache-dir",
                           str(tmp_path / "cache"), str(script)], capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stdout[-4000:]
