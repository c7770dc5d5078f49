"""A compile is bounded by its own work: the CPU time of the compiling
thread (250 ms unless the budget's wall time says otherwise), with a
wall-clock backstop (4 x the limit + 2 s) that only a machine too busy to
give it a quarter of a CPU reaches. A machine whose CPUs are all busy does
not make a compile that takes milliseconds fail, and a P103 names the limit
that was applied."""

import os
import re
import subprocess
import sys
import time

import pytest

import zelmarik_engine as zk
from programs_helpers import js, node_type, snapshot
from slowness import SLOW

pytestmark = pytest.mark.asan

T = node_type()
BIG = f"""
const g = graph("big").channel("x");
for (let i = 0; i < 2000; i++) g.node("n" + i, "{T}").edge(i ? "n" + (i - 1) : START, "n" + i);
"""
ENDLESS = "for (;;) {}"


@pytest.fixture(scope="module")
def compiler():
    return zk.ProgramCompiler(snapshot(nodes=[T]))


@pytest.fixture
def busy_cpus():
    """Two busy loops per CPU this process may use, for the length of the test."""
    cpus = len(os.sched_getaffinity(0)) or 2
    loops = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2 * cpus)]
    time.sleep(0.3)  # they are running
    try:
        yield len(loops)
    finally:
        for p in loops:
            p.kill()
        for p in loops:
            p.wait()


def compile_outcome(compiler, text, budget=None):
    cpu = time.thread_time()
    try:
        compiler.compile(js(text), budget)
        outcome = "compiled"
    except RuntimeError as e:
        outcome = str(e)
    return outcome, time.thread_time() - cpu


def test_a_large_declaration_compiles_while_every_cpu_is_busy(compiler, busy_cpus):
    # 2,000 nodes take tens of milliseconds of CPU; on a loaded machine the
    # wall time is several times that, which the compile limit does not count.
    # (A sanitizer build does the same work several times slower: its budget
    # raises the limit by as much.)
    budget = None
    if SLOW > 1:
        budget = zk.ProgramRunBudget()
        budget.wall_time_ms = 250 * SLOW
    for _ in range(5):
        outcome, _ = compile_outcome(compiler, BIG, budget)
        assert outcome == "compiled", outcome


# name -> (the budget's wall_time_ms, the CPU-time limit applied in ms)
LIMITS = {"default": (0, 250), "budget-raises-it": (1000, 1000), "budget-lowers-it": (60, 60)}


@pytest.mark.parametrize("name", sorted(LIMITS))
def test_an_endless_loop_ends_with_p103_naming_the_limit(compiler, name):
    wall_time, limit = LIMITS[name]
    budget = zk.ProgramRunBudget()
    budget.wall_time_ms = wall_time
    outcome, cpu = compile_outcome(compiler, ENDLESS, budget if wall_time else None)
    lines = outcome.split("\n")
    assert lines[0] == "Program compilation failed", outcome
    backstop = 4 * limit + 2000
    m = re.fullmatch(r"P103 \d+:\d+: the program ran longer than its compile limit of "
                     r"(\d+) ms of (CPU time|wall-clock time) allows", lines[1])
    assert m, outcome
    if m.group(2) == "CPU time":
        assert int(m.group(1)) == limit, outcome
        # The evaluation's share (two thirds) of the limit was CPU time of
        # this very thread.
        assert cpu >= 0.6 * limit / 1000, cpu
    else:  # only a machine giving the compile under a quarter of a CPU
        assert int(m.group(1)) == backstop, outcome


def test_an_endless_loop_on_busy_cpus_names_the_limit_applied(compiler, busy_cpus):
    start = time.monotonic()
    outcome, cpu = compile_outcome(compiler, ENDLESS)
    seconds = time.monotonic() - start
    line = outcome.split("\n")[1]
    assert re.fullmatch(r"P103 \d+:\d+: the program ran longer than its compile limit of "
                        r"(250 ms of CPU time|3000 ms of wall-clock time) allows", line), outcome
    if "CPU time" in line:
        assert cpu >= 0.15, cpu
    # Either way the backstop bounds it (with room for a slow machine).
    assert seconds < 3.0 + 5.0, seconds
