"""Small builders shared by the program tests."""

import hashlib
import itertools
import json

import zelmarik_engine as zk

_ids = itertools.count()


def node_type(run=None, prefix="pt"):
    """Registers a Python node type; returns its name. ``run(node, input)``
    gives the node's result (default: no writes)."""
    type_name = f"{prefix}{next(_ids)}"

    class FnNode(zk.GraphNode):
        def run(self, input):  # noqa: A002
            return run(self, input) if run else zk.NodeResult()

    zk.NodeFactory.register_type(type_name, lambda name, config, ctx: FnNode(name))
    return type_name


def reducer(fn=lambda current, incoming: incoming):
    name = f"pr{next(_ids)}"
    zk.ReducerRegistry.register_reducer(name, fn)
    return name


def condition(fn=lambda state: "end"):
    name = f"pc{next(_ids)}"
    zk.ConditionRegistry.register_condition(name, fn)
    return name


def snapshot(nodes=(), reducers=(), conditions=()):
    rb = zk.ProgramRegistryBuilder()
    for n in nodes:
        rb.add_registered_node(n, "1.0.0", "sha256:" + "0" * 64)
    for r in reducers:
        rb.add_registered_reducer(r, "1.0.0", "sha256:" + "1" * 64)
    for c in conditions:
        rb.add_registered_condition(c, "1.0.0", "sha256:" + "2" * 64)
    return rb.build()


def js(text, source_id="test-program"):
    return zk.ProgramSource.from_javascript(source_id, text)


def canonical(value):
    """The engine's canonical text of a JSON value (ASCII-only test data)."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def with_id(prefix, record):
    body = canonical(record)
    return dict(record, id=f"{prefix}_" + hashlib.sha256(body.encode()).hexdigest())


# The start of a child script that measures the machine's pace as it runs:
# BUDGET_S, the time a compile takes to use up its operation budget on an
# endless loop (the budget counts work, so this is the pace of that work),
# and REFERENCE_S, a plain-Python workload of about a large compile's size.
# Bounds on time in the child's results are ratios of these, so they hold on
# a busy machine and under a sanitizer alike.
PACE = """
def _pace():
    compiler = zk.ProgramCompiler(zk.ProgramRegistryBuilder().build())
    budget, reference = [], []
    for _ in range(3):
        start = time.perf_counter()
        try:
            compiler.compile(zk.ProgramSource.from_javascript("pace", "for (;;) {}"))
        except RuntimeError:
            pass
        budget.append(time.perf_counter() - start)
        start = time.perf_counter()
        rows = [{"name": "n%d" % i, "targets": ["zz"] * 4} for i in range(16000)]
        json.loads(json.dumps(rows))
        reference.append(time.perf_counter() - start)
    return min(budget), min(reference)
BUDGET_S, REFERENCE_S = _pace()
"""

# The start of a child script that checks Python threads keep running while
# the engine works: a thread appends the time every 5 ms to `ticks` until
# `stop` is set.
TICKER = """import json, sys, threading, time
import zelmarik_engine as zk

ticks = []
stop = threading.Event()
def ticker():
    while not stop.is_set():
        ticks.append(time.monotonic())
        time.sleep(0.005)
threading.Thread(target=ticker, daemon=True).start()
"""


def run_child(code, timeout=120):
    """Runs code in a fresh interpreter that sees the same package; returns
    the completed process (text mode)."""
    import os
    import subprocess
    import sys

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=timeout)


def child_json(code, timeout=120):
    """Runs code as run_child does; returns the JSON value it printed last
    (the child must exit cleanly)."""
    proc = run_child(code, timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])
