"""A process that resumes paused threads of a payment approval graph, for the
tests of one resume per pause across processes.

The graph: start -> ask -> pay -> end. `ask` pauses until answered; once
answered it pays at once (the effect in the asking node itself: a line
"ask <thread>" in the payments file), then holds until every other process
of the round was refused (a marker file each in the gate directory), so a
loser that ran anything would be seen. `pay`, after it, writes
"pay <thread>". (The others wait for the thread while it holds it, so they
are refused only once it is done: it holds at most HOLD_S.) Each process waits at the gate until every process of the
round is there before it resumes, so the resumes contend.

Run as a script: ``claim_peer.py KIND TARGET GATE_DIR PARTIES PAYMENTS SHAPE THREAD...``
resumes each thread in turn and prints one JSON line per thread:
``{"thread": t, "ok": bool, "error": text}``.
"""
import json
import os
import sys
import time

import zelmarik_engine as zk

GATE_BOUND_S = 60.0
HOLD_S = 0.5


class Ask(zk.GraphNode):
    def __init__(self, name, gate_dir, parties, payments):
        super().__init__(name)
        self.gate_dir = gate_dir
        self.parties = parties
        self.payments = payments

    def run(self, input):  # noqa: A002
        answer = input.ctx.resume_value
        if answer is None:
            raise zk.NodeInterrupt("pay?", {"thread": input.ctx.thread_id})
        append(self.payments, "ask " + input.ctx.thread_id)
        if self.gate_dir:
            # The others are at the gate, waiting for this writer to let the
            # thread go (or refused already): a while holding it makes them
            # wait on it.
            wait_for(os.path.join(self.gate_dir, "refused-" + input.ctx.thread_id), self.parties - 1,
                     HOLD_S)
        return zk.ChannelWrite("answer", answer)


def append(path, line):
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, (line + "\n").encode())
    finally:
        os.close(fd)


def mark(directory):
    os.makedirs(directory, exist_ok=True)
    open(os.path.join(directory, str(os.getpid())), "w").close()


def wait_for(directory, count, bound=GATE_BOUND_S):
    """Until `directory` holds `count` markers (at most `bound` seconds)."""
    os.makedirs(directory, exist_ok=True)
    end = time.monotonic() + bound
    while len(os.listdir(directory)) < count and time.monotonic() < end:
        time.sleep(0.005)


class Pay(zk.GraphNode):
    def __init__(self, name, payments, label):
        super().__init__(name)
        self.payments = payments
        self.label = label

    def run(self, input):  # noqa: A002
        append(self.payments, self.label + " " + input.ctx.thread_id)
        return zk.ChannelWrite("paid", True)


def engine(kind, target, gate_dir, parties, payments, shape="flat"):
    """The graph of `shape`: "flat" as above; "nested": a subgraph holding
    ask -> inside (which writes "inside <thread>"), then pay after it."""
    zk.NodeFactory.register_type("claim_peer_ask", lambda name, config, ctx: Ask(name, gate_dir, parties, payments))
    zk.NodeFactory.register_type("claim_peer_pay", lambda name, config, ctx: Pay(name, payments, name))
    channels = {"answer": {}, "paid": {}}
    if shape == "flat":
        nodes = [{"name": "ask", "type": "claim_peer_ask"}, {"name": "pay", "type": "claim_peer_pay"}]
        first = "ask"
    else:
        inner = {"schema_version": zk.TOPOLOGY_SCHEMA_VERSION, "name": "asking", "channels": dict(channels),
                 "nodes": [{"name": "ask", "type": "claim_peer_ask"}, {"name": "inside", "type": "claim_peer_pay"}],
                 "edges": [{"from": "__start__", "to": "ask"}, {"from": "ask", "to": "inside"},
                           {"from": "inside", "to": "__end__"}]}
        nodes = [{"name": "sub", "type": "subgraph", "config": {"graph": inner}},
                 {"name": "pay", "type": "claim_peer_pay"}]
        first = "sub"
    definition = {
        "schema_version": zk.TOPOLOGY_SCHEMA_VERSION,
        "name": "payment",
        "channels": channels,
        "nodes": nodes,
        "edges": [{"from": "__start__", "to": first}, {"from": first, "to": "pay"}, {"from": "pay", "to": "__end__"}],
    }
    store = zk.SqliteCheckpointStore(target) if kind == "sqlite" else zk.PostgresCheckpointStore(target, pool_size=1)
    return zk.GraphEngine.compile(definition, zk.NodeContext(), store)


def main(argv):
    kind, target, gate_dir, parties, payments, shape, *threads = argv
    eng = engine(kind, target, gate_dir, int(parties), payments, shape)
    for thread in threads:
        mark(os.path.join(gate_dir, "start-" + thread))
        wait_for(os.path.join(gate_dir, "start-" + thread), int(parties))
        try:
            eng.resume(thread, f"approved by {os.getpid()}")
            print(json.dumps({"thread": thread, "ok": True, "error": ""}), flush=True)
        except RuntimeError as e:
            mark(os.path.join(gate_dir, "refused-" + thread))
            print(json.dumps({"thread": thread, "ok": False, "error": str(e)}), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
