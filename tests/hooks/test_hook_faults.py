"""Hooks under the conditions that broke them: stale and deep views, deep and
non-finite values, several runs at once, slow and abandoned callbacks,
cancellation and Ctrl-C while a hook runs, and a long-lived journal."""

import asyncio  # noqa: F401 - named by a case of STOPS
import gc
import sys
import textwrap
import threading
import time
from collections import Counter
from pathlib import Path

import pytest

import zelmarik_engine as zk
from child_signals import answering_ctrl_c

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "engine"))
from engine_helpers import chain, compile_graph, node_type, write  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "runtime_context"))
from rc_helpers import epoch, message  # noqa: E402


# ---- views of nested records ------------------------------------------------------------------------------------


def stale_child_after_children_replaced(hook_kit):
    p = hook_kit.predicate(zk.HookPredicateKind.All, [hook_kit.predicate()])
    v = p.children[0]
    p.children = []
    return p, v, lambda: len(p.children) == 0


def stale_child_after_definition_predicate_replaced(hook_kit):
    d = zk.HookDefinitionData()
    d.predicate = hook_kit.predicate(zk.HookPredicateKind.Not, [hook_kit.predicate()])
    v = d.predicate.children[0]
    d.predicate = zk.HookPredicate()
    return d, v, lambda: d.predicate.children == [] and d.predicate.kind == getattr(zk.HookPredicateKind, "True")


def stale_grandchild_after_its_parent_view_is_dropped(hook_kit):
    pred = hook_kit.predicate
    p = pred(zk.HookPredicateKind.Not, [pred(zk.HookPredicateKind.Not, [pred()])])
    g = p.children[0].children[0]
    p.children = [hook_kit.predicate()]
    gc.collect()
    return p, g, lambda: p.children[0].children == []


def stale_child_of_a_definition_data_view(hook_kit):
    d = zk.HookDefinitionData()
    d.definition_id, d.target_id = "a", "t"
    d.predicate = hook_kit.predicate(zk.HookPredicateKind.Not, [hook_kit.predicate()])
    h = zk.HookDefinition.create(d)
    v = h.data.predicate.children[0]
    h.data.predicate = zk.HookPredicate()
    return h, v, lambda: '"children":[]' in h.serialize_canonical()


def stale_child_after_its_own_children_were_reassigned_from_views(hook_kit):
    pred = hook_kit.predicate
    p = pred(zk.HookPredicateKind.All, [pred(zk.HookPredicateKind.Exists), pred()])
    v = p.children[0]
    p.children = [p.children[1], p.children[0]]  # reversing copies both first
    return p, v, lambda: [c.kind for c in p.children] == [getattr(zk.HookPredicateKind, "True"), zk.HookPredicateKind.Exists]


@pytest.mark.asan
@pytest.mark.parametrize("make", [stale_child_after_children_replaced,
                                  stale_child_after_definition_predicate_replaced,
                                  stale_grandchild_after_its_parent_view_is_dropped,
                                  stale_child_of_a_definition_data_view,
                                  stale_child_after_its_own_children_were_reassigned_from_views])
def test_a_view_whose_record_left_keeps_its_last_value_in_an_owner_of_its_own(hook_kit, make):
    holder, view, holder_is_as_assigned = make(hook_kit)
    before = view.kind
    view.pointer = "X" * 200  # wrote into freed storage before
    view.value = {"big": ["y" * 100] * 10}
    view.children = [hook_kit.predicate(), hook_kit.predicate()]
    assert view.kind == before and view.pointer == "X" * 200
    assert view.value == {"big": ["y" * 100] * 10} and len(view.children) == 2
    assert holder_is_as_assigned()  # the holder's record did not see those writes
    del holder
    gc.collect()
    assert view.pointer == "X" * 200


@pytest.mark.asan
def test_views_that_stay_follow_their_record(hook_kit):
    p = hook_kit.predicate(zk.HookPredicateKind.All, [hook_kit.predicate(), hook_kit.predicate()])
    v = p.children[1]
    v.kind = zk.HookPredicateKind.Exists
    assert p.children[1].kind == zk.HookPredicateKind.Exists
    d = zk.HookDefinitionData()
    top = d.predicate
    d.predicate = p  # the view of d.predicate itself stays and shows the new value
    assert top.kind == zk.HookPredicateKind.All and len(top.children) == 2


@pytest.mark.asan
def test_a_chain_of_views_is_bounded_and_frees_without_recursing_the_stack(run_py):
    code = textwrap.dedent("""
        import gc, zelmarik_engine as zk
        root = zk.HookPredicate()
        cur, depth = root, 0
        try:
            for depth in range(100000):
                cur.kind = zk.HookPredicateKind.Not
                cur.children = [zk.HookPredicate()]
                cur = cur.children[0]
        except ValueError as e:
            print("stopped", depth, "nest deeper than 1000" in str(e))
        del cur
        gc.collect()
        d = zk.HookDefinitionData()
        for assign in (lambda: setattr(d, "predicate", root), lambda: setattr(d.predicate, "children", [root])):
            try:
                assign()
            except ValueError as e:
                print("copy", "deeper than 999 levels" in str(e))
        d.definition_id = "a"; d.target_id = "t"
        cur = d.predicate
        for _ in range(40):
            cur.kind = zk.HookPredicateKind.Not
            cur.children = [zk.HookPredicate()]
            cur = cur.children[0]
        try:
            zk.HookDefinition.create(d)
        except ValueError as e:
            print("create", "deeper than 32 levels" in str(e))
        del root, d, cur
        gc.collect()
        print("ok")
    """)
    out = run_py(code, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split("\n")[:5] == ["stopped 1000 True", "copy True", "copy True", "create True", "ok"]


# ---- depth and finiteness of canonical records ------------------------------------------------------------------


@pytest.mark.parametrize("case, message", [
    ("parse_deep_value", "nesting exceeds the depth limit of 1000"),
    ("create_deep_value", "conversion depth limit of 1000"),
    ("create_value_too_deep_for_the_whole_text", "no canonical text: nesting exceeds the depth limit of 1000"),
    ("create_nan", "numbers must be finite"),
    ("create_infinity", "numbers must be finite"),
    ("create_nan_template", "numbers must be finite"),
    ("view_changed_to_nan_then_serialised", "numbers must be finite"),
])
def test_canonical_records_refuse_deep_and_non_finite_values(run_py, case, message):
    # In a subprocess: a fault here used to be a segfault.
    code = textwrap.dedent(f"""
        import math, zelmarik_engine as zk
        case = {case!r}
        def data():
            d = zk.HookDefinitionData(); d.definition_id = "a"; d.target_id = "t"
            return d
        def nested(n):
            v = 1
            for _ in range(n):
                v = [v]
            return v
        def equals(value):
            d = data()
            d.predicate.kind = zk.HookPredicateKind.Equals
            d.predicate.value = value
            return d
        try:
            if case == "parse_deep_value":
                text = zk.HookDefinition.create(equals(1)).serialize_canonical()
                deep = "[" * 100000 + "1" + "]" * 100000
                zk.HookDefinition.parse(text.replace('"value":1', '"value":' + deep))
            elif case == "create_deep_value":
                zk.HookDefinition.create(equals(nested(100000)))
            elif case == "create_value_too_deep_for_the_whole_text":
                zk.HookDefinition.create(equals(nested(998)))
            elif case == "create_nan":
                zk.HookDefinition.create(equals(math.nan))
            elif case == "create_infinity":
                zk.HookDefinition.create(equals({{"x": [-math.inf]}}))
            elif case == "create_nan_template":
                d = data()
                d.input_mapper.kind = zk.HookInputMapperKind.Template
                d.input_mapper.value_template = {{"x": math.nan}}
                zk.HookDefinition.create(d)
            elif case == "view_changed_to_nan_then_serialised":
                h = zk.HookDefinition.create(equals(1))
                h.data.predicate.value = math.nan
                h.serialize_canonical()
            print("accepted")
        except ValueError as e:
            print("ValueError", e)
    """)
    out = run_py(code, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.startswith("ValueError") and message in out.stdout, out.stdout


def test_finite_values_round_trip_exactly():
    d = zk.HookDefinitionData()
    d.definition_id, d.target_id = "a", "t"
    d.predicate.kind = zk.HookPredicateKind.Equals
    d.predicate.value = {"b": [1.5, -0.0, 1e300, 2 ** 63 - 1], "a": None}
    text = zk.HookDefinition.create(d).serialize_canonical()
    assert '"value":{"a":null,"b":[1.5,-0.0,1e+300,9223372036854775807]}' in text
    again = zk.HookDefinition.parse(text)
    assert again.serialize_canonical() == text and again.data.predicate.value == d.predicate.value


# ---- one run's hooks are judged on their own time ---------------------------------------------------------------


@pytest.mark.asan
def test_a_slow_callback_does_not_fail_other_executions(hook_kit, tk):
    release, entered = threading.Event(), threading.Event()

    def hook(input, type_, data):
        if data.get("slow"):
            entered.set()
            release.wait(hook_kit.WAIT)

    runtime = zk.create_hook_runtime([hook_kit.definition()], {"t": hook}, 1000)
    errors, receipts = [], []

    def slow_run():
        try:
            tk.hook_publish(runtime, zk.HookPhase.CheckpointPublished, "slow", '{"slow": true}')
        except zk.HookBoundaryBlocked as e:
            errors.append(str(e))

    a = threading.Thread(target=slow_run)
    a.start()
    assert entered.wait(hook_kit.WAIT)
    # While the slow one runs, and after it has timed out (still running):
    receipts += tk.hook_publish(runtime, zk.HookPhase.CheckpointPublished, "b1", "{}")
    a.join(hook_kit.WAIT)
    receipts += tk.hook_publish(runtime, zk.HookPhase.CheckpointPublished, "b2", "{}")
    release.set()
    assert errors == ["hook d1 blocked CheckpointPublished: hook d1 timed out after 1000 ms"]
    assert [r["status"] for r in receipts] == [3, 3]


# ---- event ids identify the run ---------------------------------------------------------------------------------


@pytest.mark.parametrize("thread_id, run_ids, expected_calls", [
    ("shared", [None, None, None], 3),     # runs on one thread, no run id: each its own
    ("", [None, None, None], 3),           # neither thread nor run id
    ("shared", ["r1", "r2", "r3"], 3),
    ("shared", ["same", "same", "same"], 1),  # the caller says: one run, published again
])
def test_deduplication_merges_only_repeats_of_one_run(hook_kit, tk, thread_id, run_ids, expected_calls):
    calls = []
    defs = [hook_kit.definition("once", phase=zk.HookPhase.BeforeTerminalPublication,
                       idempotency=zk.HookIdempotency.NonIdempotent),
            hook_kit.definition("each", phase=zk.HookPhase.MessageAdmitted)]
    runtime = zk.create_hook_runtime(defs, {"t": lambda i, t, d: calls.append(t)})
    engine = hook_kit.simple_engine()
    engine.set_hook_runtime(runtime)
    for run_id in run_ids:
        md = zk.RunMetadata(run_id=run_id) if run_id else None
        engine.run(zk.RunConfig(thread_id=thread_id), md)
    assert calls.count("BeforeTerminalPublication") == expected_calls
    journal = tk.hook_journal(runtime)
    once = [r for r in journal if r["invocation_id"].startswith("once@")]
    each = [r for r in journal if r["invocation_id"].startswith("each@")]
    assert len(once) == expected_calls and all(r["attempt"] == 1 for r in once)
    # Idempotent hooks run for every publication; a new run starts at attempt 1.
    assert sorted(r["attempt"] for r in each) == (
        [1, 1, 1] if expected_calls == 3 else [1, 2, 3])
    assert len({r["invocation_id"] for r in each}) == expected_calls


# ---- teardown and cancellation while a hook runs ----------------------------------------------------------------


@pytest.mark.asan
def test_dropping_a_runtime_does_not_wait_for_an_abandoned_callback(run_py):
    code = textwrap.dedent("""
        import gc, threading, time
        import zelmarik_engine as zk
        import zelmarik_engine._zelmarik_testkit as tk
        d = zk.HookDefinitionData(); d.definition_id = "a"; d.target_id = "t"
        release, ended = threading.Event(), threading.Event()
        def hook(*a):
            release.wait(60)
            ended.set()
        runtime = zk.create_hook_runtime([zk.HookDefinition.create(d)], {"t": hook}, 100)
        try:
            tk.hook_publish(runtime, zk.HookPhase.MessageAdmitted, "e", "{}")
        except zk.HookBoundaryBlocked:
            pass
        del runtime
        gc.collect()
        # The callback is still held (it ends only when released, or after
        # a minute): a drop that waited for it would find it ended.
        print("dropped", not ended.is_set())
        release.set()
        print("callback ended", ended.wait(30))
    """)
    out = run_py(code, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == ["dropped", "True", "callback", "ended", "True"]


@pytest.mark.asan
@pytest.mark.parametrize("busy_s", [0.005, 0.05, 0.3])
@pytest.mark.parametrize("drop", [True, False])
def test_the_interpreter_exits_while_abandoned_callbacks_still_run(run_py, busy_s, drop):
    # Python ends a thread that asks for its lock while it exits, where it
    # stands: that must pass through the hook thread without an abort.
    code = textwrap.dedent(f"""
        import time
        import zelmarik_engine as zk
        import zelmarik_engine._zelmarik_testkit as tk
        d = zk.HookDefinitionData(); d.definition_id = "a"; d.target_id = "t"
        d.failure_mode = zk.HookFailureMode.Continue
        def hook(*a):
            end = time.monotonic() + {busy_s}
            while time.monotonic() < end:
                sum(range(1000))
        runtime = zk.create_hook_runtime([zk.HookDefinition.create(d)], {{"t": hook}}, 5)
        for i in range(4):
            tk.hook_publish(runtime, zk.HookPhase.MessageAdmitted, f"e{{i}}", "{{}}")
        if {drop}:
            del runtime
        print("exiting")
    """)
    out = run_py(code, timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == ["exiting"]


# The hook is held until the test is done, and its timeout is an hour: a run
# that ends before then with its cancelled or deadline error was ended by
# that alone. The cancel is sent once the hook has been entered.
HOUR_MS = 3_600_000


def cancel_with_token(cfg, entered):
    token = zk.CancelToken()
    cfg.cancel_token = token
    threading.Thread(target=lambda: entered.wait(60) and token.cancel(), daemon=True).start()
    return None, "run cancelled"


def cancel_with_deadline(cfg, entered):
    return zk.RunMetadata(timeout_ms=3000), "deadline exceeded"


@pytest.mark.asan
@pytest.mark.parametrize("phase", [zk.HookPhase.MessageAdmitted, zk.HookPhase.CheckpointPublished])
@pytest.mark.parametrize("stop", [cancel_with_token, cancel_with_deadline])
def test_waiting_for_a_hook_is_a_cancellation_point(hook_kit, phase, stop):
    release = threading.Event()
    entered = threading.Event()
    seen = []

    def callback(i, t, d):
        seen.append(t)
        if t != "RunCancelled":
            entered.set()
            release.wait(120)

    defs = [hook_kit.definition("slow", phase=phase),
            hook_kit.definition("cancelled", phase=zk.HookPhase.RunCancelled, failure_mode=zk.HookFailureMode.Continue)]
    runtime = zk.create_hook_runtime(defs, {"t": callback}, HOUR_MS)
    engine = hook_kit.simple_engine()
    engine.set_checkpoint_store(zk.InMemoryCheckpointStore())
    engine.set_hook_runtime(runtime)
    cfg = zk.RunConfig(thread_id="c")
    metadata, message = stop(cfg, entered)
    try:
        with pytest.raises(RuntimeError, match=message):
            engine.run(cfg, metadata)
    finally:
        release.set()
    assert seen[0] == phase.name and "RunCancelled" in seen


@pytest.mark.parametrize("where", ["blocking", "failure_phase"])
def test_ctrl_c_in_the_main_thread_ends_the_wait_for_a_hook(run_py, where):
    code = textwrap.dedent(f"""
        import os, signal, sys, threading, time
        sys.path.insert(0, {str(Path(__file__).resolve().parent.parent / "engine")!r})
        import zelmarik_engine as zk
        from engine_helpers import chain, compile_graph, node_type, write
        where = {where!r}
        def step(node, input):
            if where == "failure_phase":
                raise ValueError("node broke")
            return zk.NodeResult([write("out", 1)])
        engine = compile_graph(chain(node_type(step)))
        d = zk.HookDefinitionData(); d.definition_id = "slow"; d.target_id = "t"
        d.phase = zk.HookPhase.MessageAdmitted if where == "blocking" else zk.HookPhase.RunFailed
        d.failure_mode = zk.HookFailureMode.Continue
        entered, hook_ended = threading.Event(), []
        def slow_hook(*a):
            entered.set()
            time.sleep(5)
            hook_ended.append(1)
        engine.set_hook_runtime(zk.create_hook_runtime([zk.HookDefinition.create(d)], {{"t": slow_hook}}))
        def fire():
            # While the hook is waited for: not at a fixed delay, which a
            # busy host can make land before the hook or after its 5 s.
            entered.wait(60)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=fire, daemon=True).start()
        try:
            engine.run(zk.RunConfig())
            print("returned")
        except KeyboardInterrupt:
            print("KeyboardInterrupt", not hook_ended)  # the Ctrl-C ended the wait, not the hook
        except Exception as e:
            # The failure phase keeps the run's own error; Ctrl-C follows it.
            try:
                time.sleep(30)
                print("lost", type(e).__name__)
            except KeyboardInterrupt:
                print("KeyboardInterrupt", not hook_ended)
    """)
    out = run_py(answering_ctrl_c(code), timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == ["KeyboardInterrupt", "True"]


@pytest.mark.parametrize("where", ["failure_phase", "observational"])
def test_a_keyboard_interrupt_that_no_wait_takes_goes_to_the_main_thread(run_py, where):
    code = textwrap.dedent(f"""
        import signal, sys, time
        sys.path.insert(0, {str(Path(__file__).resolve().parent.parent / "engine")!r})
        import zelmarik_engine as zk
        from engine_helpers import chain, compile_graph, node_type, write
        where = {where!r}
        def step(node, input):
            if where == "failure_phase":
                raise ValueError("node broke")
            return zk.NodeResult([write("out", 1)])
        engine = compile_graph(chain(node_type(step)))
        d = zk.HookDefinitionData(); d.definition_id = "f"; d.target_id = "t"
        d.failure_mode = zk.HookFailureMode.Continue
        if where == "failure_phase":
            d.phase = zk.HookPhase.RunFailed
        else:
            d.phase = zk.HookPhase.MessageAdmitted
            d.delivery = zk.HookDelivery.DurableObservational
        def hook(*a):
            raise KeyboardInterrupt
        engine.set_hook_runtime(zk.create_hook_runtime([zk.HookDefinition.create(d)], {{"t": hook}}))
        try:
            try:
                engine.run(zk.RunConfig())
                time.sleep(2)
                print("lost")
            except KeyboardInterrupt:
                print("KeyboardInterrupt", where == "observational")
            except Exception as e:
                time.sleep(2)
                print("lost")
        except KeyboardInterrupt as k:
            # Raised as soon as Python runs again, while the run's error is
            # being handled.
            print("KeyboardInterrupt after", "node broke" in str(k.__context__))
    """)
    # The interrupt is delivered as Ctrl-C is.
    out = run_py(answering_ctrl_c(code), timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() in ("KeyboardInterrupt after True", "KeyboardInterrupt True"), out.stdout


class Halt(BaseException):
    """A stop of the host's own: not an Exception."""


# Any exception that is not an Exception is a stop, as for tools and providers.
STOPS = ["KeyboardInterrupt", "SystemExit(3)", "Halt('stop')", "GeneratorExit()", "asyncio.CancelledError()"]


@pytest.mark.parametrize("exc", STOPS)
@pytest.mark.parametrize("mode", [zk.HookFailureMode.Continue, zk.HookFailureMode.FailClosed])
def test_an_interrupt_raised_by_a_callback_reaches_the_thread_that_ran_the_run(hook_kit, exc, mode):
    def hook(*args):
        raise eval(exc)

    engine = hook_kit.simple_engine()
    runtime = zk.create_hook_runtime([hook_kit.definition("i", phase=zk.HookPhase.MessageAdmitted,
                                                          failure_mode=mode)], {"t": hook})
    engine.set_hook_runtime(runtime)
    with pytest.raises(BaseException) as info:
        engine.run(zk.RunConfig())
    assert type(info.value).__name__ == exc.split("(")[0].split(".")[-1]


# ---- the journal ------------------------------------------------------------------------------------------------


def test_the_journal_keeps_the_most_recent_receipts_and_dedups_in_constant_time(hook_kit, tk):
    runtime = zk.create_hook_runtime([hook_kit.definition(idempotency=zk.HookIdempotency.NonIdempotent)],
                                     {"t": lambda *a: None})
    tk.hook_publish(runtime, zk.HookPhase.CheckpointPublished, "first", "{}")
    assert tk.hook_publish_many(runtime, zk.HookPhase.CheckpointPublished, "e", 10050) == 10050
    journal = tk.hook_journal(runtime)
    assert len(journal) == 10000
    assert journal[-1]["invocation_id"] == "d1@e10049" and journal[0]["invocation_id"] == "d1@e50"
    # Deduplication still knows the events whose receipts left the journal.
    assert tk.hook_publish(runtime, zk.HookPhase.CheckpointPublished, "first", "{}") == []


# ---- many runs at once ------------------------------------------------------------------------------------------


@pytest.mark.asan
def test_many_threads_of_runs_on_one_engine_get_exactly_their_own_receipts(hook_kit, tk):
    threads, runs = 8, 50
    calls = Counter()
    lock = threading.Lock()

    def hook(input, type_, data):
        with lock:
            calls[(data["thread_id"], type_)] += 1
        if type_ == "BeforeTerminalPublication" and data["output"].get("out", 0) % 7 == 0:
            time.sleep(0.05)  # some hooks are slow

    defs = [hook_kit.definition("admit", phase=zk.HookPhase.MessageAdmitted),
            hook_kit.definition("terminal", phase=zk.HookPhase.BeforeTerminalPublication,
                       idempotency=zk.HookIdempotency.NonIdempotent),
            hook_kit.definition("watch", phase=zk.HookPhase.BeforeTerminalPublication,
                       delivery=zk.HookDelivery.DurableObservational, failure_mode=zk.HookFailureMode.Continue)]
    runtime = zk.create_hook_runtime(defs, {"t": hook}, 5000)

    def step(node, input):
        return zk.NodeResult([write("out", input.state.get("n"))])

    engine = compile_graph(chain(node_type(step), channels=None))
    engine.set_hook_runtime(runtime)
    errors = []

    def worker(t):
        for i in range(runs):
            md = zk.RunMetadata(run_id=f"r{t}-{i}") if i % 2 else None
            try:
                engine.run(zk.RunConfig(thread_id=f"th{t}", input={"n": i}), md)
            except Exception as e:  # noqa: BLE001
                errors.append(repr(e))

    pool = [threading.Thread(target=worker, args=(t,)) for t in range(threads)]
    for th in pool:
        th.start()
    for th in pool:
        th.join(120)
    assert errors == []
    for t in range(threads):
        assert calls[(f"th{t}", "MessageAdmitted")] == runs
        # the blocking and the observational hook of each run
        deadline = time.monotonic() + hook_kit.WAIT
        while calls[(f"th{t}", "BeforeTerminalPublication")] < 2 * runs and time.monotonic() < deadline:
            time.sleep(0.01)
        assert calls[(f"th{t}", "BeforeTerminalPublication")] == 2 * runs
    waited = [r for r in tk.hook_journal(runtime) if not r["invocation_id"].startswith("watch@")]
    assert len(waited) == 2 * threads * runs
    assert all(r["status"] == 3 and r["attempt"] == 1 for r in waited)
    per_run = Counter(r["invocation_id"].split("@", 1)[1].split(":")[0] for r in waited)
    assert len(per_run) == threads * runs and set(per_run.values()) == {2}


# ---- every hook thread stuck: executions queue within a bound ---------------------------------------------------


# A child's set-up: observational hooks on CheckpointPublished whose callback
# sticks until `release` is set, noting each start in `stuck`; and
# `stick_every_thread(runtime)`, which holds all 256 hook threads (a loaded
# machine may start threads so slowly that some executions expire queued and
# never run: those are published again; for a runtime whose timeout is 1 s).
# `queued_receipts(prefix)` picks the journal's receipts of the events
# published under a prefix.
STUCK_THREADS = """
    import threading, time
    import zelmarik_engine as zk
    import zelmarik_engine._zelmarik_testkit as tk

    def definition(did, delivery):
        d = zk.HookDefinitionData(); d.definition_id = did; d.target_id = "t"
        d.phase = zk.HookPhase.CheckpointPublished; d.delivery = delivery
        d.failure_mode = zk.HookFailureMode.Continue
        return zk.HookDefinition.create(d)

    release = threading.Event()
    stuck = []
    def hook(input, type_, data):
        stuck.append(1)
        release.wait(120)

    def wait_until(done, what):
        deadline = time.monotonic() + 60
        while not done():
            if time.monotonic() > deadline:
                raise SystemExit("never came: " + what)
            time.sleep(0.01)

    def stick_every_thread(runtime):
        rounds = 0
        while len(stuck) < 256:
            rounds += 1
            if rounds > 60:
                raise SystemExit("the hook threads never all stuck")
            tk.hook_publish_many(runtime, zk.HookPhase.CheckpointPublished, f"s{rounds}.", 256 - len(stuck))
            settle = time.monotonic() + 1.0
            while len(stuck) < 256 and time.monotonic() < settle:
                time.sleep(0.01)
        # What a round published beyond the threads is still queued: past its
        # timeout (the runtime's, 1 s) the next submission clears it out.
        time.sleep(1.2)

    def queued_receipts(runtime, prefix):
        return [r for r in tk.hook_journal(runtime) if r["invocation_id"].startswith("obs@" + prefix)]
"""


@pytest.mark.asan
def test_stuck_hook_threads_bound_the_queue_and_refuse_what_comes_beyond_at_once(run_py):
    # 256 threads stuck in callbacks that do not return, then 1024 queued
    # executions: what comes beyond fails at once, while every thread is
    # still held. The timeout is far past the test's life: nothing expires,
    # however slowly a loaded machine submits or starts threads.
    code = textwrap.dedent(STUCK_THREADS) + textwrap.dedent("""
        runtime = zk.create_hook_runtime(
            [definition("obs", zk.HookDelivery.DurableObservational)], {"t": hook}, 3_600_000)
        # one event each, in one go: 256 start and stick (those whose threads
        # are still starting count as taken), 1024 queue, 40 are refused
        tk.hook_publish_many(runtime, zk.HookPhase.CheckpointPublished, "e", 256 + 1024 + 40)
        wait_until(lambda: len(stuck) == 256, "256 stuck callbacks")
        # Every thread is still held, so the receipts there are now came
        # without a thread: refused at once, failed, not timed out.
        early = tk.hook_journal(runtime)
        print("before_release", len(early), sum(
            r["status"] == 4 and "did not run: no hook thread was free and 1024 executions were already queued"
            in r["error"] and "timed out" not in r["error"] for r in early))
        release.set()
        wait_until(lambda: len(tk.hook_journal(runtime)) >= 1320, "1320 receipts")
        time.sleep(0.3)  # (a receipt beyond them would show)
        journal = tk.hook_journal(runtime)
        print("receipts", len(journal), len({r["invocation_id"] for r in journal}))
        print("succeeded", sum(r["status"] == 3 for r in journal), len(stuck))
    """)
    out = run_py(code, timeout=240)
    assert out.returncode == 0, out.stderr[-3000:] + out.stdout[-2000:]
    lines = dict((l.split()[0], l.split()[1:]) for l in out.stdout.splitlines())
    assert lines["before_release"] == ["40", "40"]
    assert lines["receipts"] == ["1320", "1320"]  # one receipt for every execution
    assert lines["succeeded"] == ["1280", "1280"]  # the queued ones ran once a thread was free


@pytest.mark.asan
def test_an_observational_execution_that_no_thread_starts_in_time_expires_and_never_runs(run_py):
    # Every thread held, 1024 executions queue; once their timeout has
    # passed, the next submission fails them all as timed out (every thread
    # is still held), and none of them runs when the threads are free.
    code = textwrap.dedent(STUCK_THREADS) + textwrap.dedent("""
        runtime = zk.create_hook_runtime(
            [definition("obs", zk.HookDelivery.DurableObservational)], {"t": hook}, 1000)
        stick_every_thread(runtime)
        tk.hook_publish_many(runtime, zk.HookPhase.CheckpointPublished, "q", 1024)
        time.sleep(1.2)  # every queued one was submitted over 1 s ago: none can start in time
        print("queued_refused", sum(r["status"] == 4 for r in queued_receipts(runtime, "q")))
        tk.hook_publish_many(runtime, zk.HookPhase.CheckpointPublished, "late", 1)
        expired = queued_receipts(runtime, "q")
        print("expired_before_release", len(expired), sum(
            r["status"] == 5 and "timed out after 1000 ms: no hook thread was free to start it" in r["error"]
            for r in expired))
        release.set()
        wait_until(lambda: queued_receipts(runtime, "late"), "the late one's receipt")
        time.sleep(0.3)  # (a queued one that ran would add a receipt)
        journal = tk.hook_journal(runtime)
        print("receipts", len(journal), len({r["invocation_id"] for r in journal}))
        late = [r["status"] for r in queued_receipts(runtime, "late")]
        print("late", *late)
        # the stuck ones ran, and the late one if it succeeded: no queued one
        print("ran", len(stuck) == 256 + (late == [3]))
    """)
    out = run_py(code, timeout=240)
    assert out.returncode == 0, out.stderr[-3000:] + out.stdout[-2000:]
    lines = dict((l.split()[0], l.split()[1:]) for l in out.stdout.splitlines())
    assert lines["queued_refused"] == ["0"]  # 1024 fit in the queue
    assert lines["expired_before_release"] == ["1024", "1024"]
    receipts, ids = map(int, lines["receipts"])
    assert receipts == ids  # one receipt for every execution
    # (the late one may itself expire on a slow machine before a released thread takes it)
    assert lines["late"] in (["3"], ["5"])
    assert lines["ran"] == ["True"]


@pytest.mark.asan
def test_a_waited_hook_that_finds_no_free_thread_times_out_and_never_runs(run_py):
    code = textwrap.dedent("""
        import threading, time
        import zelmarik_engine as zk
        import zelmarik_engine._zelmarik_testkit as tk

        def definition(did, phase, delivery):
            d = zk.HookDefinitionData(); d.definition_id = did; d.target_id = did
            d.phase = phase; d.delivery = delivery
            d.failure_mode = zk.HookFailureMode.Continue
            return zk.HookDefinition.create(d)

        release = threading.Event()
        waited_ran, stuck = [], []
        def stick(*a):
            stuck.append(1)
            release.wait(60)
        runtime = zk.create_hook_runtime(
            [definition("stuck", zk.HookPhase.CheckpointPublished, zk.HookDelivery.DurableObservational),
             definition("waited", zk.HookPhase.MessageAdmitted, zk.HookDelivery.BlockingMandatory)],
            {"stuck": stick, "waited": lambda *a: waited_ran.append(1)}, 200)
        # Every hook thread is held. A loaded machine may start threads so
        # slowly that some of these executions expire queued (their 200 ms)
        # and never run: those are published again.
        deadline = time.monotonic() + 60
        rounds = 0
        while len(stuck) < 256 and time.monotonic() < deadline:
            rounds += 1
            tk.hook_publish_many(runtime, zk.HookPhase.CheckpointPublished, f"s{rounds}", 256 - len(stuck))
            settle = time.monotonic() + 1.0
            while len(stuck) < 256 and time.monotonic() < settle:
                time.sleep(0.01)
        # What a round published beyond the threads is still queued: past its
        # timeout (the runtime's, 1 s) the next submission clears it out.
        time.sleep(1.2)
        t0 = time.monotonic()
        (receipt,) = tk.hook_publish(runtime, zk.HookPhase.MessageAdmitted, "w", "{}")
        print("waited", receipt["status"], round(time.monotonic() - t0) < 5)
        release.set()
        time.sleep(1.0)
        print("ran", len(waited_ran))
    """)
    out = run_py(code, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.split() == ["waited", "5", "True", "ran", "0"]


# ---- a hook that calls back into its own runtime ----------------------------------------------------------------


def _tasks():
    import os
    return len(os.listdir("/proc/self/task"))


@pytest.mark.asan
@pytest.mark.tsan
@pytest.mark.parametrize("via", ["controller", "profile"])
@pytest.mark.parametrize("mode, outcome", [
    (zk.HookFailureMode.FailClosed, "blocked"),
    (zk.HookFailureMode.Continue, "answered"),
])
def test_a_hook_that_invokes_through_its_own_runtime_nests_a_bounded_depth(hook_kit, tmp_path, via, mode, outcome):
    # Each level's hook runs on another hook thread, so no Python recursion
    # limit applies: the runner stops the nesting itself, and every level's
    # thread returns (before: 256 threads stuck after the first timeout).
    class Answers(zk.Provider):
        calls = 0

        def complete(self, params):
            Answers.calls += 1
            c = zk.ChatCompletion()
            c.message.role, c.message.content = "assistant", "ok"
            return c

        def get_name(self):
            return "answers"

    def params():
        p = zk.CompletionParams()
        p.model = "m"
        p.messages.append(message())
        return p

    target = {}
    callbacks = {"t": lambda i, t, d: target["call"](params())}
    again = hook_kit.definition("again", zk.HookPhase.BeforeProviderRequest, failure_mode=mode)
    # A level that waited out its timeout would take twice the whole
    # scenario's bound (WAIT) by itself.
    runtime = zk.create_hook_runtime([again], callbacks, timeout_ms=2_000 * hook_kit.WAIT)
    if via == "controller":
        c = zk.RuntimeInterpositionController(provider=Answers(), context_store=zk.InMemoryContextStore(),
                                              dispatch_store=zk.InMemoryProviderDispatchReceiptStore(),
                                              provider_binding_identity="b")
        c.set_hook_runtime(runtime)
    else:
        c = zk.StrictRuntimeProfile(provider=Answers(), context_store=zk.SQLiteContextStore(str(tmp_path / "c.db")),
                                    dispatch_store=zk.SQLiteProviderDispatchReceiptStore(str(tmp_path / "r.db")),
                                    hook_runtime=runtime, provider_binding_identity="b", max_input_tokens=0)
    c.activate("owner", epoch())
    target["call"] = c.invoke
    before = _tasks()
    started = time.monotonic()
    if outcome == "blocked":
        with pytest.raises(zk.HookBoundaryBlocked) as info:
            c.invoke(params())
        assert "did not run: it was published from inside 8 nested hook executions" in str(info.value)
        assert Answers.calls == 0
    else:
        assert c.invoke(params()).message.content == "ok"
        assert 1 <= Answers.calls <= 9
    assert time.monotonic() - started < hook_kit.WAIT  # no level waited out its timeout
    assert _tasks() - before <= 9
    # The threads are free again: a later hook runs at once.
    seen = []
    callbacks["t"] = lambda i, t, d: seen.append(t)
    c.invoke(params())
    assert seen == ["BeforeProviderRequest"]
