"""RunConfig, RunMetadata, RunResult, UsageAccumulator, RetryPolicy, CacheScope."""

import pickle

import pytest

import zelmarik_engine as zk


def test_run_config_defaults_and_copies():
    c = zk.RunConfig()
    assert (c.thread_id, c.input, c.max_steps, c.stream_mode, c.model_token_budget, c.resume_if_exists) == (
        "", {}, 50, zk.StreamMode.ALL, 0, False)
    assert c.usage is None and c.cancel_token is None
    c.input = {"a": [1]}
    c.input["a"].append(2)
    assert c.input == {"a": [1]}
    c.input = None
    assert c.input is None
    c.max_steps = -1
    assert c.max_steps == -1
    for bad in (2**31, 1.5):
        with pytest.raises(TypeError):
            c.max_steps = bad
    with pytest.raises(TypeError):
        c.stream_mode = 1
    with pytest.raises(TypeError):
        c.model_token_budget = -1


def test_shared_token_and_accumulator():
    token, usage = zk.CancelToken(), zk.UsageAccumulator()
    a, b = zk.RunConfig(), zk.RunConfig()
    a.cancel_token = b.cancel_token = token
    a.usage = b.usage = usage
    assert a.cancel_token is token and b.usage is usage
    token.cancel()
    assert b.cancel_token.is_cancelled()
    a.usage = None
    assert a.usage is None
    with pytest.raises(TypeError):
        a.usage = 3


def test_run_metadata():
    assert not zk.RunMetadata().has_deadline
    assert zk.RunMetadata(timeout_ms=0).has_deadline
    assert zk.RunMetadata(timeout_ms=True).has_deadline
    for bad, kind in ((-1, "int"), (1.5, "float")):
        with pytest.raises(RuntimeError, match=f"<class '{kind}'>"):
            zk.RunMetadata(timeout_ms=bad)
    md = zk.RunMetadata(trace_id="t", run_id="r", owner_scope="o")
    with pytest.raises(TypeError):
        md.set_timeout_ms(-1)
    assert not md.has_deadline
    md.set_timeout_ms(10)
    assert md.has_deadline
    md.clear_deadline()
    md.clear_deadline()
    assert not md.has_deadline
    assert (md.trace_id, md.run_id, md.owner_scope, md.budget_cancel_token) == ("t", "r", "o", None)
    zk.RunMetadata(timeout_ms=2**64 - 1)  # saturates instead of overflowing


def test_run_result_defaults_and_usage_view():
    r = zk.RunResult()
    assert (r.output, r.interrupted, r.interrupt_node, r.interrupt_value, r.checkpoint_id, r.execution_trace,
            r.max_steps_exhausted) == (None, False, "", None, "", [], False)
    u = r.usage
    assert (u.prompt_tokens, u.completion_tokens, u.total_tokens) == (0, 0, 0)
    u.total_tokens = 7
    del r
    assert u.total_tokens == 7
    with pytest.raises(AttributeError):
        zk.RunResult().interrupted = True


def test_usage_accumulator():
    acc = zk.UsageAccumulator()
    snap = acc.snapshot()
    assert (snap.prompt_tokens, snap.completion_tokens, snap.total_tokens) == (0, 0, 0)
    assert repr(acc) == "<UsageAccumulator total=0>"
    snap.total_tokens = 5
    assert acc.snapshot().total_tokens == 0


def test_retry_policy_and_cache_scope():
    p = zk.RetryPolicy()
    assert (p.max_retries, p.initial_delay_ms, p.backoff_multiplier, p.max_delay_ms, p.jitter_pct) == (
        0, 100, 2.0, 5000, 0.0)
    p.jitter_pct = 0.1
    assert p.jitter_pct == pytest.approx(0.10000000149011612)
    with pytest.raises(TypeError):
        p.max_retries = 2**31
    assert zk.CacheScope.Execution != 0 and int(zk.CacheScope.Reusable) == 1
    assert zk.CacheScope(1) == zk.CacheScope.Reusable and zk.CacheScope(7).name == "???"
    assert pickle.loads(pickle.dumps(zk.CacheScope.Reusable)) == zk.CacheScope.Reusable


def test_tool_decisions():
    allow = zk.ToolDecision.allow()
    assert allow.kind == zk.ToolDecision.Kind.Allow and allow.reason == ""
    assert zk.ToolDecision.deny("").kind == zk.ToolDecision.Kind.Deny
    interrupt = zk.ToolDecision.interrupt("ask", {"q": 1})
    assert (interrupt.kind, interrupt.reason) == (zk.ToolDecision.Kind.Interrupt, "ask")
    assert int(zk.ToolDecision.Kind.Interrupt) == 2 and not hasattr(zk.ToolDecision, "Allow")
    for cls in (zk.ToolDecision, zk.ToolGateContext):
        with pytest.raises(TypeError, match="No constructor defined!$"):
            cls()
    with pytest.raises(TypeError):
        zk.ToolDecision.deny(None)
