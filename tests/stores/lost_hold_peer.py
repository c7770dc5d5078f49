"""A process that resumes a paused approval thread of a PostgreSQL store, for
the tests of a writer whose hold session ends under it.

The graph: start -> ask -> act -> end. `ask` pauses until answered; answered
in a holding resume, it marks DIR/answered and waits (bounded) until its
run is stopped (its cancel token), then marks DIR/stopped: the test ends
the hold session while the run is inside the answered step. `act` is the
approved act: a line "act" appended to DIR/acts.

Run as a script: ``lost_hold_peer.py ROLE TARGET DIR THREAD ANSWER``
- ROLE "holder": resumes THREAD with ANSWER, holding as above;
- ROLE "resumer": resumes THREAD with ANSWER at once.
Each prints {"ok": bool, "error": text} for its resume.
"""
import json
import os
import sys
import time

import zelmarik_engine as zk
from hold_peer import HOLD_BOUND_S, append, outcome


class Ask(zk.GraphNode):
    def __init__(self, name, directory, hold):
        super().__init__(name)
        self.directory = directory
        self.hold = hold

    def run(self, input):  # noqa: A002
        if input.ctx.resume_value is None:
            raise zk.NodeInterrupt("pay?")
        if self.hold:
            open(os.path.join(self.directory, "answered"), "w").close()
            token = input.ctx.cancel_token
            end = time.monotonic() + HOLD_BOUND_S
            while not token.is_cancelled() and time.monotonic() < end:
                time.sleep(0.005)
            if token.is_cancelled():
                open(os.path.join(self.directory, "stopped"), "w").close()
        return zk.ChannelWrite("answer", input.ctx.resume_value)


class Act(zk.GraphNode):
    def __init__(self, name, directory):
        super().__init__(name)
        self.directory = directory

    def run(self, input):  # noqa: A002
        append(os.path.join(self.directory, "acts"), "act")
        return zk.ChannelWrite("done", True)


def engine_for(target, directory, hold):
    zk.NodeFactory.register_type("lost_hold_ask", lambda name, config, ctx: Ask(name, directory, hold))
    zk.NodeFactory.register_type("lost_hold_act", lambda name, config, ctx: Act(name, directory))
    graph = {
        "schema_version": zk.TOPOLOGY_SCHEMA_VERSION,
        "channels": {"answer": {}, "done": {}},
        "nodes": [{"name": "ask", "type": "lost_hold_ask"}, {"name": "act", "type": "lost_hold_act"}],
        "edges": [{"from": "__start__", "to": "ask"}, {"from": "ask", "to": "act"}, {"from": "act", "to": "__end__"}],
    }
    return zk.GraphEngine.compile(graph, zk.NodeContext(), zk.PostgresCheckpointStore(target, pool_size=2))


def main():
    role, target, directory, thread, answer = sys.argv[1:6]
    engine = engine_for(target, directory, role == "holder")
    print(json.dumps(outcome(lambda: engine.resume(thread, answer))), flush=True)


if __name__ == "__main__":
    main()
