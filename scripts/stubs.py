#!/usr/bin/env python3
"""Writes the type stubs of the native module (python/zelmarik_engine/_zelmarik/
*.pyi) from the built module, with pybind11-stubgen; `--check` compares
instead and exits 1 when the committed stubs are out of date.

The binding library names a few parameter types by their C++ names (classes
registered after the function that takes them) and shows some defaults as
object reprs; both are written here as the Python names and `...`."""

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


def main():
    check = "--check" in sys.argv
    with tempfile.TemporaryDirectory() as tmp:
        made = generate(tmp)
        stale = []
        for stub in sorted(made.glob("*.pyi")):
            text = tidy(stub.read_text())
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
            print(f"stubs out of date: {', '.join(stale)} (run python3 scripts/stubs.py)", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
