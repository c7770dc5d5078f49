"""Runtime retry policies: attempts, back-off, precedence, and what is never
retried."""

import threading
import time

import pytest

import zelmarik_engine as zk
from engine_helpers import chain, compile_graph, graph, node_type, write


def policy(max_retries, initial_delay_ms=0, backoff_multiplier=2.0, max_delay_ms=5000, jitter_pct=0.0):
    p = zk.RetryPolicy()
    p.max_retries = max_retries
    p.initial_delay_ms = initial_delay_ms
    p.backoff_multiplier = backoff_multiplier
    p.max_delay_ms = max_delay_ms
    p.jitter_pct = jitter_pct
    return p


class Flaky:
    """A node body that fails `failures` times, then writes how often it ran.
    Records the monotonic time of each call."""

    def __init__(self, failures=10**9, exc=KeyError):
        self.failures, self.exc = failures, exc
        self.times = []
        self.raised = []

    def __call__(self, node, input):
        self.times.append(time.monotonic())
        if len(self.times) <= self.failures:
            e = self.exc(f"attempt {len(self.times)}")
            self.raised.append(e)
            raise e
        return write("calls", len(self.times))

    def gaps_ms(self):
        return [(b - a) * 1000 for a, b in zip(self.times, self.times[1:])]


def test_two_failures_then_success_with_two_retries():
    body = Flaky(failures=2)
    engine = compile_graph(chain(node_type(body)))
    engine.set_retry_policy(policy(2))
    assert engine.run(zk.RunConfig()).output == {"calls": 3}


def test_always_failing_raises_the_last_exception_with_the_attempt_count():
    body = Flaky()
    engine = compile_graph(chain(node_type(body)))
    engine.set_retry_policy(policy(2))
    with pytest.raises(KeyError) as err:
        engine.run(zk.RunConfig())
    assert err.value is body.raised[-1] and len(body.raised) == 3
    assert (err.value.node_name, err.value.attempts) == ("n0", 3)


def test_a_per_node_policy_applies_to_that_node_only():
    a, b = Flaky(failures=1), Flaky(failures=1)
    engine = compile_graph(chain(node_type(a), node_type(b)))
    engine.set_node_retry_policy("n0", policy(1))
    with pytest.raises(KeyError) as err:
        engine.run(zk.RunConfig())
    assert len(a.times) == 2 and len(b.times) == 1
    assert (err.value.node_name, err.value.attempts) == ("n1", 1)


@pytest.mark.parametrize("graph_level, node_level, runtime_default, runtime_node, attempts", [
    (1, None, None, None, 2),
    (1, 2, None, None, 3),
    (1, None, 3, None, 4),
    (1, 2, 3, None, 3),   # the definition's node policy beats the runtime default
    (1, 2, 3, 0, 1),      # the runtime per-node policy beats everything
    (None, None, None, None, 1),
])
def test_the_most_specific_policy_wins(graph_level, node_level, runtime_default, runtime_node, attempts):
    body = Flaky()
    defn = chain(node_type(body))
    if graph_level is not None:
        defn["retry_policy"] = {"max_retries": graph_level, "initial_delay_ms": 0}
    if node_level is not None:
        defn["nodes"][0]["retry_policy"] = {"max_retries": node_level, "initial_delay_ms": 0}
    engine = compile_graph(defn)
    if runtime_default is not None:
        engine.set_retry_policy(policy(runtime_default))
    if runtime_node is not None:
        engine.set_node_retry_policy("n0", policy(runtime_node))
    with pytest.raises(KeyError) as err:
        engine.run(zk.RunConfig())
    assert err.value.attempts == attempts == len(body.times)


def test_the_engine_keeps_a_copy_of_the_policy():
    body = Flaky()
    engine = compile_graph(chain(node_type(body)))
    p = policy(1)
    engine.set_retry_policy(p)
    p.max_retries = 5
    del p
    with pytest.raises(KeyError) as err:
        engine.run(zk.RunConfig())
    assert err.value.attempts == 2


@pytest.mark.parametrize("max_retries, attempts", [(-1, 1), (0, 1), (2**31 - 1, 3)])
def test_retry_counts_at_the_edges(max_retries, attempts):
    body = Flaky(failures=2)
    engine = compile_graph(chain(node_type(body)))
    engine.set_retry_policy(policy(max_retries, initial_delay_ms=-5))
    if attempts == 1:
        with pytest.raises(KeyError) as err:
            engine.run(zk.RunConfig())
        assert err.value.attempts == 1
    else:
        assert engine.run(zk.RunConfig()).output == {"calls": attempts}


def test_setter_argument_errors():
    engine = compile_graph(chain(node_type(Flaky())))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        engine.set_retry_policy(None)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        engine.set_node_retry_policy("n0", None)
    with pytest.raises(ValueError, match="set_node_retry_policy: graph 'g' has no node named 'ghost'"):
        engine.set_node_retry_policy("ghost", policy(1))


def test_back_off_grows_and_is_capped():
    # 40 ms, then 80 ms, then the cap of 100 ms (160 uncapped), then the cap again.
    body = Flaky(failures=4)
    engine = compile_graph(chain(node_type(body)))
    engine.set_retry_policy(policy(4, initial_delay_ms=40, backoff_multiplier=2.0, max_delay_ms=100))
    assert engine.run(zk.RunConfig()).output == {"calls": 5}
    gaps = body.gaps_ms()
    for gap, least in zip(gaps, [40, 80, 100, 100]):
        assert gap >= least - 1
    # The cap is applied: capped, the last two waits add up to 200 ms, and
    # uncapped to 480 ms (160 and 320); a loaded machine only adds to either.
    assert gaps[2] + gaps[3] < 450


def test_jitter_stays_within_its_spread():
    body = Flaky(failures=3)
    engine = compile_graph(chain(node_type(body)))
    engine.set_retry_policy(policy(3, initial_delay_ms=60, backoff_multiplier=1.0, jitter_pct=0.5))
    engine.run(zk.RunConfig())
    assert all(gap >= 30 - 1 for gap in body.gaps_ms())


def test_back_off_waits_do_not_hold_the_worker_pool():
    """Four Send tasks on a pool of two threads each fail once and back off
    on a timer; every one of them finishes."""
    failures = {}
    lock = threading.Lock()

    def fan(node, input):
        return [zk.Send("work", {"i": i}) for i in range(4)]

    def work(node, input):
        i = input.state.get("i")
        with lock:
            failures[i] = failures.get(i, 0) + 1
            if failures[i] == 1:
                raise KeyError(i)
        return write("done", [i])

    engine = compile_graph(graph({"fan": node_type(fan), "work": node_type(work)}, [("__start__", "fan")],
                                 {"done": {"reducer": "append", "default": []}}))
    engine.set_worker_count(2)
    engine.set_retry_policy(policy(1, initial_delay_ms=50))
    assert sorted(engine.run(zk.RunConfig()).output["done"]) == [0, 1, 2, 3]
    assert failures == {0: 2, 1: 2, 2: 2, 3: 2}


# ---- cancellation -----------------------------------------------------------------

def long_back_off_engine(body, workers=1):
    engine = compile_graph(chain(node_type(body)))
    engine.set_worker_count(workers)
    engine.set_retry_policy(policy(3, initial_delay_ms=30_000, max_delay_ms=30_000))
    return engine


@pytest.mark.parametrize("workers", [1, 2])
def test_a_cancel_ends_the_back_off_wait(workers):
    failed = threading.Event()

    class Signal(Flaky):
        def __call__(self, node, input):
            failed.set()
            return super().__call__(node, input)

    body = Signal()
    engine = long_back_off_engine(body, workers)
    cfg = zk.RunConfig()
    cfg.cancel_token = zk.CancelToken()
    outcome = []

    def runner():
        try:
            engine.run(cfg)
        except BaseException as e:  # noqa: BLE001
            outcome.append(e)

    t = threading.Thread(target=runner)
    started = time.monotonic()
    t.start()
    assert failed.wait(30)
    cfg.cancel_token.cancel()
    t.join(25)
    assert not t.is_alive(), "the back-off wait outlived the cancel"
    assert time.monotonic() - started < 25
    assert len(outcome) == 1 and isinstance(outcome[0], RuntimeError)
    assert str(outcome[0]) == "zelmarik: run cancelled"
    assert len(body.times) == 1


def test_the_deadline_ends_the_back_off_wait():
    body = Flaky()
    engine = long_back_off_engine(body)
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="^zelmarik: run deadline exceeded$"):
        engine.run(zk.RunConfig(), zk.RunMetadata(timeout_ms=100))
    assert time.monotonic() - started < 25
    assert len(body.times) == 1


def test_cancellation_inside_a_node_is_never_retried():
    calls = []

    def cancel_then_fail(node, input):
        calls.append(1)
        input.ctx.cancel_token.cancel()
        raise ValueError("after cancel")

    engine = compile_graph(chain(node_type(cancel_then_fail)))
    engine.set_retry_policy(policy(3))
    cfg = zk.RunConfig()
    cfg.cancel_token = zk.CancelToken()
    with pytest.raises(RuntimeError, match="run cancelled"):
        engine.run(cfg)
    assert calls == [1]


def test_interrupts_are_never_retried_by_runtime_policies():
    calls = []

    def stop(node, input):
        calls.append(1)
        raise zk.NodeInterrupt("ask")

    engine = compile_graph(chain(node_type(stop)))
    engine.set_retry_policy(policy(3))
    engine.set_node_retry_policy("n0", policy(3))
    assert engine.run(zk.RunConfig()).interrupted and calls == [1]


def test_the_error_event_reports_the_attempts():
    events = []
    engine = compile_graph(chain(node_type(Flaky())))
    engine.set_retry_policy(policy(1))
    with pytest.raises(KeyError):
        engine.run_stream(zk.RunConfig(stream_mode=zk.StreamMode.EVENTS), events.append)
    errors = [e for e in events if e.type == zk.GraphEvent.Type.ERROR]
    assert [(e.node_name, e.data["attempts"]) for e in errors] == [("n0", 2)]
    starts = [e for e in events if e.type == zk.GraphEvent.Type.NODE_START]
    assert len(starts) == 2
