"""A process that runs one routed model call of a thread, for the tests of
recovery after a crash inside the call (test_dispatch_recovery.py).

Run as a script: ``dispatch_worker.py FOLDER SHAPE ACTION [EPOCH]``. The model
appends a line to FOLDER/calls before it answers; while FOLDER/hang exists
it then sleeps (the test kills the process in there). Stores are SQLite
files in FOLDER. Prints one line: "paused", "answered <text>" or
"refused <error text>".

SHAPE is the graph: "plain" (start -> llm), "retry1"/"retry2" (the same with
a node retry policy of 1 or 2 retries), "pause0"/"pause1" (the llm call
after a pause inside a subgraph, nested 0 or 1 levels deeper: sub [ask ->
llm]), "reviewed" (plain, with an AfterProviderResponse hook that appends a
line to FOLDER/reviews and then sleeps while FOLDER/hang_review exists).
ACTION: "run", "resume" (answers "yes"), "resume_from_latest",
"edit_then_resume" (update_state adds a user message, so the same call's
request differs, then the thread goes on as resume_from_latest does).
EPOCH: "first" (the default) or "rebuilt", another epoch whose required
artifact adds a system message, so that the same call's request differs.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import zelmarik_engine as zk  # noqa: E402
from rc_helpers import artifact, epoch  # noqa: E402

folder, shape, action = sys.argv[1], sys.argv[2], sys.argv[3]
rebuilt = sys.argv[4:] == ["rebuilt"]
THREAD = "worker"
MESSAGES = {"messages": {"reducer": "append", "default": []}}


class Model(zk.Provider):
    def get_name(self):
        return "model"

    def complete(self, params):
        fd = os.open(os.path.join(folder, "calls"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, b"call\n")
            os.fsync(fd)
        finally:
            os.close(fd)
        while os.path.exists(os.path.join(folder, "hang")):
            time.sleep(0.05)  # killed in here
        c = zk.ChatCompletion()
        c.message.role, c.message.content = "assistant", "answer"
        return c


class Ask(zk.GraphNode):
    def run(self, input):  # noqa: A002
        if input.ctx.resume_value is None:
            raise zk.NodeInterrupt("go on?")
        return zk.ChannelWrite("messages", [{"role": "user", "content": str(input.ctx.resume_value)}])


zk.NodeFactory.register_type("ask_worker", lambda name, config, ctx: Ask(name))


def definition():
    if shape in ("plain", "retry1", "retry2", "reviewed"):
        return {"schema_version": zk.TOPOLOGY_SCHEMA_VERSION, "name": "chat", "channels": MESSAGES,
                "nodes": [{"name": "llm", "type": "llm_call"}],
                "edges": [{"from": "__start__", "to": "llm"}, {"from": "llm", "to": "__end__"}]}
    inner = {"schema_version": zk.TOPOLOGY_SCHEMA_VERSION, "name": "inner", "channels": MESSAGES,
             "nodes": [{"name": "ask", "type": "ask_worker"}, {"name": "llm", "type": "llm_call"}],
             "edges": [{"from": "__start__", "to": "ask"}, {"from": "ask", "to": "llm"},
                       {"from": "llm", "to": "__end__"}]}
    for level in range(int(shape[len("pause"):]) + 1):
        inner = {"schema_version": zk.TOPOLOGY_SCHEMA_VERSION, "name": f"level{level}", "channels": MESSAGES,
                 "nodes": [{"name": f"sub{level}", "type": "subgraph", "config": {"graph": inner}}],
                 "edges": [{"from": "__start__", "to": f"sub{level}"}, {"from": f"sub{level}", "to": "__end__"}]}
    return inner


engine = zk.GraphEngine.compile(definition(), zk.NodeContext(provider=Model(), model="m"))
engine.set_checkpoint_store(zk.SqliteCheckpointStore(os.path.join(folder, "checkpoints.db")))
if shape.startswith("retry"):
    policy = zk.RetryPolicy()
    policy.max_retries, policy.initial_delay_ms, policy.jitter_pct = int(shape[len("retry"):]), 0, 0.0
    engine.set_node_retry_policy("llm", policy)
context = zk.SQLiteContextStore(os.path.join(folder, "context.db"))
controller = zk.RuntimeInterpositionController(
    Model(), context, zk.SQLiteProviderDispatchReceiptStore(os.path.join(folder, "receipts.db")), "model-v1")
if rebuilt:
    rule = artifact(content="answer in one word", required=True)
    context.put_artifact("owner", rule)
    controller.activate("owner", epoch(artifact_ids=[rule.id]))
else:
    controller.activate("owner", epoch())
engine.set_runtime_interposition(controller)
if shape == "reviewed":
    def review(*args):
        with open(os.path.join(folder, "reviews"), "a") as f:
            f.write("review\n")
        while os.path.exists(os.path.join(folder, "hang_review")):
            time.sleep(0.05)  # killed in here

    hook = zk.HookDefinitionData()
    hook.definition_id, hook.target_id, hook.phase = "review", "t", zk.HookPhase.AfterProviderResponse
    hook.failure_mode = zk.HookFailureMode.FailClosed
    controller.set_hook_runtime(zk.create_hook_runtime([zk.HookDefinition.create(hook)], {"t": review}))

try:
    if action == "run":
        result = engine.run(zk.RunConfig(thread_id=THREAD, input={"messages": [{"role": "user", "content": "hi"}]}))
    elif action == "resume":
        result = engine.resume(THREAD, "yes")
    else:
        if action == "edit_then_resume":
            engine.update_state(THREAD, {"messages": [{"role": "user", "content": "and one more thing"}]})
        latest = engine.get_state_history(THREAD)[0]
        result = engine.resume_from(zk.RunConfig(THREAD), latest.id, "yes" if shape.startswith("pause") else None)
    print("paused" if result.interrupted else "answered " + result.output["messages"][-1]["content"])
except RuntimeError as e:
    print("refused", str(e).replace("\n", " "))
