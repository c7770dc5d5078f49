"""Worker count: fixed or automatic, how many tasks of a step run at once,
and no change while a run is in progress. (Timings are in
bench/bench_tuning.py.)"""

import contextlib
import os
import threading

import pytest

import zelmarik_engine as zk
from engine_helpers import chain, compile_graph, graph, node_type, write

pytestmark = pytest.mark.tsan


class Probe:
    """Four Send tasks; records the threads they ran on and the most that ran
    at once. With `meet`, each task waits until that many are running."""

    def __init__(self, meet=0):
        self.lock = threading.Lock()
        self.running = 0
        self.peak = 0
        self.threads = set()
        self.barrier = threading.Barrier(meet, timeout=30) if meet else None

    def engine(self):
        def fan(node, input):
            return [zk.Send("work", {"i": i}) for i in range(4)]

        def work(node, input):
            with self.lock:
                self.running += 1
                self.peak = max(self.peak, self.running)
                self.threads.add(threading.get_ident())
            if self.barrier is not None:
                self.barrier.wait()
            with self.lock:
                self.running -= 1
            return write("done", [input.state.get("i")])

        return compile_graph(graph({"fan": node_type(fan), "work": node_type(work)}, [("__start__", "fan")],
                                   {"done": {"reducer": "append", "default": []}}))


@pytest.mark.parametrize("count", [0, 1])
def test_one_worker_runs_tasks_one_after_another_on_the_calling_thread(count):
    probe = Probe()
    engine = probe.engine()
    engine.set_worker_count(count)  # 0 clamps to 1
    assert engine.run(zk.RunConfig()).output["done"] == [0, 1, 2, 3]
    assert probe.peak == 1 and probe.threads == {threading.get_ident()}


def test_four_workers_run_four_sends_at_once():
    probe = Probe(meet=4)  # would time out unless all four run together
    engine = probe.engine()
    engine.set_worker_count(4)
    assert engine.run(zk.RunConfig()).output["done"] == [0, 1, 2, 3]
    assert probe.peak == 4 and threading.get_ident() not in probe.threads


def test_automatic_count_uses_the_hardware():
    wanted = min(4, os.cpu_count() or 4)
    probe = Probe(meet=wanted)
    engine = probe.engine()
    engine.set_worker_count_auto()
    assert engine.run(zk.RunConfig()).output["done"] == [0, 1, 2, 3]
    assert probe.peak >= wanted


def test_count_argument_errors():
    engine = compile_graph(chain(node_type(lambda n, i: None)))
    for bad in (-1, 1.5, None, 2**64):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            engine.set_worker_count(bad)


@contextlib.contextmanager
def run_in_progress():
    """An engine whose run (on another thread) holds its only node until the
    block ends."""
    started, release = threading.Event(), threading.Event()

    def hold(node, input):
        started.set()
        release.wait(30)

    engine = compile_graph(chain(node_type(hold)))
    runner = threading.Thread(target=lambda: engine.run(zk.RunConfig()))
    runner.start()
    try:
        assert started.wait(30)
        yield engine
    finally:
        release.set()
        runner.join()


@pytest.mark.parametrize("change", [lambda e: e.set_worker_count(2), lambda e: e.set_worker_count_auto(),
                                    lambda e: e.set_worker_count(1)])
def test_changing_the_count_during_a_run_raises(change):
    with run_in_progress() as engine:
        with pytest.raises(RuntimeError, match="while a run is in progress"):
            change(engine)
    change(engine)
