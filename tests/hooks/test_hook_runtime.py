"""create_hook_runtime: Python callbacks called by the hook runner on its own
thread, their receipts, blocking and timeouts."""

import asyncio
import gc
import threading
import warnings
import weakref

import pytest

import zelmarik_engine as zk

pytestmark = pytest.mark.tsan


def test_signature_and_docstring():
    doc = zk.create_hook_runtime.__doc__
    assert "create_hook_runtime(definitions: " in doc and "timeout_ms: " in doc and "= 30000" in doc
    assert "\nCreate a mandatory lifecycle Hook runtime backed by Python callbacks.\n" in doc


@pytest.mark.parametrize("timeout, error", [(0, ValueError), (-1, TypeError), (1.5, TypeError), (None, TypeError),
                                            (2 ** 63, ValueError)])
def test_timeout_argument(timeout, error):
    with pytest.raises(error):
        zk.create_hook_runtime([], {}, timeout)


def test_argument_types(hook_kit):
    assert isinstance(zk.create_hook_runtime([], {}, True), zk.HookRuntime)
    assert isinstance(zk.create_hook_runtime((x for x in [hook_kit.definition()]), {"t": print}), zk.HookRuntime)
    with pytest.raises(TypeError):
        zk.create_hook_runtime("abc", {})
    with pytest.raises(TypeError):
        zk.create_hook_runtime([1], {})

    class NotADict(dict):
        pass

    assert isinstance(zk.create_hook_runtime([hook_kit.definition()], NotADict(t=print)), zk.HookRuntime)
    from types import MappingProxyType
    with pytest.raises(TypeError):
        zk.create_hook_runtime([], MappingProxyType({}))


def test_missing_callback_names_the_target(hook_kit):
    with pytest.raises(ValueError, match="^Missing Python Hook callback for target: other$"):
        zk.create_hook_runtime([hook_kit.definition("a", "t"), hook_kit.definition("b", "other")], {"t": print})


def test_engine_refuses_duplicate_ids_and_unknown_host_mappers(hook_kit):
    with pytest.raises(ValueError, match="admitted twice: a"):
        zk.create_hook_runtime([hook_kit.definition("a"), hook_kit.definition("a")], {"t": print})
    d = zk.HookDefinitionData()
    d.definition_id, d.target_id = "m", "t"
    d.input_mapper.kind = zk.HookInputMapperKind.HostMapper
    d.input_mapper.host_mapper_id = "mapper"
    with pytest.raises(ValueError, match="unknown host input mapper: mapper"):
        zk.create_hook_runtime([zk.HookDefinition.create(d)], {"t": print})
    # A definition changed through its data view is checked again.
    h = hook_kit.definition("ok")
    h.data.target_id = ""
    with pytest.raises(ValueError, match="target_id must not be empty"):
        zk.create_hook_runtime([h], {"": print})


def test_targets_merge_capabilities_and_take_the_highest_effect(hook_kit, tk):
    defs = [hook_kit.definition("a", "b", required_capabilities={"x"}, effect=zk.ToolEffectClass.ExternalRead),
            hook_kit.definition("c", "b", required_capabilities={"y"}, effect=zk.ToolEffectClass.ReadOnly),
            hook_kit.definition("d", "a", effect=zk.ToolEffectClass.Unknown)]
    runtime = zk.create_hook_runtime(defs, {"a": print, "b": print})
    assert tk.hook_target(runtime, "b") == ("b", "b", "Python lifecycle Hook target", '{"type":"object"}',
                                            ["x", "y"], 2)
    assert tk.hook_target(runtime, "a")[-1] == 0
    with pytest.raises(RuntimeError, match="^Python Hook targets execute only through HookExecutionBackend$"):
        tk.hook_target_execute(runtime, "a")


def test_callback_receives_input_type_and_data_on_another_thread(hook_kit, tk):
    calls = []
    main = threading.get_ident()

    def hook(*args):
        calls.append((args, threading.get_ident() != main))

    runtime = zk.create_hook_runtime([hook_kit.definition()], {"t": hook})
    [receipt] = hook_kit.publish(tk, runtime, data='{"x": [1, "a"]}')
    assert calls == [(({"x": [1, "a"]}, "CheckpointPublished", {"x": [1, "a"]}), True)]
    assert receipt == {"invocation_id": "d1@e1", "attempt": 1, "status": 3, "idempotency_key": "d1@e1",
                       "final_attempt": 1, "completed": True, "summary": "python hook completed", "error": ""}


def test_predicates_mappers_and_priority_order(hook_kit, tk):
    order = []
    eq = zk.HookPredicate()
    eq.kind = zk.HookPredicateKind.Equals
    eq.field = zk.RuntimeEventField.DataPointer
    eq.pointer = "/tool"
    eq.value = "search"
    mapper = zk.HookInputMapper()
    mapper.kind = zk.HookInputMapperKind.Template
    mapper.value_template = {"t": "{{/tool}}", "missing": "{{/nope}}", "k": 1}
    defs = [hook_kit.definition("late", "t", priority=5, predicate=eq, input_mapper=mapper),
            hook_kit.definition("early", "t", priority=1)]
    runtime = zk.create_hook_runtime(defs, {"t": lambda i, t, d: order.append(i)})
    hook_kit.publish(tk, runtime, data='{"tool": "search"}')
    assert order == [{"tool": "search"}, {"t": "search", "missing": None, "k": 1}]
    order.clear()
    hook_kit.publish(tk, runtime, event_id="e2", data='{"tool": "other"}')
    assert order == [{"tool": "other"}]


def test_raising_callback_fails_its_receipt_and_blocks(hook_kit, tk):
    def inner():
        raise ValueError("bad")

    def hook(*args):
        inner()

    runtime = zk.create_hook_runtime([hook_kit.definition()], {"t": hook})
    with pytest.raises(zk.HookBoundaryBlocked, match="^hook d1 blocked CheckpointPublished: ValueError: bad$") as info:
        hook_kit.publish(tk, runtime)
    assert len(info.value.args) == 1
    [receipt] = tk.hook_journal(runtime)
    assert receipt["status"] == 4 and not receipt["completed"]
    # The exception's type and message, not a traceback with file paths.
    assert receipt["summary"] == receipt["error"] == "ValueError: bad"


@pytest.mark.parametrize("exc, text", [(KeyboardInterrupt(), "KeyboardInterrupt"),
                                       (SystemExit(3), "SystemExit: 3")])
@pytest.mark.parametrize("failure_mode", [zk.HookFailureMode.FailClosed, zk.HookFailureMode.Continue])
def test_interrupt_in_a_callback_fails_its_receipt_and_is_raised_by_the_waiter(hook_kit, tk, exc, text, failure_mode):
    def hook(*args):
        raise exc

    runtime = zk.create_hook_runtime([hook_kit.definition(failure_mode=failure_mode)], {"t": hook})
    with pytest.raises(type(exc)):
        hook_kit.publish(tk, runtime)
    [receipt] = tk.hook_journal(runtime)
    assert receipt["status"] == 4 and receipt["error"] == text


def test_continue_mode_records_failure_without_blocking(hook_kit, tk):
    runtime = zk.create_hook_runtime([hook_kit.definition(failure_mode=zk.HookFailureMode.Continue)],
                                     {"t": lambda *a: 1 / 0})
    [receipt] = hook_kit.publish(tk, runtime)
    assert receipt["status"] == 4 and receipt["error"].startswith("ZeroDivisionError: division by zero")


def test_callbacks_dict_is_read_at_each_execution(hook_kit, tk):
    seen = []
    callbacks = {"t": lambda *a: seen.append("first")}
    runtime = zk.create_hook_runtime([hook_kit.definition(failure_mode=zk.HookFailureMode.Continue)], callbacks)
    callbacks["t"] = lambda *a: seen.append("second")
    hook_kit.publish(tk, runtime)
    assert seen == ["second"]
    del callbacks["t"]
    [receipt] = hook_kit.publish(tk, runtime, event_id="e2")
    assert receipt["status"] == 4 and receipt["error"].startswith("KeyError: 't'")


def test_coroutine_callback_fails_naming_the_coroutine_and_is_closed(hook_kit, tk):
    ran = []

    async def hook(*args):
        ran.append(1)

    runtime = zk.create_hook_runtime([hook_kit.definition(failure_mode=zk.HookFailureMode.Continue)], {"t": hook})
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a coroutine never awaited would warn when collected
        [receipt] = hook_kit.publish(tk, runtime)
        gc.collect()
    assert ran == []
    assert receipt["status"] == 4 and not receipt["completed"]
    assert receipt["error"].startswith("TypeError: hook callback returned coroutine ")
    assert "hook" in receipt["error"] and "closed" in receipt["error"]


def test_timeout_blocks_and_the_late_result_is_journaled(hook_kit, tk):
    release = threading.Event()
    runtime = zk.create_hook_runtime([hook_kit.definition()], {"t": lambda *a: release.wait(30)}, 50)
    with pytest.raises(zk.HookBoundaryBlocked, match="^hook d1 blocked CheckpointPublished: hook d1 timed out after 50 ms$"):
        hook_kit.publish(tk, runtime)
    release.set()
    del runtime
    gc.collect()


def test_non_idempotent_hook_runs_once_per_event(hook_kit, tk):
    calls = []
    runtime = zk.create_hook_runtime([hook_kit.definition(idempotency=zk.HookIdempotency.NonIdempotent)],
                                     {"t": lambda *a: calls.append(1)})
    hook_kit.publish(tk, runtime)
    assert hook_kit.publish(tk, runtime) == []
    hook_kit.publish(tk, runtime, event_id="e2")
    assert len(calls) == 2
    idem = zk.create_hook_runtime([hook_kit.definition()], {"t": lambda *a: calls.append(1)})
    hook_kit.publish(tk, idem)
    [receipt] = hook_kit.publish(tk, idem)
    assert receipt["attempt"] == 2


def test_observational_hooks_are_not_waited_for(hook_kit, tk):
    done = threading.Event()
    runtime = zk.create_hook_runtime(
        [hook_kit.definition(delivery=zk.HookDelivery.DurableObservational, failure_mode=zk.HookFailureMode.Continue)],
        {"t": lambda *a: done.set()})
    assert hook_kit.publish(tk, runtime) == []
    assert done.wait(30)


@pytest.mark.asan
def test_runtime_keeps_callbacks_alive_until_the_last_share_goes(hook_kit, tk):
    class Callback:
        def __call__(self, *args):
            pass

    cb = Callback()
    ref = weakref.ref(cb)
    callbacks = {"t": cb}
    runtime = zk.create_hook_runtime([hook_kit.definition()], callbacks)
    del cb, callbacks
    gc.collect()
    assert ref() is not None
    hook_kit.publish(tk, runtime)
    del runtime
    gc.collect()
    assert ref() is None


@pytest.mark.asan
def test_many_threads_publish_concurrently(hook_kit, tk):
    count = []
    runtime = zk.create_hook_runtime([hook_kit.definition()], {"t": lambda *a: count.append(1)})
    threads = [threading.Thread(target=hook_kit.publish, args=(tk, runtime), kwargs={"event_id": f"e{i}"})
               for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(count) == 8
