"""A process that resumes a paused approval thread while another writer of
the same process works, for the tests of the hold and of claims answered
only once their writer is gone.

The graph: start -> ask -> end. `ask` pauses until answered; answered, it
acts (a line "act" appended to the acts file), then, in a holding resume,
marks DIR/acted and holds until DIR/release exists (bounded).

Run as a script: ``hold_peer.py ROLE STORE TARGET DIR THREAD [SECOND]``
- ROLE "holder": resumes THREAD in a thread of its own, holding; once it
  acted, runs the SECOND writer of this process (below), marks DIR/second,
  and prints {"ok": bool, "error": text} for its resume.
- ROLE "resumer": marks DIR/trying, resumes THREAD, prints the same.
STORE is "sqlite" (TARGET a file, or a shared-cache name), "postgres"
(TARGET a connection string).
SECOND: "other-thread" (a run of another thread), "edit-other" (an
update_state of another thread), "second-object" (a run through a second
store object of the same data), "double-click" (a second resume of THREAD,
refused), "none".
"""
import json
import os
import sys
import threading
import time

import zelmarik_engine as zk

HOLD_BOUND_S = 60.0


def append(path, line):
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, (line + "\n").encode())
    finally:
        os.close(fd)


def wait_for(path, bound=HOLD_BOUND_S):
    end = time.monotonic() + bound
    while not os.path.exists(path) and time.monotonic() < end:
        time.sleep(0.005)


class Ask(zk.GraphNode):
    def __init__(self, name, directory, hold):
        super().__init__(name)
        self.directory = directory
        self.hold = hold

    def run(self, input):  # noqa: A002
        if input.ctx.resume_value is None:
            raise zk.NodeInterrupt("pay?")
        if input.ctx.thread_id.endswith("-other"):
            return zk.ChannelWrite("answer", "other")
        append(os.path.join(self.directory, "acts"), "act")
        if self.hold:
            open(os.path.join(self.directory, "acted"), "w").close()
            wait_for(os.path.join(self.directory, "release"))
        return zk.ChannelWrite("answer", input.ctx.resume_value)


def graph():
    return {
        "schema_version": zk.TOPOLOGY_SCHEMA_VERSION,
        "channels": {"answer": {}, "note": {}},
        "nodes": [{"name": "ask", "type": "hold_peer_ask"}],
        "edges": [{"from": "__start__", "to": "ask"}, {"from": "ask", "to": "__end__"}],
    }


def make_store(kind, target):
    if kind == "sqlite":
        return zk.SqliteCheckpointStore(target)
    return zk.PostgresCheckpointStore(target, pool_size=2)


def engine_for(store, directory, hold):
    zk.NodeFactory.register_type("hold_peer_ask", lambda name, config, ctx: Ask(name, directory, hold))
    return zk.GraphEngine.compile(graph(), zk.NodeContext(), store)


def outcome(fn):
    try:
        fn()
        return {"ok": True, "error": ""}
    except Exception as e:  # noqa: BLE001 - reported to the test
        return {"ok": False, "error": f"{type(e).__name__}: {e}"}


def main():
    role, kind, target, directory, thread = sys.argv[1:6]
    second = sys.argv[6] if len(sys.argv) > 6 else "none"
    store = make_store(kind, target)
    if role == "resumer":
        engine = engine_for(store, directory, False)
        open(os.path.join(directory, "trying"), "w").close()
        print(json.dumps(outcome(lambda: engine.resume(thread, "b"))), flush=True)
        return
    engine = engine_for(store, directory, True)
    result = {}
    worker = threading.Thread(target=lambda: result.update(outcome(lambda: engine.resume(thread, "a"))))
    worker.start()
    wait_for(os.path.join(directory, "acted"))
    other = thread + "-other"
    if second == "other-thread":
        engine.run(zk.RunConfig(other))
    elif second == "edit-other":
        engine.update_state(other, {"note": "edited"})
    elif second == "second-object":
        engine_for(make_store(kind, target), directory, False).run(zk.RunConfig(other))
    elif second == "double-click":
        outcome(lambda: engine.resume(thread, "again"))
    open(os.path.join(directory, "second"), "w").close()
    worker.join()
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
