"""Steps the engine takes in native code (loops over array-likes, sorts,
pattern compiles and matches, BigInt arithmetic, string searches and
comparisons, parsing, hashing keys, Unicode normalization) end: a compile at
its counted budget (its operations, the native work charged as operations,
or the bytes it asks for), never at the process's wall-clock backstop; a run
ends TimedOut at its deadline and frees its scheduler thread, and the host
is usable and goes away afterwards. Each table runs in a child interpreter
under a timeout, so a hang fails the case instead of the suite. Bounds on
time are ratios of the pace measured in the same child
(programs_helpers.PACE)."""

import json
import textwrap
from pathlib import Path

import pytest

from programs_helpers import PACE, TICKER, run_child

pytestmark = pytest.mark.asan


# JavaScript that makes 2**k distinct strings of one hash under the
# engine's unkeyed string hash (h * 263 + unit): a program must not be able
# to aim many keys at one hash chain.
ONE_HASH = (r'const A = "\u0102\u0100", B = "\u0101\u0207"; '
            r'function oneHash(k) { let out = [""]; for (let i = 0; i < k; i++) out = out.flatMap(s => [s + A, s + B]); '
            r'return out; } ')
NAMES = r'Array.from({length: 60000}, (_, i) => "a" + i).join(",")'
# Half a million references to a 1 MiB string, and a string that differs
# from it only in its last character.
LONG_STRINGS = ('const one = "a".repeat(1 << 20), a = Array(1 << 19).fill(one + "b"), other = one + "c"; ')
# Two 4 MiB strings that differ in their last character.
TWO_LONG = 'const s = "a".repeat(1 << 22) + "b", t = "a".repeat(1 << 22) + "c"; '

# name -> (JavaScript statement, the compile diagnostic it ends with)
ATTACKS = {
    "join-array-like": ('Array.prototype.join.call({length: 2**53 - 1}, "")', "P103"),
    "join-sparse": ('Array(2**32 - 1).join("")', "P103"),
    "to-string-sparse": ("String(Array(2**32 - 1))", "P103"),
    "reverse": ("Array.prototype.reverse.call({length: 2**53 - 1})", "P103"),
    "copy-within": ("Array.prototype.copyWithin.call({length: 2**53 - 1}, 0, 1)", "P103"),
    "splice": ("Array.prototype.splice.call({length: 2**53 - 1}, 0, 1)", "P103"),
    "unshift": ("Array.prototype.unshift.call({length: 2**53 - 3}, 1)", "P103"),
    "concat-spreadable": ("const o = {length: 2**53 - 1}; o[Symbol.isConcatSpreadable] = true; [].concat(o)",
                          "P103"),
    "flat": ("[Array(2**32 - 1)].flat()", "P103"),
    "sort-array-like": ("Array.prototype.sort.call({length: 2**53 - 1})", "P103"),
    "sort-sparse": ("Array(2**32 - 1).sort()", "P103"),
    "last-index-of": ("Array.prototype.lastIndexOf.call({length: 2**53 - 1}, 1)", "P103"),
    "fill": ("Array.prototype.fill.call({length: 2**53 - 1}, 0)", "P10[34]"),
    "sort-in-a-loop": ("const a = Array.from({length: 1 << 17}, (_, i) => (i * 7919) % 100003); for (;;) a.sort()",
                       "P10[34]"),
    # Pattern compiles take time quadratic in the pattern and cannot be
    # interrupted: a long one is refused before its compile.
    "regexp-alternatives": ('new RegExp("a|".repeat(400000) + "a")', "P10[12]"),
    "regexp-literal": ("/@ALTERNATIVES@a/", "P101"),  # 200,000 alternatives, spelled out in the child
    "bigint-huge": ("(1n << 1000000n).toString()", "P102"),
    # Steps that each take milliseconds and make one operation, repeated:
    # each charges its limbs or characters as operations.
    "bigint-text-loop": ("let x = 1n << 65000n; for (;;) x.toString()", "P103"),
    "bigint-product-loop": ("let x = (1n << 32000n) - 1n; for (;;) x * x", "P103"),
    "bigint-quotient-loop": ("const x = (1n << 64000n) - 1n, y = (1n << 32000n) - 3n; for (;;) x / y", "P103"),
    "bigint-power-loop": ("for (;;) 3n ** 40000n", "P103"),
    "bigint-parse-loop": ('const s = "9".repeat(19000); for (;;) BigInt(s)', "P103"),
    "index-of-scan-loop": (TWO_LONG + 'for (;;) s.indexOf("y")', "P103"),
    "starts-with-loop": (TWO_LONG + "for (;;) s.startsWith(t)", "P103"),
    "equality-loop": (TWO_LONG + "for (;;) s === t", "P103"),
    "comparison-loop": (TWO_LONG + "for (;;) s < t", "P103"),
    "map-key-loop": (TWO_LONG + "const m = new Map(); for (;;) m.has(s)", "P103"),
    "property-key-loop": (TWO_LONG + "const o = {}; for (;;) o[s]", "P103"),
    "normalize-loop": ('const s = "a".repeat(1 << 20); for (;;) s.normalize()', "P103"),
    "locale-compare-loop": ('const s = "a".repeat(1 << 20), t = "a".repeat(1 << 20); for (;;) s.localeCompare(t)',
                            "P103"),
    "repeat-loop": ('for (;;) "x".repeat(1 << 22).indexOf("y")', "P103"),
    # String searches take time N*M in one call: each ends at the deadline.
    "index-of": ('"a".repeat(1 << 16).indexOf("a".repeat(1 << 15) + "b")', "P103"),
    "last-index-of-string": ('"a".repeat(1 << 16).lastIndexOf("a".repeat(1 << 15) + "b")', "P103"),
    "includes": ('"a".repeat(1 << 16).includes("a".repeat(1 << 15) + "b")', "P103"),
    "split": ('"a".repeat(1 << 16).split("a".repeat(1 << 15) + "b")', "P103"),
    "replace-all": ('"a".repeat(1 << 16).replaceAll("a".repeat(1 << 15) + "b", "")', "P103"),
    # A built-in iterator whose steps read nothing, driven by a built-in.
    "iterator-drop-keys": ("Iterator.prototype.drop.call(Array.prototype.keys.call({length: 2**53 - 1}), 2**28).next()",
                           "P103"),
    "set-disjoint-keys": ('new Set(["a", "b"]).isDisjointFrom({size: 1, has() { return false; }, '
                          "keys() { return Array.prototype.keys.call({length: 2**28}); }})", "P103"),
    # Keys of one hash: each look-up in one call would walk all the others.
    "json-parse-one-hash": (ONE_HASH + 'const t = "{" + oneHash(15).map(k => JSON.stringify(k) + ":1").join(",") + "}"; '
                            "for (;;) JSON.parse(t)", "P103"),
    "eval-one-hash": (ONE_HASH + 'const t = "({" + oneHash(15).map(k => JSON.stringify(k) + ":1").join(",") + "})"; '
                      "for (;;) (0, eval)(t)", "P103"),
    # Parsing: declarations and variable look-ups scan their scope; each
    # step of a scan is counted, so these end at the budget on any machine.
    "eval-many-lets": (f'(0, eval)("(function () {{ let " + {NAMES} + "; }})()")', "P103"),
    "eval-many-globals": (f'(0, eval)("var " + {NAMES})', "P103"),
    "direct-eval-globals": (f'(0, eval)("(function () {{ let " + {NAMES} + "; eval(\\"var " + '
                            f'{NAMES}.replaceAll("a", "b") + "\\") }})()")', "P103"),
    "eval-long-text": ('(0, eval)("0;".repeat(1 << 22))', "P10[34]"),
    # Unicode normalization of long runs of combining marks.
    "normalize-marks": (r'const s = "a" + "\u0316\u0301".repeat(1 << 19); for (;;) s.normalize("NFC")', "P103"),
    "locale-compare-marks": (r'const a = "a" + "\u0301\u0316".repeat(1 << 18), b = "a" + "\u0316\u0301".repeat(1 << 18); '
                             "for (;;) a.localeCompare(b)", "P103"),
    # A pattern's set operations (each takes milliseconds) and a match's
    # backreference (one step compares a whole capture).
    "regexp-set-operations": (r'const p = "[" + "\\p{RGI_Emoji}&&".repeat(1000) + "\\p{RGI_Emoji}]"; '
                              'for (;;) new RegExp(p, "v")', "P103"),
    "regexp-backreference": (r'const s = "\u0101".repeat(1 << 18); for (;;) /(\u0101*)\1b/ui.exec(s)', "P103"),
    # Loops of cheap steps inside one call: comparisons of long strings in
    # a dense array, a match at every position.
    "includes-long-strings": (LONG_STRINGS + "for (;;) a.includes(other)", "P103"),
    "index-of-long-strings": (LONG_STRINGS + "for (;;) a.indexOf(other)", "P103"),
    "last-index-of-long-strings": (LONG_STRINGS + "for (;;) a.lastIndexOf(other)", "P103"),
    "replace-all-empty": ('const s = "a".repeat(1 << 23); for (;;) s.replaceAll("", "")', "P103"),
    "regexp-replace-empty-matches": ('const s = "a".repeat(1 << 23); '
                                     'for (;;) s.replace(new RegExp("(?!b)".repeat(40), "g"), "")', "P103"),
    # A disposal calls entry after entry: stopped in one, it calls no more
    # (each later call failed at once, but collecting half a million
    # failures held the lock for over a second).
    "disposable-stack-after-a-stop": ("const s = new DisposableStack(), f = () => {}; "
                                      "for (let i = 0; i < 500000; i++) s.defer(f); "
                                      "s.defer(() => { for (;;) {} }); s.dispose()", "P103"),
    # A stop met while the engine unwinds an error (a disposal, an iterator
    # closed on a throw, a generator's finally) is never caught in its
    # place: each try below goes round again only if it caught the stop.
    "using-disposal-after-a-stop": ('for (;;) { try { using x = {[Symbol.dispose]() { for (;;) {} }}; '
                                    'throw new Error("body"); } catch (e) {} }', "P103"),
    "await-using-disposal-after-a-stop": ("(async () => { for (;;) { try { await using x = "
                                          "{async [Symbol.asyncDispose]() { for (;;) {} }}; "
                                          'throw new Error("body"); } catch (e) {} } })()', "P103"),
    "disposable-stack-last-entry-after-a-stop": ("for (;;) { const s = new DisposableStack(); "
                                                 "s.defer(() => { for (;;) {} }); "
                                                 's.defer(() => { throw new Error("x"); }); '
                                                 "try { s.dispose(); } catch (e) {} }", "P103"),
    "iterator-close-after-a-stop": ("const it = {[Symbol.iterator]() { return this; }, next() { return {done: false}; }, "
                                    "return() { for (;;) {} }}; "
                                    'for (;;) { try { for (const x of it) throw new Error("b"); } catch (e) {} '
                                    "try { Array.from(it, () => { throw 1; }); } catch (e) {} }", "P103"),
    "generator-finally-after-a-stop": ("function* g() { try { yield 1; } finally { for (;;) {} } } "
                                       "for (;;) { const i = g(); i.next(); try { i.return(); } catch (e) {} }", "P103"),
}

# Parsing texts whose declarations each scan the others: every step of a
# scan is counted, so they end at the counted budget, however slow the
# machine (before, a fast one parsed them in time and then met the stack
# limit, a slow one the backstop).
COUNTED_SCANS = ["direct-eval-globals", "eval-many-globals", "eval-many-lets"]

EXPAND = 'ATTACKS = {k: (t.replace("@ALTERNATIVES@", "a|" * 200000), c) for k, (t, c) in ATTACKS.items()}\n'

COMPILE = TICKER + PACE + textwrap.dedent("""
    compiler = zk.ProgramCompiler(zk.ProgramRegistryBuilder().build())
    results = {}

    def compile_one(name, text):
        # The wall-clock backstop (60 s) ends a compile that a starved host
        # gave too little CPU to reach its counted budget (under
        # AddressSanitizer on two busy cores, a compile of 1 s of CPU): such
        # a compile is made again, twice at most. One whose count never
        # ends it meets the backstop every time.
        for attempt in range(3):
            start = time.monotonic()
            try:
                compiler.compile(zk.ProgramSource.from_javascript(name, text))
                outcome = "compiled"
            except RuntimeError as e:
                outcome = str(e)
            if "backstop" not in outcome:
                break
        results[name] = {"outcome": outcome, "seconds": time.monotonic() - start, "attempts": attempt + 1}

    for name, (text, _) in ATTACKS.items():
        compile_one(name, text)
    stop.set()
    gaps = [b - a for a, b in zip(ticks, ticks[1:])]
    print(json.dumps({"results": results, "max_gap": max(gaps), "budget_s": BUDGET_S, "reference_s": REFERENCE_S}))
""")


@pytest.fixture(scope="module")
def compiled():
    proc = run_child(f"ATTACKS = {ATTACKS!r}\n" + EXPAND + COMPILE, timeout=900)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("name", sorted(ATTACKS))
def test_native_step_at_compile_ends_at_its_counted_budget(compiled, name):
    import re

    result = compiled["results"][name]
    lines = result["outcome"].split("\n")
    assert lines[0] == "Program compilation failed", result
    assert re.match(ATTACKS[name][1] + " ", lines[1]), result
    if name in COUNTED_SCANS:
        assert "compile budget of 10000000 operations" in lines[1], result
    if lines[1].startswith("P103 "):
        # The counted budget ended it, not the backstop (a step of native
        # code does more work per check than a loop of the program's own, so
        # its time says nothing: the message names the bound that tripped).
        assert "compile budget of" in lines[1] and "backstop" not in lines[1], result


def test_python_threads_run_while_native_steps_compile(compiled):
    # A compile runs without the interpreter lock.
    assert compiled["max_gap"] < max(0.2, 10 * compiled["reference_s"]), compiled["max_gap"]


RUN = f"import sys; sys.path.insert(0, {str(Path(__file__).parent)!r})\n" + textwrap.dedent("""
    import json, time
    import zelmarik_engine as zk
    from host_program import budget
""") + PACE + textwrap.dedent("""

    SOURCE = '''
    graph("g").node("a", "host_trail").edge(START, "a");
    entry((input, cmd) => {
      if (input.compile) return cmd.compile(input.code);
      (0, eval)(input.code);
      return "done";
    });
    '''
    rb = zk.ProgramRegistryBuilder()
    rb.add_registered_node("host_trail", "1.0.0", "sha256:0")
    host = zk.LocalProgramHost(rb.build(), "tenant", budget(), scheduler_threads=1)
    version = host.compile_admit(zk.ProgramSource.from_javascript("native", SOURCE), zk.ProgramRunBudget())
    out = {"pace": BUDGET_S}
    for name, (text, _) in ATTACKS.items():
        start = time.monotonic()
        r = host.run(version, {"code": text}, budget(wall_time_ms=300))
        out[name] = {"status": str(r.status), "seconds": time.monotonic() - start}
        # The one scheduler thread came back: the next run completes, and
        # soon (it waits for the thread the attack had).
        start = time.monotonic()
        r = host.run(version, {"code": "1"}, budget(wall_time_ms=30000))
        out[name]["after"] = str(r.status)
        out[name]["after_seconds"] = time.monotonic() - start
    start = time.monotonic()
    r = host.run(version, {"compile": True, "code": ATTACKS["join-sparse"][0] + '; graph("x")'}, budget())
    out["cmd.compile"] = {"status": str(r.status), "value": r.output, "seconds": time.monotonic() - start}
    start = time.monotonic()
    del host
    out["del-host"] = time.monotonic() - start
    print(json.dumps(out))
""")


@pytest.fixture(scope="module")
def ran():
    proc = run_child(f"ATTACKS = {ATTACKS!r}\n" + EXPAND + RUN, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("name", sorted(ATTACKS))
def test_native_step_at_run_time_frees_its_thread(ran, name):
    result = ran[name]
    # Memory and pattern refusals fail the run; everything else reaches the deadline.
    assert result["status"] in ("ProgramTerminalStatus.TimedOut", "ProgramTerminalStatus.Failed"), result
    if ATTACKS[name][1] == "P103":
        assert result["status"] == "ProgramTerminalStatus.TimedOut", result
    # The run ends at its 300 ms deadline (the watchdog stops the step in
    # flight), within a few times the pace of a compile's budget.
    assert result["seconds"] < 0.3 + 20 * ran["pace"], (result, ran["pace"])
    # The thread came back: the next run completed (on the one scheduler
    # thread, which an attack that kept it would hold for ever), in about
    # the time the attack's own stop took.
    assert result["after"] == "ProgramTerminalStatus.Completed", result
    assert result["after_seconds"] < 0.3 + 20 * ran["pace"], (result, ran["pace"])


def test_cmd_compile_of_a_native_loop_answers_not_ok(ran):
    result = ran["cmd.compile"]
    assert result["status"] == "ProgramTerminalStatus.Completed", result
    assert result["value"]["ok"] is False and "P103" in result["value"]["error"], result
    # The compile's operation budget.
    assert "compile budget of 10000000 operations" in result["value"]["error"], result
    assert result["seconds"] < 100 * ran["pace"], (result, ran["pace"])


def test_host_goes_away_promptly_after_native_steps(ran):
    assert ran["del-host"] < 30 * ran["pace"], ran["del-host"]
