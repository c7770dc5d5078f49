"""The engine against a plain Python super-step loop, side by side in one run.

Every row times the engine and its baseline in the same process, one after
the other, for several rounds, and prints the best and the median of each
(us) and the ratio of the bests (of the medians for row 3, a difference):

1. per step, a chain of 1,000 trivial Python nodes, against a plain loop that
   calls the same node objects and merges their writes into a dict.
   Goal: <= 1.5x.
2. per step, the same chain with the in-memory checkpoint store, against the
   loop that also keeps a `copy.deepcopy` of the state per step.
   Goal: <= 1.0x.
3. what one more write of a 1 KB value costs per step (the chain writing it
   minus the chain not writing it), against the same margin in the loop.
   Goal: <= 2x.
4. per run, `run()` of a 5-node chain, against the loop running the same five
   nodes. Goal: <= 1.5x.
5. the fixed part of a run (what a run costs besides its steps): within each
   round, a run of a 1-node chain minus a ninth of the difference to a run of
   a 10-node chain, beside the same for the loop; printed as the difference.

The SQLite row (per step with the SQLite store) is in bench_checkpoints.py,
which shares PlainGraph and chain() from here.
"""

import copy
import gc
import statistics
import time

import zelmarik as zk

ROUNDS = 7
CHAIN = 1000
SHORT = 5
BLOB = {"role": "assistant", "content": "x" * 980, "name": "bench"}  # ~1 KB as JSON


class Step(zk.GraphNode):
    def run(self, input):  # noqa: A002
        return zk.ChannelWrite("count", input.state.get("count") + 1)


class StepBlob(zk.GraphNode):
    def run(self, input):  # noqa: A002
        return [zk.ChannelWrite("count", input.state.get("count") + 1), zk.ChannelWrite("blob", BLOB)]


zk.NodeFactory.register_type("bench_b_step", lambda name, config, ctx: Step(name))
zk.NodeFactory.register_type("bench_b_blob", lambda name, config, ctx: StepBlob(name))


def chain(n, node_type="bench_b_step"):
    names = [f"s{i}" for i in range(n)]
    edges = [{"from": "__start__", "to": names[0]}]
    edges += [{"from": a, "to": b} for a, b in zip(names, names[1:])]
    edges.append({"from": names[-1], "to": "__end__"})
    return {"schema_version": 1, "name": "chain", "channels": {"count": {"default": 0}, "blob": {}},
            "nodes": [{"name": name, "type": node_type} for name in names], "edges": edges}


# ------------------------------------------------------------ the plain loop

class LoopState:
    __slots__ = ("values",)

    def __init__(self, values):
        self.values = values

    def get(self, key):
        return self.values.get(key)


class LoopInput:
    __slots__ = ("state", "ctx", "stream_cb")

    def __init__(self, state):
        self.state, self.ctx, self.stream_cb = state, None, None


class PlainGraph:
    """A super-step loop over the same definition: the tasks of a step read the
    state as it was when the step began, their writes are merged after it, the
    next step's tasks are the targets of the plain edges."""

    def __init__(self, definition, cls):
        self.defaults = {name: spec.get("default") for name, spec in definition["channels"].items()}
        self.nodes = {n["name"]: cls(n["name"]) for n in definition["nodes"]}
        self.edges = {}
        for e in definition["edges"]:
            self.edges.setdefault(e["from"], []).append(e["to"])

    def run(self, inputs, after_step=None):
        state = dict(self.defaults)
        state.update(inputs)
        tasks = self.edges["__start__"]
        step = 0
        while tasks:
            view = LoopInput(LoopState(state))  # writes are merged after the step
            writes = []
            for name in tasks:
                r = self.nodes[name].run(view)
                if r is None:
                    continue
                if isinstance(r, zk.ChannelWrite):
                    writes.append(r)
                else:
                    writes.extend(r)
            for w in writes:
                state[w.channel] = w.value
            nxt = []
            for name in tasks:
                for target in self.edges.get(name, ()):
                    if target != "__end__" and target not in nxt:
                        nxt.append(target)
            tasks = nxt
            if after_step is not None:
                after_step(step, state, tasks)
            step += 1
        return state


# ---------------------------------------------------------------- timing

def rounds(engine, baseline, n=ROUNDS, prepare=None):
    """Best and median seconds of engine() and of baseline(), timed in turn
    within each round so that both see the same machine. prepare(), untimed,
    comes before each call (dropping what the previous one kept)."""
    times = ([], [])
    for _ in range(n):
        for fn, out in ((engine, times[0]), (baseline, times[1])):
            if prepare is not None:
                prepare()
            gc.collect()
            t0 = time.perf_counter()
            fn()
            out.append(time.perf_counter() - t0)
    return [(min(t), statistics.median(t)) for t in times]


def diff_row(title, engine, baseline, unit="us"):
    """A cost whose baseline is about nothing: the difference, not a ratio."""
    eb, em = engine
    bb, bm = baseline
    print(f"{title:<46} engine {eb:8.2f} (median {em:8.2f})  baseline {bb:8.2f} (median {bm:8.2f}) {unit}"
          f"  difference of medians {em - bm:5.2f} {unit}")


def row(title, engine, baseline, goal, unit="us", by_median=False):
    """Ratio of the bests, or of the medians (for differences, whose best is
    mostly noise)."""
    eb, em = engine
    bb, bm = baseline
    e, b = (em, bm) if by_median else (eb, bb)
    ratio = e / b if b > 0 else float("inf")
    mark = "ok" if ratio <= goal else "MISSES"
    print(f"{title:<46} engine {eb:8.2f} (median {em:8.2f})  baseline {bb:8.2f} (median {bm:8.2f}) {unit}"
          f"  ratio{' of medians' if by_median else ''} {ratio:4.2f}x  goal <= {goal}x  {mark}")


def per(pair, n):
    return pair[0] / n * 1e6, pair[1] / n * 1e6


def chain_rows():
    engine = zk.GraphEngine.compile(chain(CHAIN), zk.NodeContext())
    plain = PlainGraph(chain(CHAIN), Step)
    cfg = zk.RunConfig(max_steps=CHAIN + 1)
    assert engine.run(cfg).output["count"] == CHAIN
    assert plain.run({})["count"] == CHAIN
    e, b = (per(t, CHAIN) for t in rounds(lambda: engine.run(cfg), lambda: plain.run({})))
    row("per step, 1,000-step chain", e, b, 1.5)

    # The in-memory store; the baseline keeps a deep copy per step. Each
    # round starts from an empty store and an empty list.
    engine_cp = zk.GraphEngine.compile(chain(CHAIN), zk.NodeContext(), zk.InMemoryCheckpointStore())
    kept = []

    def empty():
        engine_cp.set_checkpoint_store(zk.InMemoryCheckpointStore())
        kept.clear()

    def deep(step, state, tasks):
        kept.append(copy.deepcopy(state))

    counter = iter(range(10**9))

    def engine_run():
        t = f"t{next(counter)}"
        engine_cp.run(zk.RunConfig(t, max_steps=CHAIN + 1))

    def plain_run():
        plain.run({}, deep)

    engine_run()
    e_cp, b_cp = (per(t, CHAIN) for t in rounds(engine_run, plain_run, prepare=empty))
    row("per step, in-memory checkpoint store", e_cp, b_cp, 1.0)

    # One more write of a 1 KB value per step, at the margin: within each
    # round, the chain writing it minus the chain not writing it.
    engine_blob = zk.GraphEngine.compile(chain(CHAIN, "bench_b_blob"), zk.NodeContext())
    plain_blob = PlainGraph(chain(CHAIN, "bench_b_blob"), StepBlob)
    assert engine_blob.run(cfg).output["blob"] == BLOB
    margins = ([], [])
    for _ in range(ROUNDS):
        for with_blob, without, out in ((lambda: engine_blob.run(cfg), lambda: engine.run(cfg), margins[0]),
                                        (lambda: plain_blob.run({}), lambda: plain.run({}), margins[1])):
            times = []
            for fn in (with_blob, without):
                gc.collect()
                t0 = time.perf_counter()
                fn()
                times.append(time.perf_counter() - t0)
            out.append((times[0] - times[1]) / CHAIN * 1e6)
    row("a write of a 1 KB value, marginal per step",
        *[(min(m), statistics.median(m)) for m in margins], 2.0, by_median=True)


def short_run_row():
    engine = zk.GraphEngine.compile(chain(SHORT), zk.NodeContext())
    plain = PlainGraph(chain(SHORT), Step)
    cfg = zk.RunConfig()
    reps = 2000

    def engine_runs():
        for _ in range(reps):
            engine.run(cfg)

    def plain_runs():
        for _ in range(reps):
            plain.run({})

    engine_runs()
    e, b = (per(t, reps) for t in rounds(engine_runs, plain_runs))
    row("per run, 5-node chain, run()", e, b, 1.5)


def fixed_cost_row():
    """Per round: t(1) - (t(10) - t(1)) / 9 for the engine and for the loop."""
    engines = {n: zk.GraphEngine.compile(chain(n), zk.NodeContext()) for n in (1, 10)}
    plains = {n: PlainGraph(chain(n), Step) for n in (1, 10)}
    cfg = zk.RunConfig()
    reps = 2000

    def timed(fn):
        gc.collect()
        t0 = time.perf_counter()
        for _ in range(reps):
            fn()
        return (time.perf_counter() - t0) / reps * 1e6

    for n in (1, 10):
        engines[n].run(cfg)
    fixed = ([], [])
    for _ in range(ROUNDS):
        for runs, out in (({n: (lambda e=e: e.run(cfg)) for n, e in engines.items()}, fixed[0]),
                          ({n: (lambda p=p: p.run({})) for n, p in plains.items()}, fixed[1])):
            one, ten = timed(runs[1]), timed(runs[10])
            out.append(one - (ten - one) / 9)
    diff_row("per run, fixed part (1- and 10-node chains)",
             *[(min(f), statistics.median(f)) for f in fixed])


def main():
    print(f"engine beside a plain Python super-step loop, best and median of {ROUNDS} rounds")
    chain_rows()
    short_run_row()
    fixed_cost_row()
    print("(per step with the SQLite store: bench_checkpoints.py)")


if __name__ == "__main__":
    main()
