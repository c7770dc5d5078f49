"""A small support-desk graph run by the engine, no network needed.

intake fans the tickets out with one Send per ticket; the review nodes run in
parallel on the engine's worker pool; a Python condition then routes to
escalate (when any ticket is urgent) or straight to summarize. Escalating
needs a supervisor's approval: the node pauses the run with a NodeInterrupt.

The checkpoints go to an SQLite file, so the paused conversation outlives the
engine that ran it: a second engine (as a later invocation of a command-line
tool would) opens the same file and resumes the run with the answer.
"""

import os
import tempfile
import uuid

import zelmarik as zk

URGENT_WORDS = ("down", "outage", "breach", "refund")


class Intake(zk.GraphNode):
    def run(self, input):
        return [zk.Send("review", {"ticket": t}) for t in input.state.get("tickets")]


class Review(zk.GraphNode):
    def run(self, input):
        ticket = input.state.get("ticket")
        urgent = any(w in ticket["text"].lower() for w in URGENT_WORDS)
        return zk.ChannelWrite("reviews", [{"id": ticket["id"], "priority": "urgent" if urgent else "normal"}])


class Escalate(zk.GraphNode):
    def run(self, input):
        urgent = sorted(r["id"] for r in input.state.get("reviews") if r["priority"] == "urgent")
        answer = input.ctx.resume_value
        if answer is None:
            raise zk.NodeInterrupt("supervisor approval needed", {"escalate": urgent})
        return zk.ChannelWrite("escalated", urgent if answer == "approve" else [])


class Summarize(zk.GraphNode):
    def run(self, input):
        reviews = input.state.get("reviews")
        escalated = input.state.get("escalated") or []
        text = f"{len(reviews)} tickets reviewed, {len(escalated)} escalated ({', '.join(escalated) or 'none'})"
        return zk.ChannelWrite("summary", text)


for type_name, cls in {"intake": Intake, "review": Review, "escalate": Escalate, "summarize": Summarize}.items():
    zk.NodeFactory.register_type(type_name, lambda name, config, ctx, cls=cls: cls(name))


def any_urgent(state):
    return "urgent" if any(r["priority"] == "urgent" for r in state.get("reviews")) else "calm"


zk.ConditionRegistry.register_condition("any_urgent", any_urgent)

definition = {
    "schema_version": zk.TOPOLOGY_SCHEMA_VERSION,
    "name": "support_desk",
    "channels": {
        "tickets": {"default": []},
        "reviews": {"reducer": "append", "default": []},
        "escalated": {},
        "summary": {},
    },
    "nodes": [
        {"name": "intake", "type": "intake", "targets": ["review"]},
        {"name": "review", "type": "review"},
        {"name": "escalate", "type": "escalate"},
        {"name": "summarize", "type": "summarize"},
    ],
    "edges": [
        {"from": "__start__", "to": "intake"},
        {"from": "review", "condition": "any_urgent", "routes": {"urgent": "escalate", "calm": "summarize"}},
        {"from": "escalate", "to": "summarize"},
        {"from": "summarize", "to": "__end__"},
    ],
}

report = zk.validate(definition)
for d in report.diagnostics:
    print("validator:", d)

# The checkpoints go to $ZK_DEMO_DB when given (kept), else to a fresh
# temporary directory that is removed when the demo ends.
scratch = None if os.environ.get("ZK_DEMO_DB") else tempfile.TemporaryDirectory(prefix="zelmarik-demo-")
db_path = os.environ.get("ZK_DEMO_DB") or os.path.join(scratch.name, "checkpoints.db")
thread = "desk-" + uuid.uuid4().hex[:8]


def open_engine():
    engine = zk.GraphEngine.compile(definition, zk.NodeContext(), zk.SqliteCheckpointStore(db_path))
    engine.set_worker_count(4)
    return engine


tickets = [
    {"id": "T-1", "text": "How do I change my avatar?"},
    {"id": "T-2", "text": "Site is DOWN for all users"},
    {"id": "T-3", "text": "Please refund order 1182"},
    {"id": "T-4", "text": "Typo on the pricing page"},
]
engine = open_engine()
result = engine.run(zk.RunConfig(thread_id=thread, input={"tickets": tickets}))

print(f"graph {engine.name!r} ran {len(result.execution_trace)} tasks:", " -> ".join(result.execution_trace))
for review in result.output["reviews"]:
    print(f"  {review['id']}: {review['priority']}")
print(f"paused at {result.interrupt_node!r}: {result.interrupt_value['reason']} {result.interrupt_value['value']}")
print(f"checkpoints of thread {thread!r} in {db_path}:")
for cp in reversed(engine.get_state_history(thread)):
    print(f"  step {cp.step:>2}  {cp.interrupt_phase.name:<13} next: {', '.join(cp.next_nodes) or '-'}")
del engine

# Later, another engine on the same file answers the supervisor's question.
engine = open_engine()
print("waiting at:", engine.get_state(thread)["next"])
result = engine.resume(thread, "approve")
print("resumed:", " -> ".join(result.execution_trace))
print("summary:", result.output["summary"])
del engine
if scratch is not None:
    scratch.cleanup()
