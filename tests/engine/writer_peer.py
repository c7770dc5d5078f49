"""A process that writes one thread of a shared store, for the tests of one
writer per thread across processes.

``writer_peer.py turns KIND TARGET THREAD N LOG``: N resume_if_exists turns
on THREAD; the reply node of each turn logs "ran <pid> <i>" to LOG before it
answers; prints one JSON line per turn ``{"i": i, "ok": bool, "error": text}``.

``writer_peer.py hold KIND TARGET THREAD MARK PAYMENTS``: resumes THREAD's
pause of the payment graph; the answered asker logs "pay <pid>" to PAYMENTS,
creates MARK and then sleeps (to be stopped or killed there).

A frozen writer's sessions get a short idle bound, so that the server ends
them soon after the freeze: FROZEN_IDLE_MS, tried in turn. Half the bound,
by the writer's clock, is also how long its live hold waits for a ping's
answer, so on a starved host a live writer can lose its hold (HOLD_LOST in
its error) before the test freezes it, or have its idle session ended by
the server (IDLE_ENDED): that is evidence of a bound too short for the
host, and the test makes the row again with the next one.
"""
import json
import os
import sys
import time

import zelmarik_engine as zk

from claim_peer import append

FROZEN_IDLE_MS = (1000, 2000, 4000, 8000)
HOLD_LOST = "hold of the thread was lost"
# PostgreSQL's own words when it ends a session idle past the bound.
IDLE_ENDED = "terminating connection due to idle-session timeout"


def open_store(kind, target):
    return zk.SqliteCheckpointStore(target) if kind == "sqlite" else zk.PostgresCheckpointStore(target, pool_size=1)


class Reply(zk.GraphNode):
    def __init__(self, name, log):
        super().__init__(name)
        self.log = log

    def run(self, input):  # noqa: A002
        asked = input.state.get("messages")[-1]["content"]
        append(self.log, f"ran {asked}")
        return zk.ChannelWrite("messages", [{"role": "assistant", "content": "re: " + asked}])


def chat_engine(kind, target, log):
    zk.NodeFactory.register_type("writer_peer_reply", lambda name, config, ctx: Reply(name, log))
    definition = {"schema_version": zk.TOPOLOGY_SCHEMA_VERSION, "name": "chat",
                  "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": [{"name": "reply", "type": "writer_peer_reply"}],
                  "edges": [{"from": "__start__", "to": "reply"}, {"from": "reply", "to": "__end__"}]}
    return zk.GraphEngine.compile(definition, zk.NodeContext(), open_store(kind, target))


class Ask(zk.GraphNode):
    def __init__(self, name, mark, payments):
        super().__init__(name)
        self.mark, self.payments = mark, payments

    def run(self, input):  # noqa: A002
        answer = input.ctx.resume_value
        if answer is None:
            raise zk.NodeInterrupt("pay?")
        append(self.payments, f"pay {answer}")
        if self.mark:
            open(self.mark, "w").close()
            time.sleep(600)
        return zk.ChannelWrite("answer", answer)



def ended_losing_hold(child, lost_ok):
    """For a test waiting on `child`: False while it runs; True once it has
    ended having lost its hold, or its session, to its idle bound, and
    `lost_ok` (the bound too short for this host); raises with what it said
    when it ended otherwise."""
    if child.poll() is None:
        return False
    out, err = child.communicate()
    if lost_ok and (HOLD_LOST in err or IDLE_ENDED in err):
        return True
    raise AssertionError((child.returncode, out, err))

def payment_engine(kind, target, mark, payments):
    zk.NodeFactory.register_type("writer_peer_ask", lambda name, config, ctx: Ask(name, mark, payments))
    definition = {"schema_version": zk.TOPOLOGY_SCHEMA_VERSION, "name": "payment", "channels": {"answer": {}},
                  "nodes": [{"name": "ask", "type": "writer_peer_ask"}],
                  "edges": [{"from": "__start__", "to": "ask"}, {"from": "ask", "to": "__end__"}]}
    return zk.GraphEngine.compile(definition, zk.NodeContext(), open_store(kind, target))


def main(argv):
    what, kind, target, thread, *rest = argv
    if what == "turns":
        n, log = int(rest[0]), rest[1]
        engine = chat_engine(kind, target, log)
        for i in range(n):
            asked = f"{os.getpid()} {i}"
            try:
                engine.run(zk.RunConfig(thread_id=thread, resume_if_exists=True,
                                        input={"messages": [{"role": "user", "content": asked}]}))
                print(json.dumps({"i": asked, "ok": True, "error": ""}), flush=True)
            except RuntimeError as e:
                print(json.dumps({"i": asked, "ok": False, "error": str(e)}), flush=True)
    else:
        mark, payments = rest
        payment_engine(kind, target, mark, payments).resume(thread, f"child {os.getpid()}")


if __name__ == "__main__":
    main(sys.argv[1:])
