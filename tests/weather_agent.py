"""The smallest agent: a model that asks for the weather tool once and then
answers, the tool, and the graph that runs them. Shared by the tests of what
Python tools and providers hand the engine."""

import zelmarik_engine as zk

AGENT = {
    "schema_version": 1, "name": "agent",
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": [{"name": "llm", "type": "llm_call"}, {"name": "tools", "type": "tool_dispatch"}],
    "edges": [{"from": "__start__", "to": "llm"},
              {"from": "llm", "condition": "has_tool_calls", "routes": {"tools": "tools", "end": "__end__"}},
              {"from": "tools", "to": "llm"}],
}

ASK = {"messages": [{"role": "user", "content": "hi"}]}


class Tool:
    """The weather tool; execute() answers `answer` as it is."""

    def __init__(self, answer):
        self.answer = answer

    def get_name(self):
        return "weather"

    def get_definition(self):
        return zk.ChatTool("weather", "the weather", {"type": "object"})

    def execute(self, args):
        return self.answer


class Model(zk.Provider):
    """Asks for the weather once, then answers; or answers `reply` as it is.
    `spoil(completion)`, while set, runs on every answer; `shown` records the
    tool names each call was given."""

    def __init__(self, reply=None, spoil=None):
        super().__init__()
        self.reply = reply
        self.spoil = spoil
        self.shown = []

    def get_name(self):
        return "model"

    def complete(self, params):
        self.shown.append([t.name for t in params.tools])
        if self.reply is not None:
            return self.reply
        c = zk.ChatCompletion()
        c.message.role = "assistant"
        if params.messages[-1].role == "user":
            c.message.tool_calls = [zk.ToolCall(id="c1", name="weather", arguments="{}")]
        else:
            c.message.content = "done"
        if self.spoil is not None:
            self.spoil(c)
        return c


def agent(provider, tools=(), store=None):
    ctx = zk.NodeContext(provider=provider, tools=list(tools), model="m")
    return zk.GraphEngine.compile(AGENT, ctx) if store is None else zk.GraphEngine.compile(AGENT, ctx, store)


def ask(provider, tools=()):
    return agent(provider, tools).run(zk.RunConfig(input=ASK))
