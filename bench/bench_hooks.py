"""Hook runtime: the cost of one published event as the runtime's journal
grows, and runs of several threads against one runtime with a slow hook.

Goal: the cost of an event does not grow with the number of receipts the
runtime has journaled (deduplication looks an invocation up, it does not scan
the journal); the first window (after 2,000 receipts) is the baseline measured in the same run. And
a slow hook of one run does not slow down (or time out) the others.

The journal figures are whole runs of a one-node graph with two hooks; the
slow-hook figures go through the test kit's publish, which starts one engine
thread per call. Compare figures of one run of this script with each other."""

import itertools
import threading
import time

import zelmarik_engine as z
from zelmarik_engine import _zelmarik_testkit as tk

WINDOW = 1000
MARKS = (2000, 4000, 20000, 40000)


def definition(definition_id):
    d = z.HookDefinitionData()
    d.definition_id, d.target_id, d.phase = definition_id, "t", z.HookPhase.CheckpointPublished
    return z.HookDefinition.create(d)


def per_event_ms(runtime, prefix, count):
    t0 = time.perf_counter()
    for i in range(count):
        tk.hook_publish(runtime, z.HookPhase.CheckpointPublished, f"{prefix}{i}", "{}")
    return (time.perf_counter() - t0) * 1000 / count


def engine():
    def step(node, input):  # noqa: A002
        return z.NodeResult([z.ChannelWrite("out", 1)])

    class Step(z.GraphNode):
        def run(self, input):  # noqa: A002
            return step(self, input)

    z.NodeFactory.register_type("bench_hooks_step", lambda name, config, ctx: Step(name))
    definition_ = {"schema_version": 1, "name": "g", "nodes": [{"name": "n", "type": "bench_hooks_step"}],
                   "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}]}
    return z.GraphEngine.compile(definition_, z.NodeContext())


def journal_growth():
    # Each run journals two receipts: one of a non-idempotent and one of an
    # idempotent hook; every run has its own run id.
    d1 = z.HookDefinitionData()
    d1.definition_id, d1.target_id, d1.phase = "once", "t", z.HookPhase.MessageAdmitted
    d1.idempotency = z.HookIdempotency.NonIdempotent
    d2 = z.HookDefinitionData()
    d2.definition_id, d2.target_id, d2.phase = "each", "t", z.HookPhase.BeforeTerminalPublication
    calls = [0]

    def hook(*args):
        calls[0] += 1

    runtime = z.create_hook_runtime([z.HookDefinition.create(d1), z.HookDefinition.create(d2)], {"t": hook})
    eng = engine()
    eng.set_hook_runtime(runtime)
    runs = [0]
    ids = itertools.count()

    def run(count):
        t0 = time.perf_counter()
        for _ in range(count):
            runs[0] += 1
            eng.run(z.RunConfig(thread_id="bench"), z.RunMetadata(run_id=f"run-{next(ids)}"))
        return (time.perf_counter() - t0) * 1000 / count

    run(200)  # warm-up, not counted in the windows
    runs[0] = 0
    rows = []
    for mark in MARKS:
        while runs[0] * 2 < mark:  # the warm-up's receipts are not counted
            run(min(1000, mark // 2 - runs[0]))
        rows.append((runs[0] * 2, run(WINDOW)))
    assert calls[0] == 2 * (runs[0] + 200), calls
    base = rows[0][1]
    print(f"{'receipts before window':>24} {'ms/run':>8} {'vs first':>9}")
    for mark, ms in rows:
        print(f"{mark:>24} {ms:>8.3f} {ms / base:>8.2f}x")


def runs_beside_a_slow_hook():
    release = threading.Event()

    def hook(input, type_, data):
        if data.get("slow"):
            release.wait(5)

    runtime = z.create_hook_runtime([definition("d")], {"t": hook}, 500)
    alone = per_event_ms(runtime, "alone", 200)
    blocked = []

    def slow():
        try:
            tk.hook_publish(runtime, z.HookPhase.CheckpointPublished, "slow", '{"slow": true}')
        except z.HookBoundaryBlocked:
            blocked.append(1)

    t = threading.Thread(target=slow)
    t.start()
    time.sleep(0.05)
    try:
        beside = per_event_ms(runtime, "beside", 200)
    except z.HookBoundaryBlocked as e:
        beside = float("nan")
        print("  an instant hook beside the slow one was blocked:", e)
    t.join()
    release.set()
    print(f"instant hook alone {alone:.3f} ms/event, beside a slow one {beside:.3f} ms/event")


if __name__ == "__main__":
    journal_growth()
    runs_beside_a_slow_hook()
