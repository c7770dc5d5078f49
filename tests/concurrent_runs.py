"""Graph runs in threads of their own, for the tests of calls that must not
wait for each other: `GRAPH` (llm_call -> tool_dispatch -> llm_call),
`run_graph(engine)`, and `Runs(targets)`, which starts each target in a
thread and keeps its outcome (result or exception) and how long it took."""
import threading
import time

import zelmarik_engine as zk

GRAPH = {
    "schema_version": 1, "name": "agent",
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": [{"name": "llm", "type": "llm_call"}, {"name": "tools", "type": "tool_dispatch"}],
    "edges": [
        {"from": "__start__", "to": "llm"},
        {"from": "llm", "condition": "has_tool_calls", "routes": {"tools": "tools", "end": "__end__"}},
        {"from": "tools", "to": "llm"},
    ],
}


def run_graph(engine):
    return engine.run(zk.RunConfig(input={"messages": [{"role": "user", "content": "go"}]}))


class Runs:
    def __init__(self, targets):
        self.outcomes = [None] * len(targets)
        self.threads = [threading.Thread(target=self._one, args=(i, t), daemon=True) for i, t in enumerate(targets)]
        for t in self.threads:
            t.start()

    def _one(self, i, target):
        started = time.monotonic()
        try:
            outcome = target()
        except Exception as e:  # noqa: BLE001 - the outcome is what is checked
            outcome = e
        self.outcomes[i] = (outcome, time.monotonic() - started)

    def finished(self):
        return sum(o is not None for o in self.outcomes)

    def join(self, seconds):
        end = time.monotonic() + seconds
        for t in self.threads:
            t.join(max(0.0, end - time.monotonic()))
        assert self.finished() == len(self.threads)
