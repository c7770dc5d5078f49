"""LocalProgramHost: admission, runs, statuses, budgets, interrupts and
resume."""

import time

import pytest

import zelmarik_engine as zk
from host_program import Tokens, budget, host_and_version, snapshot

S = zk.ProgramTerminalStatus

# Runs on the scheduler threads, handles and teardown: the sanitizer job too.
pytestmark = pytest.mark.asan


@pytest.fixture(scope="module")
def hv():
    return host_and_version(threads=4)


def run(hv, input, **fields):  # noqa: A002
    host, version = hv
    return host.run(version, input, budget(**fields))


@pytest.mark.parametrize("kwargs, error, message", [
    ({"budget_ceiling": budget(max_dynamic_compiles=2**32)}, ValueError, "^max_dynamic_compiles exceeds uint32 range$"),
    ({"scheduler_threads": -1}, TypeError, None),
    ({"scheduler_threads": 2.0}, TypeError, None),
    ({"budget_ceiling": None}, TypeError, None),
])
def test_construction_refusals(kwargs, error, message):
    args = {"registry": snapshot(), "owner_scope": "o", "budget_ceiling": zk.ProgramRunBudget()}
    args.update(kwargs)
    with pytest.raises(error, match=message):
        zk.LocalProgramHost(**args)


@pytest.mark.parametrize("threads", [0, 1, 3])
def test_construction_accepts(threads):
    host = zk.LocalProgramHost(snapshot(), "", budget(max_dynamic_compiles=2**32 - 1), scheduler_threads=threads)
    assert host.owner_scope == ""
    assert "Owner-scoped in-memory Program compiler, Catalog, and durable runtime." in zk.LocalProgramHost.__doc__


def test_two_node_program_completes(hv):
    host, version = hv
    assert version.owner_scope == "tenant-a" == host.owner_scope
    r = host.run(version, {}, zk.ProgramRunBudget())
    assert r.status == S.Completed and r.failure is None
    assert r.output == {"trail": ["a", "b"]}
    assert r.usage.core_steps >= 2 and r.usage.program_operations == 1 and r.usage is not r.usage
    assert r.run_id.startswith("run_") and r.program_version_id == version.id
    assert r.execution_trace == ["op1 run"]
    again = zk.ProgramResult.parse(r.serialize_canonical().encode())
    assert again.id == r.id and again.serialize_canonical() == r.serialize_canonical()
    remaining = r.remaining_budget
    remaining.wall_time_ms = 5
    assert r.remaining_budget.wall_time_ms == 0


def test_positional_only_and_argument_types(hv):
    host, version = hv
    src = zk.ProgramSource.from_javascript("p", 'graph("g").node("a", "host_trail").edge(START, "a");')
    with pytest.raises(TypeError):
        host.compile(src)
    with pytest.raises(TypeError):
        host.compile(arg0=src, arg1=zk.ProgramRunBudget())
    bundle = host.compile(src, zk.ProgramRunBudget())
    assert host.admit(bundle).bundle_id == bundle.id
    with pytest.raises(RuntimeError, match="^Program compilation failed\nP112 "):
        host.compile_admit(zk.ProgramSource.from_javascript("p", 'graph("g").node("a", "nope").edge(START, "a");'),
                           zk.ProgramRunBudget())


def test_admission_refuses_a_bundle_of_another_registry(hv):
    host, _ = hv
    other = zk.ProgramCompiler(zk.ProgramRegistryBuilder().add_registered_node("host_trail", "9", "x").build())
    bundle = other.compile(zk.ProgramSource.from_javascript("p", 'graph("g").node("a", "host_trail").edge(START, "a");'))
    with pytest.raises(ValueError, match="another registry"):
        host.admit(bundle)


def test_version_of_another_host_is_refused(hv):
    host, version = hv
    other, _ = host_and_version(owner="tenant-b")
    with pytest.raises(ValueError, match="not admitted"):
        other.run(version, {}, zk.ProgramRunBudget())


@pytest.mark.parametrize("input, fields, status, code", [
    ({}, {"max_core_steps": 1}, S.BudgetExhausted, "budget_exhausted"),
    ({"mode": "ops", "n": 3}, {"max_program_operations": 2}, S.BudgetExhausted, "budget_exhausted"),
    ({"mode": "boom"}, {}, S.Failed, "node_failed"),
    ({"mode": "throw"}, {}, S.Failed, "program_error"),
    ({"mode": "child", "depth": 3}, {"max_child_depth": 2}, S.BudgetExhausted, "budget_exhausted"),
    ({"mode": "children", "n": 3}, {"max_total_children": 2}, S.BudgetExhausted, "budget_exhausted"),
    ({"mode": "loop"}, {"wall_time_ms": 200}, S.TimedOut, "timed_out"),
    ({"mode": "memory"}, {"wall_time_ms": 60_000}, S.Failed, "program_error"),
    ({"mode": "recursion"}, {"wall_time_ms": 60_000}, S.Failed, "program_error"),
], ids=["core-steps", "operations", "node", "entry-throws", "child-depth", "total-children", "endless-loop",
        "memory-bomb", "recursion"])
def test_terminal_statuses(hv, input, fields, status, code):
    start = time.monotonic()
    r = run(hv, input, **fields)
    assert r.status == status, r.failure
    assert list(r.failure) == ["code", "message", "operation_id", "core_node", "attempts", "witness"]
    assert r.failure["code"] == code
    assert time.monotonic() - start < 30  # each ends at its own limit, not at the wall time's minute


def test_failed_node_is_named(hv):
    r = run(hv, {"mode": "boom"})
    assert r.failure["core_node"] == "x" and r.failure["attempts"] == 1
    assert "boom from the node" in r.failure["message"] and r.failure["operation_id"] == "op1"


def test_budget_exhaustion_names_the_field(hv):
    r = run(hv, {}, max_core_steps=1)
    assert r.failure["witness"] == {"field": "max_core_steps", "limit": 1}


def test_slow_node_times_out_on_time(hv):
    start = time.monotonic()
    r = run(hv, {"mode": "sleep", "seconds": 8}, wall_time_ms=200)
    assert r.status == S.TimedOut and time.monotonic() - start < 6  # not the node's 8 s


def test_effectful_graph_cut_short_is_ambiguous(hv):
    r = run(hv, {"mode": "effect"}, wall_time_ms=200)
    assert r.status == S.AmbiguousEffect and r.failure["core_node"] == "effect"


def test_ceiling_bounds_the_invocation():
    host, version = host_and_version(max_core_steps=1)
    assert host.run(version, {}, budget(max_core_steps=100)).status == S.BudgetExhausted


@pytest.mark.parametrize("n, width, peak", [(3, 2, 2), (4, 0, 4), (2, 8, 2)])
def test_parallel_honours_max_concurrency(hv, n, width, peak):
    r = run(hv, {"mode": "parallel", "n": n}, max_concurrency=width)
    assert r.status == S.Completed and len(r.output) == n
    assert all(out == {"trail": ["a", "b"]} for out in r.output)
    assert r.usage.peak_concurrency == peak


def test_dynamic_compile_counts(hv):
    r = run(hv, {"mode": "compile"}, max_dynamic_compiles=1)
    assert r.status == S.Completed and r.output["ok"] and r.output["graphs"] == ["dyn"]


def test_ask_interrupts_and_resume_completes(hv):
    host, version = hv
    r = run(hv, {"mode": "ask"})
    assert r.status == S.Interrupted and r.failure["code"] == "interrupted"
    pending = r.failure["witness"]["pending_id"]
    assert r.failure["witness"]["payload"] == {"question": "go?"}
    for bad_run, bad_pending in [("run_" + "0" * 32, pending), (r.run_id, "pending_nope")]:
        with pytest.raises(ValueError):
            host.resume(bad_run, "yes", bad_pending)
    handle = host.resume(r.run_id, "yes", pending)
    assert handle.attempt == 2 and handle.run_id == r.run_id
    done = handle.wait()
    assert done.status == S.Completed and done.output == {"answer": "yes", "trail": ["a", "b"]}
    assert done.run_id == r.run_id
    with pytest.raises(ValueError, match="not waiting"):
        host.resume(r.run_id, "again")


def test_core_graph_interrupt_resumes_the_graph(hv):
    host, _ = hv
    r = run(hv, {"mode": "approve"})
    assert r.status == S.Interrupted and r.failure["core_node"] == "gate"
    done = host.resume(r.run_id, "granted").wait()
    assert done.status == S.Completed and done.output["approved"] == "granted"


def test_run_ids_of_another_host_read_as_unknown(hv):
    r = run(hv, {"mode": "ask"})
    other, _ = host_and_version(owner="tenant-b")
    with pytest.raises(ValueError, match="no run"):
        other.resume(r.run_id, "yes")


def test_handle_reads(hv):
    host, version = hv
    handle = host.start(version, {"mode": "sleep", "seconds": 0.3}, zk.ProgramRunBudget())
    assert handle.try_result() is None and handle.attempt == 1
    first, second = handle.wait(), handle.wait()
    assert first is not second and first.id == second.id and first.status == S.Completed
    assert handle.try_result().id == first.id and handle.cancel() is False
    with pytest.raises(TypeError):
        zk.ProgramHandle()


def test_result_without_failure_and_parse_refusals(hv):
    r = run(hv, {})
    assert r.failure is None and r.execution_trace is not r.execution_trace
    text = r.serialize_canonical()
    with pytest.raises(ValueError, match="id does not match"):
        zk.ProgramResult.parse(text.replace('"Completed"', '"Failed"'))
    with pytest.raises(TypeError):
        zk.ProgramResult.parse(arg0=text)


def test_resume_replays_the_runs_own_version():
    host, version = host_and_version()
    paused = host.run(version, {"mode": "ask"}, zk.ProgramRunBudget())
    # Another version of the program (changed source) is admitted meanwhile.
    changed = host.compile_admit(zk.ProgramSource.from_javascript(
        "host-program", 'graph("g").node("a", "host_trail").edge(START, "a");\n'
                        'entry((input, cmd) => "changed");'), zk.ProgramRunBudget())
    assert changed.id != version.id
    done = host.resume(paused.run_id, "yes").wait()
    assert done.program_version_id == version.id and done.output["answer"] == "yes"
    assert host.run(changed, {}, zk.ProgramRunBudget()).output == "changed"


LLM_SOURCE = """
graph("talk").channel("messages", { reducer: "append", default: [] })
  .node("one", "llm_call").node("two", "llm_call").node("three", "llm_call")
  .edge(START, "one").edge("one", "two").edge("two", "three");
entry((input, cmd) => cmd.run("talk", { messages: [{ role: "user", content: "hi" }] }).messages.length);
"""


@pytest.mark.parametrize("tokens, status", [(0, S.Completed), (100, S.Completed), (10, S.BudgetExhausted)])
def test_model_tokens_budget(tokens, status):
    snap = (zk.ProgramRegistryBuilder().add_registered_node("llm_call", "1", "d")
            .add_registered_reducer("append", "1", "d").build())
    ctx = zk.NodeContext()
    ctx.provider = Tokens()
    host = zk.LocalProgramHost(snap, "o", zk.ProgramRunBudget(), node_context=ctx)
    version = host.compile_admit(zk.ProgramSource.from_javascript("llm", LLM_SOURCE), zk.ProgramRunBudget())
    r = host.run(version, {}, budget(model_tokens=tokens))
    assert r.status == status, r.failure
    assert r.usage.model_tokens >= 14
    if status == S.Completed:
        assert r.usage.model_tokens == 21 and r.output == 4
    else:
        assert r.failure["witness"] == {"field": "model_tokens", "limit": 10}


@pytest.mark.parametrize("replace_with", [None, "other-context"], ids=["provider-cleared", "context-provider-replaced"])
def test_host_keeps_the_provider_it_was_given(replace_with):
    # The host runs with the provider the context had when the host was made;
    # changing the context afterwards does not take it away.
    import gc

    snap = (zk.ProgramRegistryBuilder().add_registered_node("llm_call", "1", "d")
            .add_registered_reducer("append", "1", "d").build())
    ctx = zk.NodeContext()
    ctx.provider = Tokens()
    host = zk.LocalProgramHost(snap, "o", zk.ProgramRunBudget(), node_context=ctx)
    ctx.provider = None if replace_with is None else Tokens()
    gc.collect()
    version = host.compile_admit(zk.ProgramSource.from_javascript("llm", LLM_SOURCE), zk.ProgramRunBudget())
    r = host.run(version, {}, zk.ProgramRunBudget())
    assert r.status == S.Completed, r.failure
    assert r.usage.model_tokens == 21
