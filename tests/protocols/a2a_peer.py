"""A loopback A2A agent for the tests: agent card discovery and the JSON-RPC
methods message/send, tasks/get and tasks/cancel."""
import json
import threading

CARD = {
    "name": "Echo Agent", "description": "Repeats what it is told.", "version": "1.2",
    "protocolVersion": "0.3.0", "preferredTransport": "JSONRPC",
    "defaultInputModes": ["text/plain"], "defaultOutputModes": ["text/plain", "application/json"],
    "capabilities": {"streaming": True, "pushNotifications": False},
    "skills": [{"id": "echo", "name": "Echo", "tags": []}, {"id": "shout", "tags": []}, {"id": "count", "name": "Count"}],
}


class A2AAgent:
    def __init__(self):
        self.tasks = {}
        self.calls = []     # (method, params)
        self.card_gets = []  # paths of card requests
        self.paths = []      # paths of the JSON-RPC requests
        self.gate = threading.Event()
        self.override = None
        self.card_url = None  # the endpoint the card names; the agent's own root when None

    def respond(self, handler, body):
        if body is None:
            self.card_gets.append(handler.path)
            if handler.path.endswith("/.well-known/agent-card.json"):
                url = self.peer.url + "/" if self.card_url is None else self.card_url
                handler.reply(200, dict(CARD, url=url))
            else:
                handler.reply(404, b"no", "text/plain")
            return
        msg = json.loads(body)
        self.paths.append(handler.path)
        self.calls.append((msg["method"], msg.get("params")))
        if self.override and self.override(handler, msg):
            return
        try:
            result = getattr(self, msg["method"].replace("/", "_"))(msg.get("params") or {})
            reply = {"jsonrpc": "2.0", "id": msg["id"], "result": result}
        except LookupError as e:
            reply = {"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32001, "message": str(e.args[0])}}
        handler.reply(200, reply)

    def message_send(self, params):
        m = params["message"]
        text = m["parts"][0]["text"]
        if text == "wait":
            self.gate.wait(20)
        answer = {"kind": "message", "messageId": "a-" + m["messageId"], "role": "agent",
                  "parts": [{"kind": "text", "text": "echo: " + text}]}
        if text == "reply with a message":
            return dict(answer, contextId="ctx-direct")
        task_id = m.get("taskId") or "task-%d" % (len(self.tasks) + 1)
        context = m.get("contextId") or "ctx-%d" % (len(self.tasks) + 1)
        answer.update(taskId=task_id, contextId=context)
        task = {"kind": "task", "id": task_id, "contextId": context,
                "status": {"state": "input-required", "message": answer, "timestamp": "2025-01-01T00:00:00Z"},
                "artifacts": [{"artifactId": "art-1", "name": "result",
                               "parts": [{"kind": "data", "data": {"echo": text}}]}],
                "history": [dict(m, taskId=task_id, contextId=context), answer],
                "metadata": {"n": 1}}
        self.tasks[task_id] = task
        return task

    def tasks_get(self, params):
        task = self.tasks.get(params["id"])
        if task is None:
            raise LookupError("Task not found")
        n = params.get("historyLength")
        return dict(task, history=task["history"][-n:]) if n else task

    def tasks_cancel(self, params):
        task = self.tasks.get(params["id"])
        if task is None:
            raise LookupError("Task not found")
        task["status"] = {"state": "canceled"}
        return task
