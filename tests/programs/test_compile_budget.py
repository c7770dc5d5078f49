"""A compile is bounded by its own work, counted: the evaluation's operations
(1,000 checks of 10,000; native steps charge theirs: a BigInt's limbs, a
string search's or comparison's characters), the bytes it asks the
allocator for (1 GiB) and the items it declares (100,000 nodes, edges,
targets, routes and barrier sources). So the same source passes or fails on any machine however busy,
and a P103 names the bound and its figure. Checking and sealing what a
program declares is linear in it: each shape below at 16 times the size
costs at most a few times 16 times as much, holds the interpreter lock no
longer than a plain-Python reference allows, and keeps little memory."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import pytest

import zelmarik_engine as zk
from programs_helpers import TICKER, condition, js, node_type, run_child, snapshot
from scaling import cpu_seconds
from slowness import SANITIZED

T = node_type()
ENDLESS = "for (;;) {}"
OPS = "P103 0:0: the program's evaluation ran past its compile budget of 10000000 operations"


def chain(n, t=T):
    return (f'const g = graph("big").channel("x");\n'
            f'for (let i = 0; i < {n}; i++) g.node("n" + i, "{t}").edge(i ? "n" + (i - 1) : START, "n" + i);')


@pytest.fixture(scope="module")
def compiler():
    return zk.ProgramCompiler(snapshot(nodes=[T]))


# A child that registers the node type T, compiles each source of a list
# `times` times, then prints the outcomes and its own CPU and wall-clock
# seconds.
STARVED = textwrap.dedent("""
    import json, sys, time
    import zelmarik_engine as zk
    from programs_helpers import js, snapshot

    class Node(zk.GraphNode):
        def run(self, input):
            return zk.NodeResult()

    node, sources, times = json.loads(sys.stdin.read())
    zk.NodeFactory.register_type(node, lambda name, config, ctx: Node(name))
    compiler = zk.ProgramCompiler(snapshot(nodes=[node]))
    cpu, wall = time.process_time(), time.perf_counter()
    outcomes = []
    for _ in range(times):
        for text in sources:
            try:
                compiler.compile(js(text))
                outcomes.append("compiled")
            except RuntimeError as e:
                outcomes.append(str(e))
    print(json.dumps({"outcomes": outcomes, "cpu": time.process_time() - cpu,
                      "wall": time.perf_counter() - wall}))
""")
# Of each 50 ms the child is stopped 40: it runs a fifth of the time, as it
# would beside four busy loops per CPU, and its wall clock passes five times
# as fast as its work; stopping it costs no CPU, so the rest of the suite
# runs on meanwhile.
STOPPED_S, RUNNING_S = 0.04, 0.01


def compile_starved(sources, times=1, timeout=600):
    """Compiles each source `times` times in a child held to a fifth of a
    CPU; returns the outcomes, in order, once the child showed that its
    wall clock ran at least half as fast again as its work."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(Path(__file__).parent)] + [p for p in sys.path if p])
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        child = subprocess.Popen([sys.executable, "-c", STARVED], stdin=subprocess.PIPE, stdout=out,
                                 stderr=err, text=True, env=env)
        try:
            child.stdin.write(json.dumps([T, sources, times]))
            child.stdin.close()
            deadline = time.monotonic() + timeout
            while child.poll() is None:
                assert time.monotonic() < deadline, "the starved compile outran its subprocess timeout"
                child.send_signal(signal.SIGSTOP)
                time.sleep(STOPPED_S)
                child.send_signal(signal.SIGCONT)
                time.sleep(RUNNING_S)
        finally:
            if child.poll() is None:
                child.kill()
                child.send_signal(signal.SIGCONT)
            child.wait()
        out.seek(0)
        err.seek(0)
        assert child.returncode == 0, err.read()[-3000:]
        report = json.loads(out.read().strip().splitlines()[-1])
    # The starving took hold: the compiles saw far more time pass than they
    # worked (five times as much when the parent keeps its pace; a parent
    # woken late on a busy host lets the child run longer).
    assert report["wall"] >= 1.5 * report["cpu"], report
    return report["outcomes"]


def outcome(compiler, text):
    try:
        compiler.compile(js(text))
        return "compiled"
    except RuntimeError as e:
        return str(e)


# The shapes of one declaration of N items, each run in a child (its own
# memory figures) at N = 1,000 ... 16,000.
SIZES = [1000, 2000, 4000, 8000, 16000]
SHAPES = {
    # One node with N targets that name no node.
    "targets": 'graph("g").node("a", @T@, {}, {targets: Array(@N@).fill("zz")}).edge(START, "a");',
    # One conditional edge with N routes to no node.
    "routes": ('const r = {}; for (let i = 0; i < @N@; i++) r["k" + i] = "zz"; '
               'graph("g").node("a", @T@).edge(START, "a").conditional("a", @C@, r);'),
    # A barrier waiting for N sources that name no node.
    "barriers": 'graph("g").node("a", @T@).edge(START, "a").barrier(Array(@N@).fill("zz"), "a");',
    # N edges to no node.
    "edges": ('const g = graph("g").node("a", @T@).edge(START, "a"); '
              'for (let i = 0; i < @N@; i++) g.edge("a", "zz");'),
}
CHILD = textwrap.dedent("""
    import resource
    from programs_helpers import condition, js, node_type, snapshot
    from scaling import cpu_seconds
    T, C = node_type(), condition()
    compiler = zk.ProgramCompiler(snapshot(nodes=[T], conditions=[C]))

    def hwm():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmHWM")) / 1024

    def reference():
        # Plain Python of about a compile's size: the machine's pace now.
        start = time.perf_counter()
        rows = [{"name": "n%d" % i, "targets": ["zz"] * 4} for i in range(16000)]
        json.loads(json.dumps(rows))
        return time.perf_counter() - start

    def best(text):
        # The least processor time of three compiles: a compile of a few
        # milliseconds that waits for a core, or for the interpreter lock
        # the ticker takes, has its wall-clock time doubled by one such wait.
        out = []
        def compile_once():
            try:
                compiler.compile(js(text))
                out.append("compiled")
            except RuntimeError as e:
                out.append(str(e))
        return cpu_seconds(compile_once, 3), out[-1]

    ref = min(reference() for _ in range(3))
    before = hwm()
    results = {}
    for name, text in SHAPES.items():
        for n in SIZES:
            source = text.replace("@N@", str(n)).replace("@T@", json.dumps(T)).replace("@C@", json.dumps(C))
            seconds, out = best(source)
            results[name + ":" + str(n)] = {"seconds": seconds, "outcome": out}
    stop.set()
    gaps = [b - a for a, b in zip(ticks, ticks[1:])]
    print(json.dumps({"results": results, "max_gap": max(gaps), "reference": ref, "grew_mb": hwm() - before}))
""")


@pytest.fixture(scope="module")
def shapes():
    here = Path(__file__).parent
    code = (f"import sys; sys.path[:0] = [{str(here)!r}, {str(here.parent)!r}]\n" + TICKER +
            f"SHAPES = {SHAPES!r}\nSIZES = {SIZES!r}\n" + CHILD)
    proc = run_child(code, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("name", sorted(SHAPES))
def test_a_declaration_shape_is_refused_in_time_linear_in_its_size(shapes, name):
    results = shapes["results"]
    base = results[f"{name}:1000"]["seconds"]
    for n in SIZES:
        r = results[f"{name}:{n}"]
        lines = r["outcome"].split("\n")
        assert lines[0] == "Program compilation failed", r
        assert lines[1].startswith("P115 "), r
        # At most 100 findings and one that counts the rest.
        assert len(lines) <= 102, len(lines)
        if name != "edges":
            assert f"({n} in all, among them 'zz', 'zz', 'zz')" in lines[1], r
        # Linear (a quadratic cost would be 256 times the first at 16,000).
        assert r["seconds"] <= 4 * (n / 1000) * base, (name, n, r["seconds"], base)


def test_declaration_shapes_keep_python_running_and_memory_small(shapes):
    # The longest another thread waited stays under 0.2 s, or ten times a
    # plain-Python reference of about the same size where the machine is
    # that slow.
    assert shapes["max_gap"] < max(0.2, 10 * shapes["reference"]), shapes["max_gap"]
    if not SANITIZED:  # the sanitizer's allocator keeps what is freed
        assert shapes["grew_mb"] < 100, shapes["grew_mb"]


def test_a_chain_compiles_in_time_linear_in_its_size(compiler):
    def compile_chain(n):
        assert outcome(compiler, chain(n)) == "compiled"

    seconds = {n: cpu_seconds(lambda: compile_chain(n), 3) for n in SIZES}
    # Linear, with room for a busy machine (quadratic would be 16 times
    # this bound's factor at 16,000).
    for n in SIZES:
        assert seconds[n] <= 6 * (n / 1000) * seconds[1000], seconds


@pytest.mark.parametrize("nodes, times", [(2000, 20), (20000, 3)])
def test_a_large_declaration_compiles_every_time_while_every_cpu_is_busy(nodes, times):
    # The budget counts work, never time: however slow the machine, the
    # declaration is within it (it uses a small part of each bound). The
    # counted work is the same at each try, so the large one is tried a few
    # times only (each takes seconds when starved).
    assert compile_starved([chain(nodes)], times) == ["compiled"] * times


# name -> (source, the P103 line)
BOUNDS = {
    "operations": (ENDLESS, OPS),
    # Each step asks for 4 MiB and makes few operations.
    "bytes": ('for (;;) "x".repeat(1 << 22);',
              "P103 0:0: the program's evaluation ran past its compile budget of 1073741824 bytes asked of "
              "the allocator"),
    "declared-items": (f'graph("g").node("a", "{T}", {{}}, {{targets: Array(100000).fill("a")}}).edge(START, "a");',
                       "P103 0:0: the program declares more than its compile budget of 100000 items (nodes, edges, "
                       "targets, routes and barrier sources)"),
}


@pytest.mark.parametrize("name", sorted(BOUNDS))
def test_p103_names_the_bound_that_tripped(compiler, name):
    text, line = BOUNDS[name]
    assert outcome(compiler, text).split("\n")[1:] == [line]


def test_the_budget_is_counted_the_same_on_busy_cpus():
    # A loop of 2 million iterations makes a part of the 10 million
    # operations: it compiles, and one of 15 million does not, however
    # loaded the machine.
    fits = 'for (let i = 0; i < 2000000; i++) {} graph("g").node("a", "%s").edge(START, "a");' % T
    over = fits.replace("2000000", "15000000")
    outcomes = compile_starved([fits, over, ENDLESS], 3)
    assert [o if o == "compiled" else o.split("\n")[1:] for o in outcomes] == ["compiled", [OPS], [OPS]] * 3


# Native steps that each make one operation of the program's but do work
# in proportion to their limbs or characters: name -> (one step, a count
# that fits the budget, a count that does not). Counted, the second fails
# P103 on any machine (it takes well under a second, so a clock would let
# it through); the first compiles.
NATIVE_WORK = {
    "bigint-product": ("const x = (1n << 32000n) - 1n;", "x * x", 10, 60),
    "bigint-quotient": ("const x = (1n << 64000n) - 1n, y = (1n << 32000n) - 3n;", "x / y", 10, 60),
    "bigint-text": ("const x = 1n << 30000n;", "x.toString()", 2, 20),
    "bigint-parse": ('const d = "9".repeat(18000);', "BigInt(d)", 2, 40),
    "string-search": ('const s = "a".repeat(1 << 10), n = "a".repeat(1 << 9) + "b";', "s.indexOf(n)", 10, 60),
    "string-equality": ('const s = "a".repeat(1 << 20) + "b", t = "a".repeat(1 << 20) + "c";', "s === t", 10, 150),
    "map-key": ('const s = "a".repeat(1 << 20), m = new Map();', "m.has(s)", 10, 60),
    "normalize": ('const s = "a".repeat(1 << 18);', "s.normalize()", 2, 15),
    "locale-compare": ('const s = "a".repeat(1 << 17), t = "a".repeat(1 << 17);', "s.localeCompare(t)", 2, 15),
}


def native_work(setup, step, n):
    return (f'{setup} for (let i = 0; i < {n}; i++) {step}; '
            f'graph("g").node("a", "{T}").edge(START, "a");')


@pytest.mark.parametrize("name", sorted(NATIVE_WORK))
def test_native_work_counts_toward_the_budget(compiler, name):
    setup, step, fits, over = NATIVE_WORK[name]
    assert outcome(compiler, native_work(setup, step, fits)) == "compiled"
    assert outcome(compiler, native_work(setup, step, over)).split("\n")[1:] == [OPS]


def test_a_stop_in_the_builder_prelude_is_p103(tk, compiler):
    # The prelude runs before the program: under a budget of one byte asked
    # of the allocator its first allocation trips it, and that is the
    # compile's P103 (the program, a syntax error, is never reached).
    for source in ("(", ENDLESS, chain(10)):
        assert tk.compile_within(compiler, js(source), max_requested_bytes=1).split("\n")[1:] == [
            "P103 0:0: the program's evaluation ran past its compile budget of 1 bytes asked of the allocator"]


def test_the_wall_clock_backstop_still_guards_the_process(tk, compiler):
    # Two million iterations fit the operation budget and take far longer
    # than a millisecond on any machine: the backstop ends them, named as
    # such. The same source compiles with the usual backstop.
    text = 'for (let i = 0; i < 2000000; i++) {} graph("g").node("a", "%s").edge(START, "a");' % T
    assert tk.compile_within(compiler, js(text), max_evaluation_ms=1).split("\n")[1:] == [
        "P103 0:0: the program's evaluation ran past the process's wall-clock backstop of 1 ms "
        "(a guard on time, not the program's compile budget)"]
    assert tk.compile_within(compiler, js(text)) == "compiled"
