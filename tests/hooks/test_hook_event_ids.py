"""Hook event ids tell every event of a run from every other: the tasks of one
step (a fan-out of Sends), a nested graph's node named like its parent's, and
tool calls whose ids repeat. A true repeat (the same task of a resumed run
given its run id back) keeps its id."""

import sys
import threading
from collections import Counter
from pathlib import Path

import pytest

import zelmarik_engine as zk

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "engine"))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
from engine_helpers import graph, node_type  # noqa: E402
from tool_helpers import RecordingTool, agent_graph, call  # noqa: E402

WAIT = 60  # seconds a scenario may take before it counts as a hang

BEFORE = zk.HookPhase.BeforeProviderRequest
BEFORE_TOOL = zk.HookPhase.BeforeToolExecution


def definition(definition_id, phase, idempotency=zk.HookIdempotency.NonIdempotent):
    d = zk.HookDefinitionData()
    d.definition_id = definition_id
    d.target_id = "t"
    d.phase = phase
    d.idempotency = idempotency
    return zk.HookDefinition.create(d)


def bounded(body):
    """Runs body() on a thread of its own; fails the test when it hangs."""
    out, errors = [], []

    def target():
        try:
            out.append(body())
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            errors.append(e)

    t = threading.Thread(target=target, daemon=True)
    t.start()
    t.join(WAIT)
    assert not t.is_alive(), "the scenario hung"
    if errors:
        raise errors[0]
    return out[0]


class Scripted(zk.Provider):
    """Answers every request from a list of turns keyed by the last user text
    (a str answer or a list of ToolCalls; afterwards "done"), thread-safely."""

    def __init__(self, turns=None):
        super().__init__()
        self.lock = threading.Lock()
        self.turns = {k: list(v) for k, v in (turns or {}).items()}
        self.calls = 0

    def complete(self, params):
        users = [m.content for m in params.messages if m.role == "user"]
        with self.lock:
            self.calls += 1
            script = self.turns.get(users[-1] if users else "", [])
            turn = script.pop(0) if script else "done"
        c = zk.ChatCompletion()
        c.message.role = "assistant"
        if isinstance(turn, str):
            c.message.content = turn
        else:
            c.message.tool_calls = list(turn)
        return c

    def get_name(self):
        return "scripted"


MESSAGES = {"messages": {"reducer": "append", "default": []}}


def user(text):
    return [{"role": "user", "content": text}]


def fan_out_to(target, count):
    """A graph whose first node sends `count` conversations to `target`."""
    def fan(node, input):  # noqa: A002
        return [zk.Send(target, {"messages": user(f"q{i}")}) for i in range(count)]

    return fan


def sends_to_llm(ctx):
    d = graph({"fan": node_type(fan_out_to("llm", 3))}, [("__start__", "fan")], MESSAGES)
    d["nodes"][0]["targets"] = ["llm"]
    d["nodes"].append({"name": "llm", "type": "llm_call"})
    return d


def subgraph_named_like_its_parent(ctx):
    inner = {"schema_version": 1, "name": "inner", "channels": MESSAGES,
             "nodes": [{"name": "llm", "type": "llm_call"}], "edges": [{"from": "__start__", "to": "llm"}]}
    # "llm" and "sub" run in step 0; "sub"'s own "llm" runs in the nested step 0.
    return {"schema_version": 1, "channels": MESSAGES,
            "nodes": [{"name": "llm", "type": "llm_call"},
                      {"name": "sub", "type": "subgraph", "config": {"graph": inner}}],
            "edges": [{"from": "__start__", "to": "llm"}, {"from": "__start__", "to": "sub"}]}


def sends_to_an_agent_subgraph(ctx):
    # Each agent's model asks for a tool call with the same id.
    ctx.provider = Scripted({f"q{i}": [[call("echo", id="same")], "fin"] for i in range(2)})
    d = graph({"fan": node_type(fan_out_to("agent", 2))}, [("__start__", "fan")], MESSAGES)
    d["nodes"][0]["targets"] = ["agent"]
    d["nodes"].append({"name": "agent", "type": "subgraph", "config": {"graph": agent_graph("inner")}})
    return d


def one_message_repeating_a_call_id(ctx):
    ctx.provider = Scripted({"go": [[call("echo", id="dup"), call("echo", id="dup")], "fin"]})
    return agent_graph()


# (graph builder, routed through a controller without hooks, phase, executions of the NonIdempotent hook)
DISTINCT = [
    pytest.param(sends_to_llm, False, BEFORE, 3, id="three-sends-to-llm_call"),
    pytest.param(sends_to_llm, True, BEFORE, 3, id="three-sends-to-llm_call-routed"),
    pytest.param(subgraph_named_like_its_parent, False, BEFORE, 2, id="subgraph-node-named-like-the-parent-node"),
    pytest.param(sends_to_an_agent_subgraph, False, BEFORE, 4, id="sends-to-an-agent-subgraph-models"),
    pytest.param(sends_to_an_agent_subgraph, False, BEFORE_TOOL, 2, id="sends-to-an-agent-subgraph-tools"),
    pytest.param(one_message_repeating_a_call_id, False, BEFORE_TOOL, 2, id="two-calls-of-one-id-in-one-message"),
]


def controller_for(provider):
    """A runtime interposition controller with no hooks of its own: the run's
    hooks fire for the calls routed through it."""
    e = zk.ContextEpochData()
    e.run_id, e.sequence, e.feed_id = "run", 1, "feed"
    c = zk.RuntimeInterpositionController(
        provider=provider, context_store=zk.InMemoryContextStore(),
        dispatch_store=zk.InMemoryProviderDispatchReceiptStore(), provider_binding_identity="binding")
    c.activate("owner", zk.ContextEpoch.create(e))
    return c


def engine_for(build, runtime, workers=4, routed=False):
    ctx = zk.NodeContext(provider=Scripted(), model="m")
    ctx._pytools = [RecordingTool("echo")]
    definition_ = build(ctx)
    engine = zk.GraphEngine.compile(definition_, ctx)
    engine.set_worker_count(workers)
    engine.set_hook_runtime(runtime)
    if routed:
        engine.set_runtime_interposition(controller_for(ctx.provider))
    return engine


def journal_of(tk, runtime, prefix="once@"):
    return [r for r in tk.hook_journal(runtime) if r["invocation_id"].startswith(prefix)]


@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("build, routed, phase, expected", DISTINCT)
def test_every_distinct_event_gets_its_own_invocation(tk, build, routed, phase, expected, workers):
    calls = Counter()
    lock = threading.Lock()

    def hook(input, type_, data):  # noqa: A002
        with lock:
            calls[type_] += 1

    runtime = zk.create_hook_runtime([definition("once", phase)], {"t": hook})
    engine = engine_for(build, runtime, workers, routed)
    bounded(lambda: engine.run(zk.RunConfig(input={"messages": user("go")}), zk.RunMetadata(run_id="r1")))
    assert calls[phase.name] == expected
    receipts = journal_of(tk, runtime)
    assert len(receipts) == expected
    assert len({r["invocation_id"] for r in receipts}) == expected
    assert all(r["status"] == 3 and r["attempt"] == 1 for r in receipts)
    assert all(r["invocation_id"].startswith(f"once@r1:{phase.name}:") for r in receipts)


def test_event_ids_show_scope_step_task_and_call(tk):
    runtime = zk.create_hook_runtime([definition("once", BEFORE), definition("tool", BEFORE_TOOL)],
                                     {"t": lambda *a: None})
    engine = engine_for(sends_to_an_agent_subgraph, runtime)
    bounded(lambda: engine.run(zk.RunConfig(input={"messages": user("go")}), zk.RunMetadata(run_id="a:b/c%")))
    ids = sorted(r["invocation_id"] for r in tk.hook_journal(runtime))
    run = "a%3Ab%2Fc%25"
    assert ids == sorted(
        [f"once@{run}:BeforeProviderRequest:1/agent#send{i}/{s}/llm" for i in range(2) for s in (0, 2)]
        + [f"tool@{run}:BeforeToolExecution:1/agent#send{i}/1/tools:0.same" for i in range(2)])


# ---- a resumed run given its run id back -------------------------------------------------------------------------


def interrupting_subgraph(asked):
    """sub (subgraph: llm -> ask); ask interrupts the first time it runs. A
    resume whose subgraph input was edited while paused runs the whole
    subgraph task again."""
    def ask(node, input):  # noqa: A002
        asked.append(1)
        if len(asked) == 1:
            raise zk.NodeInterrupt("approve?")
        return zk.NodeResult([])

    inner = graph({"ask": node_type(ask)}, [("__start__", "llm"), ("llm", "ask")], MESSAGES, name="inner")
    inner["nodes"].insert(0, {"name": "llm", "type": "llm_call"})
    return {"schema_version": 1, "channels": MESSAGES,
            "nodes": [{"name": "sub", "type": "subgraph", "config": {"graph": inner}}],
            "edges": [{"from": "__start__", "to": "sub"}]}


@pytest.mark.parametrize("resume_run_id, once_calls, each_attempts, each_ids", [
    ("r1", 1, [1, 2], 1),     # the same run: the re-published event is recognised
    ("r2", 2, [1, 1], 2),     # another run id: a new event
    (None, 2, [1, 1], 2),     # no run id: the resumed run gets one of its own
])
def test_a_resumed_run_recognises_its_repeated_events(tk, resume_run_id, once_calls, each_attempts, each_ids):
    calls = Counter()
    runtime = zk.create_hook_runtime(
        [definition("once", BEFORE), definition("each", BEFORE, zk.HookIdempotency.Idempotent)],
        {"t": lambda i, t, d: calls.update([t])})
    asked = []
    ctx = zk.NodeContext(provider=Scripted(), model="m")
    engine = zk.GraphEngine.compile(interrupting_subgraph(asked), ctx)
    engine.set_checkpoint_store(zk.InMemoryCheckpointStore())
    engine.set_hook_runtime(runtime)
    cfg = zk.RunConfig(thread_id="th", input={"messages": user("go")})
    first = bounded(lambda: engine.run(cfg, zk.RunMetadata(run_id="r1")))
    assert first.interrupted and first.interrupt_node == "sub"
    md = zk.RunMetadata(run_id=resume_run_id) if resume_run_id else None
    engine.update_state("th", {"messages": user("again")})
    edited = engine.get_state("th")["checkpoint_id"]
    second = bounded(lambda: engine.resume_from(zk.RunConfig(thread_id="th"), edited, "yes", md))
    assert not second.interrupted and len(asked) == 2
    assert ctx.provider.calls == 2  # the model was asked again: the event was published again
    assert calls["BeforeProviderRequest"] == once_calls + 2
    once = journal_of(tk, runtime)
    assert len(once) == once_calls and all(r["attempt"] == 1 for r in once)
    each = journal_of(tk, runtime, "each@")
    assert [r["attempt"] for r in each] == each_attempts
    assert len({r["invocation_id"] for r in each}) == each_ids


# ---- many runs at once --------------------------------------------------------------------------------------------


@pytest.mark.asan
def test_threads_of_fanned_out_runs_get_exactly_their_own_receipts(tk):
    threads, runs, sends = 6, 15, 3
    calls = Counter()
    lock = threading.Lock()

    def hook(input, type_, data):  # noqa: A002
        with lock:
            calls[data["thread_id"]] += 1

    runtime = zk.create_hook_runtime([definition("once", BEFORE)], {"t": hook}, 10000)
    engine = engine_for(sends_to_llm, runtime)
    errors = []

    def worker(t):
        for i in range(runs):
            md = zk.RunMetadata(run_id=f"r{t}-{i}") if i % 2 else None
            try:
                engine.run(zk.RunConfig(thread_id=f"th{t}", input={"messages": user("go")}), md)
            except Exception as e:  # noqa: BLE001
                errors.append(repr(e))

    def everyone():
        pool = [threading.Thread(target=worker, args=(t,)) for t in range(threads)]
        for th in pool:
            th.start()
        for th in pool:
            th.join()

    bounded(everyone)
    assert errors == []
    assert calls == Counter({f"th{t}": runs * sends for t in range(threads)})
    receipts = journal_of(tk, runtime)
    assert len(receipts) == threads * runs * sends
    assert len({r["invocation_id"] for r in receipts}) == len(receipts)
    assert all(r["status"] == 3 and r["attempt"] == 1 for r in receipts)
    per_run = Counter(r["invocation_id"].split("@", 1)[1].split(":")[0] for r in receipts)
    assert len(per_run) == threads * runs and set(per_run.values()) == {sends}
