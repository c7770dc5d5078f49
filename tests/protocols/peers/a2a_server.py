"""An A2A agent written with the A2A Python SDK (0.3) and its HTTP server, for
the tests. It runs in the peers' own virtual environment.

    a2a_server.py [RPC_PATH [CARD_ORIGIN]]

Listens on a free loopback port and prints "port N" first. JSON-RPC requests
are taken at RPC_PATH (default "/"); the card names CARD_ORIGIN + RPC_PATH
as the endpoint (default: the agent's own origin).

What the agent does with the text it is sent:
  "finish X"   completes a task with an artifact and the answer "done: X"
  "direct X"   answers with a message alone, no task
  "crash"      fails inside the agent
  anything     a task that asks for more input ("echo: ..."), left open
"""
import socket
import sys

import uvicorn

from a2a.server.agent_execution import AgentExecutor, RequestContext
from a2a.server.apps import A2AStarletteApplication
from a2a.server.events import EventQueue
from a2a.server.request_handlers import DefaultRequestHandler
from a2a.server.tasks import InMemoryTaskStore, TaskUpdater
from a2a.types import AgentCapabilities, AgentCard, AgentSkill, Part, TextPart
from a2a.utils import new_agent_text_message, new_task


class EchoAgent(AgentExecutor):
    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        text = context.get_user_input()
        if text == "crash":
            raise RuntimeError("the agent broke down")
        if text.startswith("direct "):
            await event_queue.enqueue_event(new_agent_text_message("direct: " + text[7:], context.context_id))
            return
        task = context.current_task or new_task(context.message)
        if context.current_task is None:
            await event_queue.enqueue_event(task)
        updater = TaskUpdater(event_queue, task.id, task.context_id)
        await updater.start_work()
        if text.startswith("finish "):
            await updater.add_artifact([Part(root=TextPart(text=text[7:].upper()))], name="result")
            await updater.complete(updater.new_agent_message([Part(root=TextPart(text="done: " + text[7:]))]))
            return
        await updater.requires_input(updater.new_agent_message([Part(root=TextPart(text="echo: " + text))]),
                                     final=True)

    async def cancel(self, context: RequestContext, event_queue: EventQueue) -> None:
        task = context.current_task
        await TaskUpdater(event_queue, task.id, task.context_id).cancel()


def main():
    rpc_path = sys.argv[1] if len(sys.argv) > 1 else "/"
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    origin = sys.argv[2] if len(sys.argv) > 2 else "http://127.0.0.1:%d" % port
    card = AgentCard(
        name="SDK Echo", description="An agent of the A2A SDK.", url=origin + rpc_path, version="0.3-test",
        default_input_modes=["text/plain"], default_output_modes=["text/plain"],
        capabilities=AgentCapabilities(streaming=False, push_notifications=False),
        skills=[AgentSkill(id="echo", name="Echo", description="Echoes.", tags=["test"])])
    handler = DefaultRequestHandler(agent_executor=EchoAgent(), task_store=InMemoryTaskStore())
    app = A2AStarletteApplication(agent_card=card, http_handler=handler).build(rpc_url=rpc_path)
    print("port %d" % port, flush=True)
    uvicorn.Server(uvicorn.Config(app, log_level="warning")).run(sockets=[sock])


if __name__ == "__main__":
    main()
