"""A process of the stress of one resume per pause: THREADS threads of its
own resume each paused thread of the list, all at once; the answered node
acts (a line "act <thread>" appended to the acts file, then a short while
holding). Prints one JSON line: {"ok": [thread, ...], "errors": [text, ...]}
(each successful resume, and each refusal's text).

Run as a script: ``stress_peer.py STORE TARGET DIR THREADS GATE PARTIES TID...``
(STORE "sqlite" or "postgres"; every process waits at GATE until PARTIES
processes are there).
"""
import json
import os
import sys
import threading
import time

import zelmarik_engine as zk


class Ask(zk.GraphNode):
    def __init__(self, name, directory):
        super().__init__(name)
        self.directory = directory

    def run(self, input):  # noqa: A002
        if input.ctx.resume_value is None:
            raise zk.NodeInterrupt("pay?")
        fd = os.open(os.path.join(self.directory, "acts"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, f"act {input.ctx.thread_id}\n".encode())
        finally:
            os.close(fd)
        time.sleep(0.01)
        return zk.ChannelWrite("answer", input.ctx.resume_value)


def engine_for(kind, target, directory):
    zk.NodeFactory.register_type("stress_ask", lambda name, config, ctx: Ask(name, directory))
    store = zk.SqliteCheckpointStore(target) if kind == "sqlite" else zk.PostgresCheckpointStore(target, pool_size=4)
    graph = {
        "schema_version": zk.TOPOLOGY_SCHEMA_VERSION,
        "channels": {"answer": {}},
        "nodes": [{"name": "ask", "type": "stress_ask"}],
        "edges": [{"from": "__start__", "to": "ask"}, {"from": "ask", "to": "__end__"}],
    }
    return zk.GraphEngine.compile(graph, zk.NodeContext(), store)


def main():
    kind, target, directory, threads, gate, parties, *tids = sys.argv[1:]
    engine = engine_for(kind, target, directory)
    os.makedirs(gate, exist_ok=True)
    open(os.path.join(gate, str(os.getpid())), "w").close()
    end = time.monotonic() + 120
    while len(os.listdir(gate)) < int(parties) and time.monotonic() < end:
        time.sleep(0.005)
    ok, errors, lock = [], [], threading.Lock()

    def work(k):
        for tid in tids:
            try:
                engine.resume(tid, f"{os.getpid()}-{k}")
                with lock:
                    ok.append(tid)
            except RuntimeError as e:
                with lock:
                    errors.append(str(e))

    workers = [threading.Thread(target=work, args=(k,)) for k in range(int(threads))]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    print(json.dumps({"ok": ok, "errors": errors}), flush=True)


if __name__ == "__main__":
    main()
