#!/usr/bin/env python3
"""Writes the type stubs of the native module (python/zelmarik_engine/_zelmarik/
*.pyi) from the built module, with pybind11-stubgen; `--check` compares
instead and exits 1 when the committed stubs are out of date.

The binding library names a few parameter types by their C++ names (classes
registered after the function that takes them) and shows some defaults as
object reprs; both are written here as the Python names and `...`. It also
types what it can only call `object` (see `typed`), so that code written
against the stubs passes `mypy --strict`.

After changing any binding: `python3 scripts/stubs.py` rewrites every stub."""

import difflib
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TARGET = ROOT / "python" / "zelmarik_engine" / "_zelmarik"

CPP_NAMES = {
    "zelmarik::ChatCompletion::Usage": "ChatCompletion.Usage",
    "zelmarik::graph::GraphEvent::Type": "GraphEvent.Type",
    "zelmarik::graph::": "",
    "zelmarik::": "",
}
ENUM_DEFAULTS = {  # <Enum.MEMBER: n> -> its Python spelling
    "Mode": "ChannelWrite.Mode",
}
DUNDER_NAMES = {  # the opaque lists' and enums' own operator parameters
    "__init__": ["iterable"], "__getitem__": ["index"], "__delitem__": ["index"],
    "__setitem__": ["index", "value"], "__or__": ["other"], "__and__": ["other"],
}


def generate(out):
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    subprocess.run([sys.executable, "-m", "pybind11_stubgen", "zelmarik_engine._zelmarik", "-o", out,
                    "--print-invalid-expressions-as-is"], check=True, env=env, capture_output=True)
    return Path(out) / "zelmarik_engine" / "_zelmarik"


def tidy(text):
    for cpp, py in CPP_NAMES.items():
        text = text.replace(cpp, py)
    text = re.sub(r"<zelmarik_engine\._zelmarik\.\w+ object at 0x[0-9a-f]+>", "...", text)
    text = re.sub(r"<(\w+)\.(\w+): -?\d+>", lambda m: f"{ENUM_DEFAULTS.get(m.group(1), m.group(1))}.{m.group(2)}",
                  text)
    # Property setters and the dunder operators of the bound lists and enums.
    text = re.sub(r"(@\w+\.setter\n\s+def \w+\(self, )arg[01]:", r"\1value:", text)

    def dunder(m):
        names = DUNDER_NAMES.get(m.group(2))
        if not names:
            return m.group(0)
        sig = m.group(3)
        for i, name in enumerate(names):
            sig = sig.replace(f"arg{i}:", f"{name}:")
        return m.group(1) + m.group(2) + sig

    text = re.sub(r"(def )(__\w+__)(\(self[^)]*\))", dunder, text)
    text = text.replace("pybind11_builtins.pybind11_object", "object")
    text = text.replace("pybind11_builtins.iterator", "typing.Iterator[typing.Any]")
    # A parameter whose default is None takes None (no implicit Optional).
    text = re.sub(r"(\b\w+: )([^=,()\[\]]+(?:\[[^=()]*?\])?) = None\b",
                  lambda m: m.group(0) if "None" in [t.strip() for t in m.group(2).split("|")] else f"{m.group(1)}{m.group(2)} | None = None", text)
    # The package's NodeContext (zelmarik_engine/_context.py) takes Python tools
    # beside engine tools; type checkers see the native class under its name.
    text = text.replace("tools: collections.abc.Sequence[Tool] = []", "tools: collections.abc.Iterable[typing.Any] = ()")
    # Enum members named True/False cannot be spelled in a stub.
    text = re.sub(r"^(\s+)(True|False|None): (.*)$", r"\1# \2: \3  (reached with getattr)", text, flags=re.M)
    return text


# The element record of each opaque list: a list field or parameter takes a
# plain Python list of them too (the binding converts it).
LISTS = {"ChatMessageList": "ChatMessage", "ChatToolList": "ChatTool", "ToolCallList": "ToolCall",
         "ChannelWriteList": "ChannelWrite", "SendList": "Send"}
# Results the module builds as Python objects itself (the engine object that
# carries its keep-alive attributes, asyncio futures, the node input's views),
# which the binding library can only call Any: (class, member) -> the type.
RESULTS = {
    ("GraphEngine", "compile"): "GraphEngine",
    ("GraphEngine", "run_async"): "asyncio.Future[RunResult]",
    ("GraphEngine", "resume_async"): "asyncio.Future[RunResult]",
    ("GraphEngine", "run_stream_async"): "asyncio.Future[RunResult]",
    ("NodeInput", "ctx"): "RunContext",
    ("NodeInput", "state"): "GraphState",
    ("ValidationReport", "diagnostics"): "list[Diagnostic]",
    ("ValidationReport", "errors"): "list[Diagnostic]",
    ("ValidationReport", "warnings"): "list[Diagnostic]",
    ("RuntimeTurnAssembler", "assemble"): "tuple[CompletionParams, ContextAssemblyReceipt]",
    ("StrictRuntimeProfile", "interposition"): "RuntimeInterpositionController",
    ("MCPClient", "get_tools"): "list[MCPTool]",
    ("ListToolsPage", "tools"): "list[ToolDefinition]",
    ("Task", "history"): "list[Message]",
    ("Message", "parts"): "list[Part]",
    ("NodeInput", "stream_cb"): "collections.abc.Callable[[GraphEvent], None] | None",
    ("ArtifactEvent", "artifact"): "Artifact",
    ("InMemoryStore", "get"): "StoreItem",
}
# Properties and results that read None when nothing is set, which the
# binding library types as the class alone: the getter's result (and a
# setter's value, which takes None back) get "| None", so that a type checker
# asks the caller to look first. The node input's state and run context, and
# the strict profile's parts, stay as they are: the engine always fills the
# first, and the profile's constructor refuses None for the others.
OPTIONAL = {
    ("NodeContext", "provider"),
    ("RunConfig", "cancel_token"), ("RunConfig", "usage"),
    ("RunMetadata", "budget_cancel_token"),
    ("RunContext", "cancel_token"), ("RunContext", "budget_cancel_token"), ("RunContext", "store"),
    ("ArtifactEvent", "artifact"), ("ArtifactRequest", "cancel_token"),
    ("GraphEngine", "get_store"),
    ("InMemoryStore", "get"),
    ("ToolExecutionController", "policies"),
}
PARAMETERS = {  # (class, member, parameter) -> the type
    ("GraphEngine", "compile", "ctx"): "NodeContext",
    ("GraphEngine", "compile", "store"): "CheckpointStore | None",
    # Setters whose None takes the installed object off again.
    ("GraphEngine", "set_hook_runtime", "runtime"): "HookRuntime | None",
    ("GraphEngine", "set_runtime_interposition", "controller"): "RuntimeInterpositionController | None",
    ("GraphEngine", "set_tool_execution_controller", "controller"): "ToolExecutionController | None",
    ("GraphEngine", "set_checkpoint_store", "store"): "CheckpointStore | None",
    ("GraphEngine", "set_store", "store"): "Store | None",
}
# Bare generics -> with their arguments (mypy --strict wants them spelled).
GENERICS = [
    (r"\bcollections\.abc\.Callable\b(?!\[)", "collections.abc.Callable[..., typing.Any]"),
    (r"\bcollections\.abc\.(Sequence|Iterable|Iterator|Mapping)\b(?!\[)", r"collections.abc.\1[typing.Any]"),
    (r"\bos\.PathLike\b(?!\[)", "os.PathLike[str]"),
    (r"(?<![\w.])dict\b(?![\[(])", "dict[str, typing.Any]"),
    (r"(?<![\w.])(list|set)\b(?![\[(])", r"\1[typing.Any]"),
]
# The engine providers' `complete` has a second form (messages, model, ...)
# for callers. A Python provider overrides the first form only, so the base
# class `Provider` shows that one, and the native providers both.
NATIVE_PROVIDERS = ("RateLimitedProvider", "OpenAIProvider", "SchemaProvider")
BOTH_FORMS = re.compile(r"    @typing\.overload\n    def complete\(self, params: [^\n]*\n        \.\.\.\n"
                        r"    @typing\.overload\n    def complete\(self, messages: [^\n]*\n        \.\.\.\n")


def _provider_forms(text):
    found = BOTH_FORMS.search(text)
    if not found:
        return text
    text = text.replace(found.group(0), "    def complete(self, params: CompletionParams) -> ChatCompletion:\n"
                                        "        ...\n")
    for name in NATIVE_PROVIDERS:
        start = text.find(f"\nclass {name}(")
        end = text.find("\nclass ", start + 1)
        if start >= 0:
            text = text[:end + 1] + found.group(0) + text[end + 1:] if end >= 0 else text + found.group(0)
    return text


def _optional(kind):
    return kind if kind in ("typing.Any", "object") or "None" in [t.strip() for t in kind.split("|")] \
        else f"{kind} | None"


def _retype_def(line, cls, member):
    result = RESULTS.get((cls, member))
    setter = re.match(r"^\s+def \w+\(self, value: ", line)
    if result and not setter:  # a property's setter keeps its None
        line = re.sub(r"-> [^:]+:$", f"-> {result}:", line)
    if (cls, member) in OPTIONAL:
        if setter:
            line = re.sub(r"(value: )([^)]+)\)", lambda m: m.group(1) + _optional(m.group(2)) + ")", line)
        else:
            line = re.sub(r"-> ([^:]+):$", lambda m: f"-> {_optional(m.group(1))}:", line)
    for (c, m, param), kind in PARAMETERS.items():
        if (c, m) == (cls, member):
            line = re.sub(rf"\b{param}: [^,)=]+", f"{param}: {kind} ", line).replace(" ,", ",").replace(" )", ")")
            line = line.replace(f"{kind}  =", f"{kind} =")
    if cls not in LISTS:
        for name, item in LISTS.items():
            line = re.sub(rf"(\w+: ){name}\b(?! \|)", rf"\1{name} | collections.abc.Iterable[{item}]", line)
    return line


def typed(text):
    out, cls, in_doc, member = [], "", False, ""
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if line.strip() == '"""' or line.strip().startswith('"""'):
            if not (line.strip().endswith('"""') and len(line.strip()) > 3 and line.strip() != '"""'):
                in_doc = not in_doc
            out.append(line)
            continue
        if in_doc:
            out.append(line)
            continue
        m = re.match(r"^class (\w+)", line)
        if m:
            cls = m.group(1)
        for pattern, spelled in GENERICS:
            line = re.sub(pattern, spelled, line)
        # The package's own reprs (_reprs.py) are Python functions typed for
        # their module; in the stub they are the class's methods.
        line = re.sub(r"^(\s*def __(?:repr|str)__\(self)(?:: [^)]*)?\)(?: -> str)?:$", r"\1) -> str:", line)
        if cls in LISTS:
            line = line.replace("typing.Iterator[typing.Any]", f"typing.Iterator[{LISTS[cls]}]")
        m = re.match(r"^(\s+)def (\w+)\(", line)
        if m:
            member = m.group(2)
            line = _retype_def(line, cls, member)
        m = re.match(r"^(\s+)(\w+): (.+)$", line)
        if m and (cls, m.group(2)) in OPTIONAL:
            line = f"{m.group(1)}{m.group(2)}: {_optional(m.group(3))}"
        m = re.match(r"^(\s+)(\w+): (\w+)$", line)
        if m and m.group(3) in LISTS and cls not in LISTS:
            ind, name, kind = m.groups()
            out += [f"{ind}@property", f"{ind}def {name}(self) -> {kind}:", f"{ind}    ...",
                    f"{ind}@{name}.setter",
                    f"{ind}def {name}(self, value: {kind} | collections.abc.Iterable[{LISTS[kind]}]) -> None:",
                    f"{ind}    ..."]
            continue
        out.append(line)
    if any("asyncio." in line for line in out) and "import asyncio" not in out:
        out.insert(out.index("import collections.abc"), "import asyncio")
    return _provider_forms("\n".join(out))


def main():
    check = "--check" in sys.argv
    with tempfile.TemporaryDirectory() as tmp:
        made = generate(tmp)
        stale = []
        for stub in sorted(made.glob("*.pyi")):
            text = typed(tidy(stub.read_text()))
            dest = TARGET / stub.name
            if check:
                old = dest.read_text() if dest.exists() else ""
                if old != text:
                    stale.append(stub.name)
                    sys.stdout.writelines(difflib.unified_diff(old.splitlines(True), text.splitlines(True),
                                                               str(dest), "generated", n=1))
            else:
                TARGET.mkdir(exist_ok=True)
                dest.write_text(text)
        if stale:
            print(f"stubs out of date: {', '.join(stale)} (run `python3 scripts/stubs.py` after `make build`)",
                  file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
