"""Builders shared by the tool tests: a scripted model, recording tools and
the agent graph llm_call -> (has tool calls?) -> tool_dispatch -> llm_call."""

import itertools
import json
import threading

import zelmarik_engine as zk

_ids = itertools.count()


def call(name, args=None, id=None, raw=None):  # noqa: A002
    """A tool call the model asks for; ``raw`` gives the argument text as is."""
    return zk.ToolCall(id=id or f"c{next(_ids)}", name=name,
                       arguments=raw if raw is not None else json.dumps(args or {}))


class Model(zk.Provider):
    """Answers each call with the next scripted turn: a str (a plain answer)
    or a list of ToolCalls. Afterwards it answers "done"."""

    def __init__(self, *turns):
        super().__init__()
        self.turns = list(turns)
        self.seen = []

    def complete(self, params):
        self.seen.append(params)
        turn = self.turns.pop(0) if self.turns else "done"
        c = zk.ChatCompletion()
        c.message.role = "assistant"
        if isinstance(turn, str):
            c.message.content = turn
        else:
            c.message.tool_calls = list(turn)
        return c

    def get_name(self):
        return "model"


class RecordingTool:
    """A plain Python tool: records (args, native thread id) per call and
    returns ``result(args)`` (default: "ok")."""

    def __init__(self, name="echo", result=None):
        self.name = name
        self.calls = []
        self.result = result or (lambda args: "ok")
        self.lock = threading.Lock()

    def get_name(self):
        return self.name

    def get_definition(self):
        return zk.ChatTool(self.name, f"the {self.name} tool", {"type": "object"})

    def execute(self, args):
        with self.lock:
            self.calls.append((args, threading.get_native_id()))
        return self.result(args)


class AsyncRecordingTool(RecordingTool, zk.AsyncTool):
    """The same, run on the tool thread pool."""


class Overlap:
    """Counts how many calls of a tool are inside ``execute`` at once."""

    def __init__(self):
        self.lock = threading.Lock()
        self.now = 0
        self.max = 0

    def __enter__(self):
        with self.lock:
            self.now += 1
            self.max = max(self.max, self.now)

    def __exit__(self, *exc):
        with self.lock:
            self.now -= 1


def agent_graph(name="agent"):
    return {
        "schema_version": 1, "name": name,
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": [{"name": "llm", "type": "llm_call"}, {"name": "tools", "type": "tool_dispatch"}],
        "edges": [
            {"from": "__start__", "to": "llm"},
            {"from": "llm", "condition": "has_tool_calls", "routes": {"tools": "tools", "end": "__end__"}},
            {"from": "tools", "to": "llm"},
        ],
    }


def agent(model, tools, gate=None, controller=None):
    ctx = zk.NodeContext(provider=model, model="m")
    ctx._pytools = list(tools)
    engine = zk.GraphEngine.compile(agent_graph(), ctx)
    if gate is not None:
        engine.set_tool_gate(gate)
    if controller is not None:
        engine.set_tool_execution_controller(controller)
    return engine


def ask(engine, text="hi", cancel_token=None, **config):
    cfg = zk.RunConfig(input={"messages": [{"role": "user", "content": text}]}, **config)
    if cancel_token is not None:
        cfg.cancel_token = cancel_token
    return engine.run(cfg)


def tool_messages(result):
    return [m for m in result.output["messages"] if m["role"] == "tool"]


def in_threads(*jobs):
    """Runs each job on a Python thread of its own; returns their exceptions."""
    errors = []

    def guarded(job):
        try:
            job()
        except Exception as e:  # noqa: BLE001 - handed back to the test
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(job,)) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors
