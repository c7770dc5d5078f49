"""Hooks within their own bounds: the bytes a publication holds count its
shared event once for all its hooks (two blocking hooks of a 34 MiB event
both run; a refusal says what happened, without a wait it never made), and
work a hook starts (a run of its own fan-out engine) ends with its caller."""

import textwrap
import time

import pytest

import zelmarik_engine as zk
from zelmarik_engine import _zelmarik_testkit as tk

from slowness import SLOW

BIG = 34 << 20  # over half the 64 MiB bound of what executions hold


def big_event():
    return '{"blob": "' + "x" * BIG + '"}'


def pointer(path):
    m = zk.HookInputMapper()
    m.json_pointer = path
    return m


# (case, definitions as (id, delivery), input mapper of each or None)
PUBLICATIONS = [
    ("two blocking hooks", [("a", zk.HookDelivery.BlockingMandatory), ("b", zk.HookDelivery.BlockingMandatory)],
     None),
    ("three blocking hooks", [("a", zk.HookDelivery.BlockingMandatory), ("b", zk.HookDelivery.BlockingMandatory),
                              ("c", zk.HookDelivery.BlockingMandatory)], None),
    ("two blocking hooks taking a part", [("a", zk.HookDelivery.BlockingMandatory),
                                          ("b", zk.HookDelivery.BlockingMandatory)], "/blob"),
]


def sanitized_once(rows, case):
    # Rows of 34 MiB events: the AddressSanitizer job runs one of each test
    # (the event shared by hook threads), which takes a minute or more there.
    return [pytest.param(*row, id=row[0], marks=[pytest.mark.asan] if row[0] == case else []) for row in rows]


@pytest.mark.parametrize("case, defs, mapped", sanitized_once(PUBLICATIONS, "two blocking hooks taking a part"))
def test_every_blocking_hook_of_one_large_publication_runs(hook_kit, case, defs, mapped):
    seen = []

    def hook(input, event_type, data):
        seen.append(len(data["blob"]))

    definitions = []
    for did, delivery in defs:
        fields = {"delivery": delivery}
        if mapped is not None:
            fields["input_mapper"] = pointer(mapped)
        definitions.append(hook_kit.definition(did, **fields))
    # A hook that waited out its limit would fail as timed out.
    limit_ms = 2_000 * hook_kit.WAIT * SLOW

    def publish(runtime, event_id):
        started = time.monotonic()
        receipts = tk.hook_publish(runtime, zk.HookPhase.CheckpointPublished, event_id, big_event())
        return [r["status"] for r in receipts], time.monotonic() - started

    # The baseline, on this host now: the event through one such hook.
    alone = zk.create_hook_runtime([definitions[0]], {"t": hook}, timeout_ms=limit_ms)
    (first, t1), (second, t2) = publish(alone, "alone"), publish(alone, "alone again")
    assert first == second == [3]
    baseline = min(t1, t2)
    seen.clear()
    runtime = zk.create_hook_runtime(definitions, {"t": hook}, timeout_ms=limit_ms)
    statuses, took = publish(runtime, "big")
    assert statuses == [3] * len(defs), statuses
    assert seen == [BIG] * len(defs)
    # Nothing is left counted: a second publication runs the same way.
    seen.clear()
    statuses, again = publish(runtime, "again")
    assert statuses == [3] * len(defs) and seen == [BIG] * len(defs), statuses
    # No hook waited for bytes another held: the hooks cost about what each
    # costs alone (the quicker of the two publications, against the quicker
    # of two alone, with room for a busy host's jitter).
    assert min(took, again) < 4 * len(defs) * baseline + 0.5 * SLOW, (took, again, baseline)


# (case, observers, gates): observers (priority 0) run before the gates
# (priority 1) on one 34 MiB event, each with its own copy of it as input.
OBSERVED = [("an observer and a gate", 1, 1), ("two observers and a gate", 2, 1), ("two observers", 2, 0),
            ("an observer and two gates", 1, 2)]


@pytest.mark.parametrize("case, observers, gates", sanitized_once(OBSERVED, "an observer and two gates"))
def test_observers_and_gates_of_one_large_publication_all_run(hook_kit, case, observers, gates):
    import threading
    seen = []
    lock = threading.Lock()
    all_seen = threading.Event()

    def hook(input, event_type, data):
        with lock:
            seen.append(len(data["blob"]))
            if len(seen) == observers + gates:
                all_seen.set()

    definitions = [hook_kit.definition(f"watch{i}", delivery=zk.HookDelivery.DurableObservational,
                                       failure_mode=zk.HookFailureMode.Continue, priority=0)
                   for i in range(observers)]
    definitions += [hook_kit.definition(f"gate{i}", delivery=zk.HookDelivery.BlockingMandatory,
                                        failure_mode=zk.HookFailureMode.FailClosed, priority=1)
                    for i in range(gates)]
    runtime = zk.create_hook_runtime(definitions, {"t": hook}, timeout_ms=20_000)
    receipts = tk.hook_publish(runtime, zk.HookPhase.CheckpointPublished, "big", big_event())
    assert [r["status"] for r in receipts] == [3] * gates, [r["error"][:300] for r in receipts]
    assert all_seen.wait(hook_kit.WAIT * SLOW), seen
    assert seen == [BIG] * (observers + gates)
    # An observer's receipt is journaled once its callback has returned.
    hang = time.monotonic() + hook_kit.WAIT * SLOW
    while len(journal := tk.hook_journal(runtime)) < observers + gates and time.monotonic() < hang:
        time.sleep(0.01)
    assert sorted(r["status"] for r in journal) == [3] * (observers + gates), [r["error"][:300] for r in journal]


@pytest.mark.asan
def test_a_publication_refused_by_what_others_hold_says_so_at_once(hook_kit):
    # A stuck observer holds a 34 MiB event and its input: a blocking hook of
    # another 34 MiB event does not fit beside it. It fails at once, saying
    # why, not as a timeout it never waited for.
    import threading
    release = threading.Event()
    observe = hook_kit.definition("watch", zk.HookPhase.CheckpointPublished,
                                  delivery=zk.HookDelivery.DurableObservational,
                                  failure_mode=zk.HookFailureMode.Continue)
    gate = hook_kit.definition("gate", zk.HookPhase.MessageAdmitted, "g")
    entered = threading.Event()

    def watch(*args):
        entered.set()
        release.wait(600)  # held until the test is done: reading 34 MiB events is slow under the sanitizers

    runtime = zk.create_hook_runtime([observe, gate], {"t": watch, "g": lambda *a: None}, timeout_ms=20_000)
    try:
        tk.hook_publish(runtime, zk.HookPhase.CheckpointPublished, "held", big_event())
        assert entered.wait(hook_kit.WAIT * SLOW)
        with pytest.raises(zk.HookBoundaryBlocked) as info:
            tk.hook_publish(runtime, zk.HookPhase.MessageAdmitted, "refused", big_event())
        # The observer still holds its event, and the gate failed without a
        # wait: its receipt is a failure (4), not a timeout, and says why.
        assert not [r for r in tk.hook_journal(runtime) if r["invocation_id"].startswith("watch@")]
        text = str(info.value)
        assert "hook gate did not run: it needs" in text and "already hold" in text, text
        assert "timed out" not in text
        (refused,) = [r for r in tk.hook_journal(runtime) if r["invocation_id"].startswith("gate@")]
        assert refused["status"] == 4
    finally:
        release.set()


# ---- work a hook starts ends with its caller ------------------------------------------------------------------

def _fan_out_child(pause, timeout_ms):
    return textwrap.dedent(f"""
        import threading, time
        import zelmarik_engine as zk

        started = []
        lock = threading.Lock()

        class Echo(zk.Provider):
            def get_name(self):
                return "echo"

            def complete(self, params):
                c = zk.ChatCompletion()
                c.message.role, c.message.content = "assistant", "ok"
                return c

        class Quiet(zk.GraphNode):
            def run(self, input):
                return zk.ChannelWrite("messages", [])

        zk.NodeFactory.register_type("quiet", lambda name, config, ctx: Quiet(name))
        # A step of two tasks, on the engine's worker threads: a model call
        # and a quiet sibling.
        fan = zk.GraphEngine.compile({{
            "schema_version": zk.TOPOLOGY_SCHEMA_VERSION, "name": "fan",
            "channels": {{"messages": {{"reducer": "append", "default": []}}}},
            "nodes": [{{"name": "ask", "type": "llm_call"}}, {{"name": "quiet", "type": "quiet"}}],
            "edges": [{{"from": "__start__", "to": "ask"}}, {{"from": "__start__", "to": "quiet"}},
                      {{"from": "ask", "to": "__end__"}}, {{"from": "quiet", "to": "__end__"}}],
        }}, zk.NodeContext(provider=Echo(), model="m"))
        fan.set_worker_count(16)  # more than the levels the bound allows
        ask = {{"messages": [{{"role": "user", "content": "hi"}}]}}

        def again(input, event_type, data):
            # The call's hook runs the fan-out engine again, whose call's hook
            # runs it again, ...: a chain one level deeper every {pause} s.
            with lock:
                started.append(time.monotonic())
            time.sleep({pause})
            fan.run(zk.RunConfig(input=ask))

        d = zk.HookDefinitionData(); d.definition_id = "again"; d.target_id = "t"
        d.phase = zk.HookPhase.BeforeProviderRequest
        runtime = zk.create_hook_runtime([zk.HookDefinition.create(d)], {{"t": again}}, timeout_ms={timeout_ms})
        fan.set_hook_runtime(runtime)
        try:
            fan.run(zk.RunConfig(input=ask))
            print("caller returned")
        except zk.HookBoundaryBlocked as e:
            print("caller failed", "nested" if "nested hook executions" in str(e) else "timed-out")
        failed = time.monotonic()
        # Callbacks stop starting: wait (bounded) for a quiet spell of 3 s.
        while time.monotonic() < failed + 60:
            with lock:
                last = max(started[-1], failed)
            if time.monotonic() - last >= 3:
                break
            time.sleep(0.1)
        with lock:
            print("before", sum(t <= failed for t in started))
            print("after", sum(t > failed for t in started))
            print("quiet", time.monotonic() - max(started[-1], failed) >= 3)
    """)


# (case, pause in each callback before it runs the engine, hook timeout in ms, how the caller fails)
FAN_OUTS = [
    # Quick levels: the nesting bound ends the chain, also across worker
    # threads; the timeout (an hour) never does, however slow the machine.
    ("bound", 0.05, 3_600_000, "nested"),
    # Slow levels: the caller gives up first, and the levels below end with it.
    ("caller gives up", 1.0, 1_500, "timed-out"),
]


@pytest.mark.asan
@pytest.mark.tsan
@pytest.mark.parametrize("case, pause, timeout_ms, failure", FAN_OUTS, ids=[f[0] for f in FAN_OUTS])
def test_a_hooks_own_fan_out_engine_ends_with_its_caller(run_py, case, pause, timeout_ms, failure):
    out = run_py(_fan_out_child(pause, timeout_ms), timeout=240)
    assert out.returncode == 0, out.stderr[-3000:]
    lines = dict((l.split()[0], l.split()[1:]) for l in out.stdout.splitlines() if l.strip())
    assert lines["caller"] == ["failed", failure], out.stdout
    assert 1 <= int(lines["before"][0]) <= 9, out.stdout  # at most kMaxNesting levels, and one more refused
    # Once the caller failed, at most the level already on its way starts.
    assert int(lines["after"][0]) <= 1 and lines["quiet"] == ["True"], out.stdout
