"""The type stubs shipped with the package: made from the module as it is
built now, every parameter named, and the quick start and each how-to pass
`mypy --strict` (the pinned mypy of scripts/deps.sh) against them."""

import ast
import inspect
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


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    """One cache for this file's mypy runs (one after another, in one
    process): the standard library's and the stubs' analysis is made once,
    and each run checks its own script afresh."""
    return tmp_path_factory.mktemp("mypy-cache")


def mypy_strict(script, cache):
    """`mypy --strict` on a script against the package's stubs; returns the completed process."""
    env = dict(os.environ, MYPYPATH=str(ROOT / "python"))
    env.pop("LD_PRELOAD", None)
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--python-version", "3.11", "--cache-dir",
                           str(cache), str(script)], capture_output=True, text=True, env=env, timeout=600)


def test_the_pinned_mypy_runs():
    import mypy.version
    assert mypy.version.__version__ == MYPY, "install the pinned mypy: scripts/deps.sh"


@pytest.mark.parametrize("doc", TYPED_DOCS)
def test_the_documented_patterns_pass_mypy_strict(doc, tmp_path, mypy_cache):
    text = (ROOT / "docs" / doc).read_text(encoding="utf-8")
    blocks = re.findall(r"^```python[ \t]*\n(.*?)^```", text, re.S | re.M)
    assert blocks, f"{doc} has no python blocks"
    script = tmp_path / (doc.replace("-", "_").removesuffix(".md") + ".py")
    script.write_text("\n\n".join(blocks))
    done = mypy_strict(script, mypy_cache)
    assert done.returncode == 0, done.stdout[-4000:]


def test_the_readme_import_forms_and_native_providers_type_check(tmp_path, mypy_cache):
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
    done = mypy_strict(script, mypy_cache)
    assert done.returncode == 0, done.stdout[-4000:]


# ---- what may read None is typed so -----------------------------------------------------

MODULES = {"__init__.pyi": "zelmarik_engine._zelmarik", "mcp.pyi": "zelmarik_engine._zelmarik.mcp",
           "a2a.pyi": "zelmarik_engine._zelmarik.a2a"}


def _stub_results():
    """{(module, class): {member: the annotation of what it reads or returns}}
    from the stubs: a property's getter, an attribute, a method's result."""
    out = {}
    for name, module in MODULES.items():
        for node in ast.parse((STUBS / name).read_text()).body:
            if not isinstance(node, ast.ClassDef):
                continue
            members = out.setdefault((module, node.name), {})
            for item in node.body:
                if isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                    members[item.target.id] = ast.unparse(item.annotation)
                elif isinstance(item, ast.FunctionDef) and item.returns is not None:
                    if any(ast.unparse(d).endswith(".setter") for d in item.decorator_list):
                        continue
                    members.setdefault(item.name, ast.unparse(item.returns))
    return out


def _admits_none(annotation):
    if annotation in ("typing.Any", "object", "None"):
        return True
    depth, parts, start = 0, [], 0
    for i, ch in enumerate(annotation):
        depth += ch == "["
        depth -= ch == "]"
        if ch == "|" and depth == 0:
            parts.append(annotation[start:i].strip())
            start = i + 1
    parts.append(annotation[start:].strip())
    return "None" in parts


def _typed_none(results, module, cls, member):
    annotation = results.get((module, cls), {}).get(member)
    assert annotation is not None, f"{cls}.{member} is not in the stubs"
    return _admits_none(annotation), annotation


def test_every_property_that_reads_none_on_a_new_object_is_typed_optional():
    import importlib
    results = _stub_results()
    wrong, read = [], 0
    for (module, cls), members in results.items():
        klass = getattr(importlib.import_module(module), cls, None)
        try:
            obj = klass()
        except Exception:  # noqa: BLE001 - no constructor, or one with required arguments
            continue
        for member in members:
            if not isinstance(inspect.getattr_static(klass, member, None), property):
                continue
            try:
                value = getattr(obj, member)
            except Exception:  # noqa: BLE001 - a property that cannot be read on a new object
                continue
            read += 1
            if value is None and not _admits_none(members[member]):
                wrong.append(f"{cls}.{member}: {members[member]}")
    assert read > 100  # the sweep reached the records
    assert not wrong, "these read None but their stub says otherwise: " + ", ".join(wrong)


def _run_context_reads():
    """What a node reads from its run context in a run given no token, no
    store and no resume value."""
    import zelmarik_engine as zk
    seen = {}

    class Reader(zk.GraphNode):
        def run(self, input):
            for name in ("cancel_token", "budget_cancel_token", "store", "resume_value", "deadline_remaining_ms"):
                seen[name] = getattr(input.ctx, name)
            seen["stream_cb"] = input.stream_cb
            return None

    zk.NodeFactory.register_type("stub_reader", lambda name, config, ctx: Reader(name))
    graph = {"schema_version": zk.TOPOLOGY_SCHEMA_VERSION, "name": "reads", "channels": {"x": {}},
             "nodes": [{"name": "r", "type": "stub_reader"}],
             "edges": [{"from": "__start__", "to": "r"}, {"from": "r", "to": "__end__"}]}
    engine = zk.GraphEngine.compile(graph, zk.NodeContext())
    engine.run(zk.RunConfig())
    return engine, seen


def test_what_reads_none_in_a_run_or_from_an_empty_store_is_typed_optional(tmp_path):
    import zelmarik_engine as zk
    results = _stub_results()
    engine, seen = _run_context_reads()
    native = "zelmarik_engine._zelmarik"
    # (The engine may hand a run a token of its own where the caller gave none.)
    assert {"store", "resume_value", "deadline_remaining_ms"} <= {name for name, v in seen.items() if v is None}
    cases = [("RunContext", name, value) for name, value in seen.items() if name != "stream_cb" and value is None]
    cases += [
        ("NodeInput", "stream_cb", seen["stream_cb"]),
        ("GraphEngine", "get_store", engine.get_store()),
        ("GraphEngine", "get_state", engine.get_state("no such thread")),
        ("CheckpointStore", "load_latest", zk.InMemoryCheckpointStore().load_latest("none")),
        ("CheckpointStore", "load_by_id", zk.InMemoryCheckpointStore().load_by_id("none")),
        ("InMemoryStore", "get", zk.InMemoryStore().get(["ns"], "none")),
        ("InMemoryContextStore", "get_artifact", zk.InMemoryContextStore().get_artifact("o", "none")),
        ("InMemoryProviderDispatchReceiptStore", "outcome",
         zk.InMemoryProviderDispatchReceiptStore().outcome("d", "none")),
        ("SQLiteProviderDispatchReceiptStore", "outcome",
         zk.SQLiteProviderDispatchReceiptStore(str(tmp_path / "r.db")).outcome("d", "none")),
    ]
    wrong = []
    for cls, member, value in cases:
        assert value is None, f"{cls}.{member} read {value!r}"
        ok, annotation = _typed_none(results, native, cls, member)
        if not ok:
            wrong.append(f"{cls}.{member}: {annotation}")
    assert not wrong, "these read None but their stub says otherwise: " + ", ".join(wrong)


def test_mypy_strict_asks_to_look_for_none_before_use(tmp_path, mypy_cache):
    script = tmp_path / "unchecked.py"
    script.write_text(
        "import zelmarik as zk\n"
        "ctx = zk.NodeContext()\n"
        "name: str = ctx.provider.get_name()\n"
        "zk.RunConfig().cancel_token.cancel()\n"
        "if ctx.provider is not None:\n"
        "    checked: str = ctx.provider.get_name()\n")
    done = mypy_strict(script, mypy_cache)
    flagged = sorted(int(m) for m in re.findall(r"unchecked\.py:(\d+): error: .*\bNone\b.*\[union-attr\]", done.stdout))
    assert flagged == [3, 4], done.stdout[-4000:]


def test_what_an_awaitable_run_gives_is_checked_after_await(tmp_path, mypy_cache):
    # run_async and resume_async are twins: the result of awaiting either is
    # a RunResult, so a misspelt field is an error rather than Any.
    script = tmp_path / "awaited.py"
    script.write_text(
        "import zelmarik as zk\n"
        "async def go(engine: zk.GraphEngine) -> None:\n"
        "    ran = await engine.run_async(zk.RunConfig())\n"
        "    resumed = await engine.resume_async('t', 'yes')\n"
        "    fine: bool = ran.interrupted and resumed.interrupted\n"
        "    ran.no_such_field\n"
        "    resumed.no_such_field\n")
    done = mypy_strict(script, mypy_cache)
    flagged = sorted(int(m) for m in re.findall(r"awaited\.py:(\d+): error: .*no_such_field", done.stdout))
    assert flagged == [6, 7], done.stdout[-4000:]
