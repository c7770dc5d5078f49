"""The model the MCP graph tests run: it asks for every scripted tool call
at once, then answers "done"; `seen` keeps the parameters of each call."""
import json

import zelmarik_engine as zk


class Model(zk.Provider):
    """Asks for the scripted tool calls, then answers "done"."""

    def __init__(self, *calls):
        super().__init__()
        self.calls = list(calls)
        self.seen = []

    def complete(self, params):
        self.seen.append(params)
        c = zk.ChatCompletion()
        c.message.role = "assistant"
        if self.calls:
            c.message.tool_calls = [zk.ToolCall(id="c%d" % i, name=name, arguments=json.dumps(args))
                                    for i, (name, args) in enumerate(self.calls)]
            self.calls = []
        else:
            c.message.content = "done"
        return c

    def get_name(self):
        return "model"
