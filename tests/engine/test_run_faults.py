"""Runs that must end and texts that must say what went wrong: a node that
runs its own engine from a busy worker pool, a node polling its token for the
run's deadline, retry numbers that are not finite, condition answers that are
not keys, and names with control bytes in error texts."""

import itertools
import json
import math
import subprocess
import textwrap
import time

import pytest

import zelmarik_engine as zk
from engine_helpers import compile_graph, graph, node_type, write

# ---- a node that runs a graph of its own engine ----------------------------------

NESTED = textwrap.dedent("""
    import json, sys, threading
    import zelmarik_engine as zk

    WORKERS, MODE, THREADS = {workers}, {mode!r}, {threads}
    state = {{}}

    class Split(zk.GraphNode):
        def run(self, input):
            depth = input.state.get("depth") or 0
            return [zk.Send("child", {{"depth": depth, "i": i}}) for i in range(WORKERS)]

    class Child(zk.GraphNode):
        def run(self, input):
            depth = input.state.get("depth")
            if depth == 0:
                cfg = zk.RunConfig(input={{"depth": 1}})
                if MODE == "run":
                    inner = state["engine"].run(cfg)
                elif MODE == "deadline":
                    inner = state["engine"].run(cfg, zk.RunMetadata(timeout_ms=60_000))
                else:
                    inner = state["engine"].run_stream(cfg, lambda ev: None)
                return zk.ChannelWrite("done", [len(inner.output["done"])])
            return zk.ChannelWrite("done", [depth])

    zk.NodeFactory.register_type("split", lambda n, c, x: Split(n))
    zk.NodeFactory.register_type("child", lambda n, c, x: Child(n))
    engine = zk.GraphEngine.compile({{
        "schema_version": 1, "name": "nested",
        "channels": {{"done": {{"reducer": "append", "default": []}}, "depth": {{}}}},
        "nodes": [{{"name": "split", "type": "split", "targets": ["child"]}},
                  {{"name": "child", "type": "child"}}],
        "edges": [{{"from": "__start__", "to": "split"}}]}}, zk.NodeContext())
    engine.set_worker_count(WORKERS)
    state["engine"] = engine
    results = []
    runners = [threading.Thread(target=lambda: results.append(engine.run(zk.RunConfig()).output["done"]))
               for _ in range(THREADS)]
    for t in runners:
        t.start()
    for t in runners:
        t.join()
    print(json.dumps(results))
""")


@pytest.mark.asan
@pytest.mark.parametrize("workers, mode, threads", [
    (2, "run", 1), (4, "run", 1), (2, "run_stream", 1), (2, "deadline", 1), (2, "run", 4)])
def test_node_running_its_own_engine_from_a_busy_pool_finishes(run_py, workers, mode, threads):
    # Every pool thread holds a node that runs the same engine, whose step
    # fans out again: that inner fan-out must not wait for the pool (also
    # with several Python threads running the engine at once).
    try:
        out = run_py(NESTED.format(workers=workers, mode=mode, threads=threads), timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the nested run hung")
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == [[workers] * workers] * threads


WAITING = textwrap.dedent("""
    import json, threading
    import zelmarik_engine as zk

    STOP = {stop!r}
    state, errors = {{}}, []
    meet = threading.Barrier(2, timeout=30)

    class Split(zk.GraphNode):
        def run(self, input):
            return [zk.Send("child", {{"depth": input.state.get("depth") or 0, "i": i}}) for i in range(2)]

    class Child(zk.GraphNode):
        def run(self, input):
            if input.state.get("depth"):
                return zk.ChannelWrite("done", [1])
            # Run the engine again from another thread and wait for it: its
            # tasks queue behind the two pool threads that wait here.
            def inner():
                cfg, md = zk.RunConfig(input={{"depth": 1}}), zk.RunMetadata()
                if STOP == "deadline":
                    md = zk.RunMetadata(timeout_ms=300)
                else:
                    cfg.cancel_token = zk.CancelToken()
                    threading.Timer(0.3, cfg.cancel_token.cancel).start()
                try:
                    state["engine"].run(cfg, md)
                except RuntimeError as e:
                    errors.append(str(e))
            t = threading.Thread(target=inner)
            t.start()
            t.join()
            meet.wait()  # no pool thread comes free before both inner runs ended
            return zk.ChannelWrite("done", [0])

    zk.NodeFactory.register_type("split", lambda n, c, x: Split(n))
    zk.NodeFactory.register_type("child", lambda n, c, x: Child(n))
    engine = zk.GraphEngine.compile({{
        "schema_version": 1, "name": "waiting",
        "channels": {{"done": {{"reducer": "append", "default": []}}, "depth": {{}}}},
        "nodes": [{{"name": "split", "type": "split", "targets": ["child"]}},
                  {{"name": "child", "type": "child"}}],
        "edges": [{{"from": "__start__", "to": "split"}}]}}, zk.NodeContext())
    engine.set_worker_count(2)
    state["engine"] = engine
    out = engine.run(zk.RunConfig()).output["done"]
    print(json.dumps([out, sorted(errors)]))
""")


@pytest.mark.asan
@pytest.mark.parametrize("stop, text", [("deadline", "zelmarik: run deadline exceeded"),
                                        ("cancel", "zelmarik: run cancelled")])
def test_run_waiting_for_a_busy_pool_ends_at_its_deadline_or_cancel(run_py, stop, text):
    try:
        out = run_py(WAITING.format(stop=stop), timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the run waiting for the pool hung")
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == [[0, 0], [text, text]]


# ---- the deadline seen by a node polling its token -------------------------------


def _poller(seen, polling):
    def poll(node, input):
        if not polling:
            return None
        token = input.ctx.cancel_token
        end = time.monotonic() + 3
        while time.monotonic() < end:
            if token is not None and token.is_cancelled():
                seen.append(True)
                return write("out", "stopped")
            time.sleep(0.005)
        seen.append(False)
        return write("out", "ran out")
    return poll


@pytest.mark.asan
@pytest.mark.parametrize("how", ["run", "run with a token", "run with a budget token", "resume_from",
                                 "pool fan-out"])
def test_polling_node_sees_the_run_deadline(how):
    seen, polling = [], [True]
    poll = node_type(_poller(seen, polling))
    if how == "pool fan-out":
        defn = graph({"a": poll, "b": poll}, [("__start__", "a"), ("__start__", "b")])
    else:
        defn = graph({"a": poll}, [("__start__", "a")])
    store = zk.InMemoryCheckpointStore() if how == "resume_from" else None
    engine = zk.GraphEngine.compile(defn, zk.NodeContext(), store)
    if how == "pool fan-out":
        engine.set_worker_count(2)
    cfg = zk.RunConfig()
    md = zk.RunMetadata(timeout_ms=200)
    if how == "run with a token":
        cfg.cancel_token = zk.CancelToken()
    if how == "run with a budget token":
        md.budget_cancel_token = zk.CancelToken()
    if how == "resume_from":
        polling.clear()
        engine.run(zk.RunConfig("t1"))
        polling.append(True)
        first = engine.get_state_history("t1", 100)[-1].id
    with pytest.raises(RuntimeError, match="zelmarik: run deadline exceeded"):
        if how == "resume_from":
            engine.resume_from(zk.RunConfig("t1"), first, None, md)
        else:
            engine.run(cfg, md)
    assert seen and all(seen), "the node never saw the deadline on its token"


FORKED = textwrap.dedent("""
    import os, time
    import zelmarik_engine as zk

    seen = []

    class Poll(zk.GraphNode):
        def run(self, input):
            end = time.monotonic() + 3
            while time.monotonic() < end:
                if input.ctx.cancel_token.is_cancelled():
                    seen.append(True)
                    return None
                time.sleep(0.005)
            seen.append(False)
            return None

    zk.NodeFactory.register_type("poll", lambda n, c, x: Poll(n))
    engine = zk.GraphEngine.compile({"schema_version": 1, "nodes": [{"name": "p", "type": "poll"}],
                                     "edges": [{"from": "__start__", "to": "p"}]}, zk.NodeContext())

    def deadline_seen():
        try:
            engine.run(zk.RunConfig(), zk.RunMetadata(timeout_ms=200))
        except RuntimeError as e:
            return str(e) == "zelmarik: run deadline exceeded" and seen[-1]
        return False

    assert deadline_seen()  # the parent's deadline thread now exists
    pid = os.fork()
    if pid == 0:
        os._exit(0 if deadline_seen() else 3)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status), deadline_seen())
""")


@pytest.mark.asan
def test_deadline_reaches_a_polling_node_in_a_forked_child(run_py):
    try:
        out = run_py(FORKED, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the forked run hung")
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0", "True"]


def test_token_seen_by_a_node_without_a_deadline_is_the_callers():
    tokens = []
    t = node_type(lambda n, i: tokens.append(i.ctx.cancel_token))
    engine = compile_graph(graph({"a": t}, [("__start__", "a")]))
    engine.run(zk.RunConfig())
    mine = zk.CancelToken()
    cfg = zk.RunConfig()
    cfg.cancel_token = mine
    engine.run(cfg)
    engine.run(cfg, zk.RunMetadata(timeout_ms=60_000))
    # Without one of the caller's, the run's own (a cancel, Ctrl-C reach it).
    assert isinstance(tokens[0], zk.CancelToken) and tokens[1] is mine
    # With a deadline the node gets the run's own token, which the caller's
    # cancel reaches too.
    assert tokens[2] is not None and tokens[2] is not mine and not tokens[2].is_cancelled()


def test_callers_cancel_reaches_the_token_a_node_polls_under_a_deadline():
    mine = zk.CancelToken()
    seen = []

    def poll(node, input):
        mine.cancel()
        seen.append(input.ctx.cancel_token.is_cancelled())
        return None

    engine = compile_graph(graph({"a": node_type(poll)}, [("__start__", "a")]))
    cfg = zk.RunConfig()
    cfg.cancel_token = mine
    with pytest.raises(RuntimeError, match="zelmarik: run cancelled"):
        engine.run(cfg, zk.RunMetadata(timeout_ms=60_000))
    assert seen == [True]


# ---- retry numbers that are not finite ----------------------------------------------------

T = node_type(lambda n, i: None)


@pytest.mark.parametrize("field, value, shown", [
    ("backoff_multiplier", math.nan, "nan"),
    ("backoff_multiplier", math.inf, "inf"),
    ("jitter_pct", -math.inf, "-inf"),
    ("jitter_pct", math.nan, "nan"),
    ("backoff_multiplier", 1e300, "1e+300"),  # beyond the 32-bit float range
])
@pytest.mark.parametrize("where", ["node", "graph"])
def test_non_finite_retry_numbers_are_refused_at_compile(field, value, shown, where):
    defn = graph({"a": T}, [("__start__", "a")])
    if where == "node":
        defn["nodes"][0]["retry_policy"] = {"max_retries": 2, field: value}
        path = f"$.nodes[0].retry_policy.{field}"
    else:
        defn["retry_policy"] = {"max_retries": 2, field: value}
        path = f"$.retry_policy.{field}"
    with pytest.raises(RuntimeError) as caught:
        compile_graph(defn)
    assert str(caught.value) == f"zelmarik: graph definition: {path} must be a finite number, got {shown}"


@pytest.mark.parametrize("field", ["backoff_multiplier", "jitter_pct"])
@pytest.mark.parametrize("value", [math.nan, math.inf])
def test_non_finite_runtime_retry_policies_are_refused(field, value):
    engine = compile_graph(graph({"a": T}, [("__start__", "a")]))
    policy = zk.RetryPolicy()
    setattr(policy, field, value)  # the record itself stores anything
    with pytest.raises(ValueError, match=f"RetryPolicy.{field} must be a finite number"):
        engine.set_retry_policy(policy)
    with pytest.raises(ValueError, match=f"RetryPolicy.{field} must be a finite number"):
        engine.set_node_retry_policy("a", policy)
    assert engine.run(zk.RunConfig()).execution_trace == ["a"]


# ---- texts ------------------------------------------------------------------------------


_names = itertools.count()


def _condition(answer):
    name = f"fault_cond_{next(_names)}"
    zk.ConditionRegistry.register_condition(name, lambda state: answer)
    return name


@pytest.mark.parametrize("routes, expected", [
    (None, "zelmarik: the conditional edge from 'a' leads to 'n1\\x00x', but the graph has no node of that name"),
    ({"n1": "a"}, "zelmarik: condition '{c}' on the edge from 'a' returned 'n1\\x00x', which is not one of its "
                  "routes ('n1')"),
])
def test_route_keys_with_a_nul_byte_are_escaped_not_cut(routes, expected):
    cond = _condition("n1\x00x")
    edge = {"from": "a", "condition": cond}
    if routes is not None:
        edge["routes"] = routes
    engine = compile_graph(graph({"a": T}, [("__start__", "a"), edge]))
    with pytest.raises(RuntimeError) as caught:
        engine.run(zk.RunConfig())
    assert str(caught.value) == expected.format(c=cond)


@pytest.mark.parametrize("routes, tail", [
    (None, "the next node"),
    ({"x": "__end__", "y\x01": "__end__"}, "one of its routes ('x', 'y\\x01')"),
])
@pytest.mark.parametrize("answer, kind", [(7, "int"), (None, "NoneType"), ([], "list"), (1.5, "float")])
def test_condition_answers_that_are_not_keys_name_the_condition_and_edge(routes, tail, answer, kind):
    cond = _condition(answer)
    edge = {"from": "a", "condition": cond}
    if routes is not None:
        edge["routes"] = routes
    engine = compile_graph(graph({"a": T}, [("__start__", "a"), edge]))
    with pytest.raises(RuntimeError) as caught:
        engine.run(zk.RunConfig())
    assert str(caught.value).startswith(f"Unable to cast Python instance of type <class '{kind}'>")
    assert caught.value.__notes__ == [f"zelmarik: condition '{cond}' on the edge from 'a' ($.edges[1]) returned "
                                      f"{kind}; a condition must return a str naming {tail}"]


def test_condition_that_raises_keeps_its_own_exception():
    def boom(state):
        raise KeyError("mine")

    name = _condition(None)
    zk.ConditionRegistry.register_condition(name, boom)
    engine = compile_graph(graph({"a": T}, [("__start__", "a"), {"from": "a", "condition": name}]))
    with pytest.raises(KeyError, match="mine"):
        engine.run(zk.RunConfig())


def test_send_target_and_compile_findings_with_control_bytes_are_escaped():
    sender = node_type(lambda n, i: zk.Send("no\x00where", {}))
    engine = compile_graph(graph({"a": sender}, [("__start__", "a")]))
    with pytest.raises(RuntimeError) as caught:
        engine.run(zk.RunConfig())
    assert str(caught.value) == ("zelmarik: node 'a' returned a Send to 'no\\x00where', but the graph has no "
                                 "node of that name")
    with pytest.raises(RuntimeError) as caught:
        compile_graph(graph({"a": T}, [("__start__", "a"), ("a", "gh\x00ost")]))
    assert "edge endpoint 'gh\\x00ost' names no node of the graph" in str(caught.value)
