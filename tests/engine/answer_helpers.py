"""Shapes shared by the tests of answered pauses and of what a resumed step
keeps: the store fixture over a chosen list of kinds, graphs nested in
subgraph nodes, a payer that asks before it acts, scripted nodes and tools
that record each act, the gated agent, the loops that answer a thread's pauses
until its run is done, and a resume_async ended while its work acts."""
import asyncio
import json
import time

import pytest

import zelmarik_engine as zk

from engine_helpers import graph, node_type, write
from resume_helpers import make_store, resume_once_let_go

LOG = {"log": {"reducer": "append", "default": []}}
AGENT = {"messages": {"reducer": "append", "default": []}}


def store_fixture(kinds):
    """A `store` fixture with one parameter per kind of `kinds` ("postgres"
    takes the suite's PostgreSQL server)."""
    @pytest.fixture(params=kinds, name="store")
    def store(request):
        if request.param == "postgres":
            return zk.PostgresCheckpointStore(request.getfixturevalue("postgres").dsn, pool_size=2)
        return make_store(request.param)
    return store


def nest(inner, depth, channels):
    """`inner` wrapped in `depth` subgraph nodes, each the only node of its
    graph; every level declares `channels`, so they pass through."""
    for level in range(depth):
        inner = {"schema_version": 1, "name": f"wrap{level}", "channels": json.loads(json.dumps(channels)),
                 "nodes": [{"name": f"sub{level}", "type": "subgraph", "config": {"graph": inner}}],
                 "edges": [{"from": "__start__", "to": f"sub{level}"}]}
    return inner


def wait_for(event, bound=60):
    """Waits for `event` in short waits, as Python code that Ctrl-C must
    reach does (one long wait on the main thread may not see it)."""
    deadline = time.monotonic() + bound
    while not event.wait(0.05) and time.monotonic() < deadline:
        pass


def payer(effects, logs_answer=False, channel=None, started=None, release=None):
    """Asks until answered, then pays: records ("pay", answer) in effects
    (with the value of `channel` when given) and logs "paid" ("paid <answer>"
    with logs_answer). `started`/`release` hold it after paying."""
    def run(node, inp):
        answer = inp.ctx.resume_value
        if answer is None:
            raise zk.NodeInterrupt("approve payment?", {"pay": 100})
        effects.append(("pay", answer) if channel is None else ("pay", answer, inp.state.get(channel)))
        if started is not None:
            started.set()
            wait_for(release)
        return write("log", [f"paid {answer}" if logs_answer else "paid"])
    return node_type(run)


def scripted(name, script, effects, started=None, release=None):
    """Each run takes the next of `script`: "pause" asks (with no answer to
    take), "fail" raises, "ok" (and every run after the script) acts:
    recorded in effects, then held by `started`/`release` when given."""
    script = list(script)

    def run(node, inp):
        what = script.pop(0) if script else "ok"
        if what == "pause":
            raise zk.NodeInterrupt("wait", name)
        if what == "fail":
            raise RuntimeError(f"{name} failed")
        effects.append((name, "ok"))
        if started is not None:
            started.set()
            wait_for(release)
        return write("log", [name])
    run.__name__ = name
    return node_type(run)


def logged_asker(name, log):
    """Asks until answered (logging "ask <name>"), then logs "<name>: <answer>"."""
    def run(node, inp):
        answer = inp.ctx.resume_value
        if answer is None:
            log.append(f"ask {name}")
            raise zk.NodeInterrupt("ok?", name)
        log.append(f"{name}: {answer}")
        return write("log", [name])
    return node_type(run)


def logged_effect(log):
    """Logs "effect" each time it runs."""
    def effect(node, inp):
        log.append("effect")
        return write("log", ["effect"])
    return node_type(effect)


def side_by_side(sub_a, sub_b, channels, a_config=None, b_config=None):
    """subA and subB, running `sub_a` and `sub_b`, side by side in one step;
    the configs add to each subgraph node's (which outputs nothing unless
    its config says so)."""
    both = graph({"subA": "subgraph", "subB": "subgraph"}, [("__start__", "subA"), ("__start__", "subB")],
                 dict(channels))
    both["nodes"][0]["config"] = {"graph": sub_a, "outputs": [], **(a_config or {})}
    both["nodes"][1]["config"] = {"graph": sub_b, "outputs": [], **(b_config or {})}
    return both


def answer_each_pause(engine, thread, result, limit=4, asked=None):
    """Answers "yes <n>" to the n-th pause until the run is done or `limit`
    answers were given; returns the last result and the answers given.
    `asked` collects the value of each pause answered."""
    answers = 0
    while result.interrupted and answers < limit:
        if asked is not None:
            asked.append(result.interrupt_value["value"])
        answers += 1
        result = engine.resume(thread, f"yes {answers}")
    return result, answers


def resume_until_done(engine, thread, value="yes", limit=4):
    """Resumes with `value` until the run is done (or `limit` resumes);
    returns the last result and the texts of the resumes that failed."""
    failures, result = [], None
    for _ in range(limit):
        try:
            result = engine.resume(thread, value)
        except (RuntimeError, OSError) as e:
            failures.append(str(e))
            continue
        if not result.interrupted:
            break
    return result, failures


def resume_after_cancel(engine, thread):
    """Resumes once the cancelled run has handed the pause back, and on
    until the run is done."""
    done = resume_once_let_go(engine, thread, "yes")
    if done.interrupted:
        done, failures = resume_until_done(engine, thread)
        assert failures == []
    return done


async def end_resume_async(engine, thread, started, release, how="cancelled"):
    """resume_async(thread, "yes"), ended once every event of `started` is
    set: its future cancelled, or dropped by asyncio.wait_for at a timeout
    ("timed out"); then `release` lets the held work go."""
    future = asyncio.ensure_future(engine.resume_async(thread, "yes"))
    loop = asyncio.get_running_loop()
    for event in started:
        await loop.run_in_executor(None, event.wait, 60)
    if how == "cancelled":
        future.cancel()
        # The future's cancel reaches the run's token from the loop's next
        # round; the held work is let go only then.
        for _ in range(3):
            await asyncio.sleep(0)
        release.set()
        with pytest.raises(asyncio.CancelledError):
            await future
    else:
        # wait_for drops the awaitable at its timeout (the acts are held
        # until then).
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(future, 0.01)
        release.set()


class Effect:
    """A tool that records each run; `fail` (a list) makes its next runs
    raise; `started`/`release` hold each run before it acts."""

    def __init__(self, name, runs, fail=None, started=None, release=None):
        self.name, self.runs, self.fail = name, runs, list(fail or [])
        self.started, self.release = started, release

    def get_name(self):
        return self.name

    def get_definition(self):
        return zk.ChatTool(self.name, self.name, {"type": "object"})

    def execute(self, args):
        if self.started is not None:
            self.started.set()
            wait_for(self.release)
        if self.fail and self.fail.pop(0):
            raise ConnectionError(f"{self.name} unavailable")
        self.runs.append((self.name, args))
        return f"{self.name} done"


def agent_engine(model, tools, depth, store, channels=None, **extra):
    """The agent llm -> (tool calls?) -> tools -> llm, nested `depth` deep;
    `channels` replaces its messages channel, `extra` adds to its definition."""
    channels = channels or AGENT
    agent = {"schema_version": 1, "name": "agent", "channels": dict(channels), **extra,
             "nodes": [{"name": "llm", "type": "llm_call"}, {"name": "tools", "type": "tool_dispatch"}],
             "edges": [{"from": "__start__", "to": "llm"},
                       {"from": "llm", "condition": "has_tool_calls", "routes": {"tools": "tools", "end": "__end__"}},
                       {"from": "tools", "to": "llm"}]}
    ctx = zk.NodeContext(provider=model, model="m")
    ctx._pytools = tools
    return zk.GraphEngine.compile(nest(agent, depth, channels), ctx, store)


def yes_gate():
    """Asks for every call until answered "yes"."""
    def gate(call, gctx):
        if gctx.resume_value != "yes":
            return zk.ToolDecision.interrupt("run it?", {"tool": call.name})
        return zk.ToolDecision.allow()
    return gate


def hi():
    return {"messages": [{"role": "user", "content": "hi"}]}

