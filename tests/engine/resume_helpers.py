"""Stores, node types and graphs shared by the checkpoint, resume and thread
state tests."""
import collections
import time
import uuid

import zelmarik_engine as zk

from engine_helpers import graph, node_type, write


def resume_once_let_go(engine, thread, answer, seconds=60):
    """Resumes `thread` with `answer` once the run that held it has let it
    go: a cancelled run hands its pause back as it ends, on its own thread,
    after its future reported the cancel, and a resume is refused until then."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            return engine.resume(thread, answer)
        except RuntimeError as e:
            if "is being written by a running resume" not in str(e) or time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def new_thread():
    return "t-" + uuid.uuid4().hex


class ListStore(zk.CheckpointStore):
    """A store written in Python with only the required operations."""

    def __init__(self):
        super().__init__()
        self.saved = []  # oldest first

    def save(self, checkpoint):
        self.saved = [c for c in self.saved if (c.thread_id, c.id) != (checkpoint.thread_id, checkpoint.id)]
        self.saved.append(checkpoint)

    def load_latest(self, thread_id):
        return next((c for c in reversed(self.saved) if c.thread_id == thread_id), None)

    def load_by_id(self, checkpoint_id):
        return next((c for c in reversed(self.saved) if c.id == checkpoint_id), None)

    def list(self, thread_id, limit):
        return [c for c in reversed(self.saved) if c.thread_id == thread_id][:limit]

    def delete_thread(self, thread_id):
        self.saved = [c for c in self.saved if c.thread_id != thread_id]


class WritesListStore(ListStore):
    """A Python store that keeps its pending writes itself."""

    def __init__(self):
        super().__init__()
        self.writes = collections.defaultdict(dict)

    def put_writes(self, thread_id, parent_checkpoint_id, write):
        self.writes[(thread_id, parent_checkpoint_id)][write.task_id] = write

    def get_writes(self, thread_id, parent_checkpoint_id):
        return list(self.writes.get((thread_id, parent_checkpoint_id), {}).values())

    def clear_writes(self, thread_id, parent_checkpoint_id):
        self.writes.pop((thread_id, parent_checkpoint_id), None)


STORE_KINDS = ["memory", "sqlite", "python", "python-writes"]


def make_store(kind):
    return {"memory": zk.InMemoryCheckpointStore, "sqlite": lambda: zk.SqliteCheckpointStore(":memory:"),
            "python": ListStore, "python-writes": WritesListStore}[kind]()


def compile_with(definition, store=None):
    return zk.GraphEngine.compile(definition, zk.NodeContext(), store)


def counting(name, channel="count"):
    """A node type that adds 1 to `channel` and records its name in calls."""
    calls = []

    def run(node, inp):
        calls.append(node.get_name())
        return zk.ChannelWrite(channel, (inp.state.get(channel) or 0) + 1)

    run.__name__ = name
    return node_type(run), calls


def asking(channel="answer"):
    """A node type that interrupts until it has an answer, then writes it to
    `channel`; calls records the resume value of every call."""
    calls = []

    def ask(node, inp):
        value = inp.ctx.resume_value
        calls.append(value)
        if value is None:
            raise zk.NodeInterrupt("approve?", {"node": node.get_name()})
        return zk.ChannelWrite(channel, value)

    return node_type(ask), calls


def ask_graph(channels=None):
    """start -> prep -> ask -> done -> end, counting prep and done."""
    prep, prep_calls = counting("prep", "prepared")
    done, done_calls = counting("done", "finished")
    ask, ask_calls = asking()
    definition = graph({"prep": prep, "ask": ask, "done": done},
                       [("__start__", "prep"), ("prep", "ask"), ("ask", "done"), ("done", "__end__")],
                       channels if channels is not None else {"answer": {}, "prepared": {}, "finished": {}})
    return definition, {"prep": prep_calls, "ask": ask_calls, "done": done_calls}


def fan_out_of_three(interrupting="b"):
    """start -> a, b, c (one interrupts) -> join."""
    calls = {"a": 0, "b": 0, "c": 0, "join": 0}

    def make(name):
        def run(node, inp):
            calls[name] += 1
            if name == interrupting and inp.ctx.resume_value is None:
                raise zk.NodeInterrupt("wait")
            return write("done", [name])
        return node_type(run)

    types = {n: make(n) for n in calls}
    definition = graph(types, [("__start__", "a"), ("__start__", "b"), ("__start__", "c"),
                               {"type": "barrier", "from": ["a", "b", "c"], "to": "join"}, ("join", "__end__")],
                       {"done": {"reducer": "append", "default": []}})
    return definition, calls


class Script(zk.Provider):
    """Answers with the next scripted turn (a list of tool calls, or text);
    counts its calls."""

    def __init__(self, *turns):
        super().__init__()
        self.turns = list(turns)
        self.calls = 0

    def complete(self, params):
        self.calls += 1
        c = zk.ChatCompletion()
        c.message.role = "assistant"
        turn = self.turns.pop(0) if self.turns else "fin"
        if isinstance(turn, str):
            c.message.content = turn
        else:
            c.message.tool_calls = turn
        return c

    def get_name(self):
        return "script"
