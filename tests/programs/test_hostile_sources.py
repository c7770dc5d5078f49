"""Hostile program sources end quickly with a compile error or ValueError and
leave Python responsive. They run in a child interpreter under a timeout, so a
sandbox that failed to stop one cannot hang the suite."""

import json
import re
import textwrap

import pytest

from programs_helpers import PACE, TICKER, run_child as run_python
from slowness import SANITIZED

pytestmark = pytest.mark.asan

# name -> (source expression evaluated in the child, expected code or "ValueError")
CASES = {
    "endless-loop": ("'while (true) {}'", "P103"),
    "endless-loop-catching": ("'for (;;) { try { while (true) {} } catch (e) {} }'", "P103"),
    "recursion": ("'function f(n) { return f(n + 1) + 1; } f(0);'", "P105"),
    # Under a sanitizer filling the arrays is slow enough that the time limit
    # can come first.
    "allocation-loop": ("'const keep = []; for (;;) keep.push(new Array(1 << 20).fill(7));'",
                        "P10[34]" if SANITIZED else "P104"),
    "string-doubling": ("'let s = \"x\"; for (;;) s = s + s;'", "P10[24]"),
    "nested-brackets": ("'[' * 10000 + ']' * 10000", "P105"),
    "nested-parens": ("'(' * 10000 + '1' + ')' * 10000", "P105"),
    "ten-megabytes": ("'// ' + 'x' * (10 * 1024 * 1024)", "P100"),
    "unterminated-string": ("'graph(\"g\");\\nconst s = \"abc'", "P101"),
    "non-utf8": ("b'graph(\"\\xff\\xfe\")'", "ValueError"),
    "dynamic-import": ("'import(\"fs\");'", "P106"),
    "awaited-import": ("'(async () => { await import(\"os\"); })();'", "P106"),
    "static-import": ("'import * as std from \"std\";'", "P101"),
    "require": ("'require(\"fs\");'", "P102"),
    "std": ("'std.loadFile(\"/etc/passwd\");'", "P102"),
    "os": ("'os.exec([\"ls\"]);'", "P102"),
    "date": ("'Date.now();'", "P102"),
    "random": ("'Math.random();'", "P102"),
    "unknown-node-type": ("'graph(\"g\").node(\"a\", \"zz-nope\").edge(START, \"a\");'", "P112"),
    "syntax-line-7": ("'\\n' * 6 + 'let = ;'", "P101"),
    "promise-loop": ("'const spin = () => Promise.resolve().then(spin); spin();'", "P10[346]"),
    "promise-spin": ("'const spin = () => { Promise.resolve().then(spin); }; spin();'", "P10[34]"),
    # The executor turns the uncatchable stop into a rejection; the loop
    # around it must still end at the deadline.
    "executor-loop": ("'for (;;) new Promise(() => { for (;;) {} });'", "P103"),
    "executor-catching-loop": ("'for (;;) { try { new Promise(() => { for (;;) {} }); } catch (e) {} }'", "P103"),
    "async-loop": ("'(async () => { for (;;) { try { await null; for (;;) {} } catch (e) {} } })(); for (;;) {}'",
                   "P103"),
    # Declaring is quick; what is declared is counted as it is read back,
    # and 120,000 items pass the budget's 100,000 (or first the memory limit).
    "many-graphs": ("'for (let i = 0; i < 60000; i++) graph(\"g\" + i).node(\"a\", \"zz\").edge(START, \"a\");'",
                    "P10[34]"),
}

# Cases that end at the operation budget, as an endless loop does: in about
# the time that takes (BUDGET_S, measured in the same child).
PROMPT = ["executor-loop", "executor-catching-loop", "async-loop"]

CHILD = TICKER + PACE + textwrap.dedent("""

    compiler = zk.ProgramCompiler(zk.ProgramRegistryBuilder().build())
    results = {}
    for name, text in CASES.items():
        start, cpu = time.monotonic(), time.thread_time()
        try:
            compiler.compile(zk.ProgramSource.from_javascript(name, eval(text)))
            outcome = "compiled"
        except ValueError as e:
            outcome = "ValueError: " + str(e)
        except RuntimeError as e:
            outcome = str(e)
        results[name] = {"outcome": outcome, "seconds": time.monotonic() - start, "cpu": time.thread_time() - cpu}
        time.sleep(0.02)
    stop.set()
    gaps = [b - a for a, b in zip(ticks, ticks[1:])]
    print(json.dumps({"results": results, "max_gap": max(gaps), "ticks": len(ticks), "budget_s": BUDGET_S,
                      "reference_s": REFERENCE_S}))
""")


@pytest.fixture(scope="module")
def outcomes():
    cases = {name: expr for name, (expr, _) in CASES.items()}
    proc = run_python(f"CASES = {cases!r}\n" + CHILD, timeout=600)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.mark.parametrize("name", sorted(CASES))
def test_hostile_source_ends_with_its_diagnostic(outcomes, name):
    result = outcomes["results"][name]
    expected = CASES[name][1]
    if expected == "ValueError":
        assert result["outcome"].startswith("ValueError: "), result
    else:
        lines = result["outcome"].split("\n")
        assert lines[0] == "Program compilation failed", result
        assert re.match(expected + " ", lines[1]), result
    # Ended by a counted bound, never the 60 s backstop: the message names it.
    assert "backstop" not in result["outcome"], result


def test_syntax_error_points_at_its_line(outcomes):
    assert outcomes["results"]["syntax-line-7"]["outcome"].split("\n")[1].startswith("P101 7:")


def test_python_stays_responsive(outcomes):
    # The other Python thread kept running between the compiles.
    # (A compile runs without the interpreter lock.)
    assert outcomes["ticks"] > len(CASES)
    assert outcomes["max_gap"] < max(0.2, 10 * outcomes["reference_s"]), outcomes["max_gap"]


@pytest.mark.parametrize("name", PROMPT)
def test_stopped_promptly_at_the_budget(outcomes, name):
    result = outcomes["results"][name]
    assert "compile budget of 10000000 operations" in result["outcome"], result
    assert result["seconds"] < 4 * outcomes["budget_s"], (result, outcomes["budget_s"])
