"""A process that resumes paused threads of a payment approval graph, for the
tests of one resume per pause across processes.

The graph: start -> ask -> pay -> end. `ask` pauses until answered; once
answered it waits at a gate (a directory of marker files) until every process
of the round has reached it, so every resume of the pause is past its check
of the pause before any of them saves. `pay` appends the thread's id to the
payments file: one line per payment.

Run as a script: ``claim_peer.py KIND TARGET GATE_DIR PARTIES PAYMENTS THREAD...``
resumes each thread in turn and prints one JSON line per thread:
``{"thread": t, "ok": bool, "error": text}``.
"""
import json
import os
import sys
import time

import zelmarik_engine as zk

GATE_BOUND_S = 60.0


class Ask(zk.GraphNode):
    def __init__(self, name, gate_dir, parties):
        super().__init__(name)
        self.gate_dir = gate_dir
        self.parties = parties

    def run(self, input):  # noqa: A002
        answer = input.ctx.resume_value
        if answer is None:
            raise zk.NodeInterrupt("pay?", {"thread": input.ctx.thread_id})
        if self.gate_dir:
            gate = os.path.join(self.gate_dir, input.ctx.thread_id)
            os.makedirs(gate, exist_ok=True)
            open(os.path.join(gate, str(os.getpid())), "w").close()
            end = time.monotonic() + GATE_BOUND_S
            while len(os.listdir(gate)) < self.parties and time.monotonic() < end:
                time.sleep(0.005)
        return zk.ChannelWrite("answer", answer)


class Pay(zk.GraphNode):
    def __init__(self, name, payments):
        super().__init__(name)
        self.payments = payments

    def run(self, input):  # noqa: A002
        fd = os.open(self.payments, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, (input.ctx.thread_id + "\n").encode())
        finally:
            os.close(fd)
        return zk.ChannelWrite("paid", True)


def engine(kind, target, gate_dir, parties, payments):
    zk.NodeFactory.register_type("claim_peer_ask", lambda name, config, ctx: Ask(name, gate_dir, parties))
    zk.NodeFactory.register_type("claim_peer_pay", lambda name, config, ctx: Pay(name, payments))
    definition = {
        "schema_version": zk.TOPOLOGY_SCHEMA_VERSION,
        "name": "payment",
        "channels": {"answer": {}, "paid": {}},
        "nodes": [{"name": "ask", "type": "claim_peer_ask"}, {"name": "pay", "type": "claim_peer_pay"}],
        "edges": [{"from": "__start__", "to": "ask"}, {"from": "ask", "to": "pay"}, {"from": "pay", "to": "__end__"}],
    }
    store = zk.SqliteCheckpointStore(target) if kind == "sqlite" else zk.PostgresCheckpointStore(target, pool_size=1)
    return zk.GraphEngine.compile(definition, zk.NodeContext(), store)


def main(argv):
    kind, target, gate_dir, parties, payments, *threads = argv
    eng = engine(kind, target, gate_dir, int(parties), payments)
    for thread in threads:
        try:
            eng.resume(thread, f"approved by {os.getpid()}")
            print(json.dumps({"thread": thread, "ok": True, "error": ""}), flush=True)
        except RuntimeError as e:
            print(json.dumps({"thread": thread, "ok": False, "error": str(e)}), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
