"""Interpreter exit while daemon threads run agent programs: the engine's own
calls into Python (a tool's get_definition and get_name, a node's get_name,
hook callbacks, tool gates, the hand-back of an awaitable run's outcome) and
the finalizers that a conversion's objects run when dropped (a sequence
argument's iterator and items, a number's __index__). The main thread returns
while the threads are mid-run; over many fresh processes, run several at
once, every child exits 0 having printed all it had to (a daemon thread
ended inside that Python code parks instead of unwinding through the
engine)."""

import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest
from slowness import SLOW

pytestmark = pytest.mark.asan

# Fresh processes per case: the exit races show over many; a sanitizer's
# job looks at what each one does, at a quarter of the speed.
CHILDREN = 24 if SLOW == 1 else 12
AT_ONCE = 4

PRELUDE = textwrap.dedent("""
    import asyncio
    import zelmarik_engine as zk
    from daemon_exit import busy, in_daemons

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
        def get_name(self):
            busy()
            return "weather"
        def get_definition(self):
            busy()
            return zk.ChatTool("weather", "the weather", {"type": "object"})
        def execute(self, args):
            return "sunny"

    class Model(zk.Provider):
        def get_name(self):
            return "model"
        def complete(self, params):
            c = zk.ChatCompletion()
            c.message.role = "assistant"
            if params.messages[-1].role == "user":
                c.message.tool_calls = [zk.ToolCall(id="c1", name="weather", arguments="{}")]
            else:
                c.message.content = "done"
            return c

    def agent():
        return zk.GraphEngine.compile(AGENT, zk.NodeContext(provider=Model(), tools=[Tool()], model="m"))

    def ask(engine):
        engine.run(zk.RunConfig(input=ASK))
""")

HOOKED = textwrap.dedent("""
    def hooked():
        engine = agent()
        defs = []
        for i, phase in enumerate((zk.HookPhase.BeforeProviderRequest, zk.HookPhase.AfterProviderResponse,
                                   zk.HookPhase.BeforeToolExecution, zk.HookPhase.AfterToolExecution)):
            d = zk.HookDefinitionData()
            d.definition_id, d.target_id, d.phase = f"d{i}", "t", phase
            defs.append(zk.HookDefinition.create(d))
        engine.set_hook_runtime(zk.create_hook_runtime(defs, {"t": lambda i, t, d: busy()}))
        return engine
""")

GATED = textwrap.dedent("""
    def gated():
        engine = agent()
        def gate(call, context):
            busy()
            return zk.ToolDecision.allow()
        engine.set_tool_gate(gate)
        return engine
""")

AWAITED = textwrap.dedent("""
    def awaiting(engine):
        async def runs():
            # Several runs at once: outcomes come back on the run threads.
            await asyncio.gather(*(engine.run_async(zk.RunConfig(input=ASK)) for _ in range(3)))
            busy()
        asyncio.run(runs())
""")

NAMED_NODE = textwrap.dedent("""
    class Named(zk.GraphNode):
        def get_name(self):
            busy()
            return "n0"
        def run(self, input):
            return None

    zk.NodeFactory.register_type("named", lambda name, config, ctx: Named(name))

    def named():
        return zk.GraphEngine.compile({
            "schema_version": 1, "name": "g", "nodes": [{"name": "n0", "type": "named"}],
            "edges": [{"from": "__start__", "to": "n0"}, {"from": "n0", "to": "__end__"}]}, zk.NodeContext())
""")

DROPPED = textwrap.dedent("""
    class Url(str):
        def __del__(self):
            busy()

    class Urls:
        # A sequence whose iterator has a finalizer, and whose items do.
        def __len__(self):
            return 3
        def __iter__(self):
            return UrlIterator()
        def __getitem__(self, i):
            return Url("u")

    class UrlIterator:
        def __init__(self):
            self.left = 3
        def __iter__(self):
            return self
        def __next__(self):
            if self.left == 0:
                raise StopIteration
            self.left -= 1
            return Url("u")
        def __del__(self):
            busy()

    class Steps:
        def __index__(self):
            busy()
            return 5
""")

CASES = {
    "tools whose get_definition and get_name run Python": ("", "in_daemons(agent, ask)"),
    "hook callbacks": (HOOKED, "in_daemons(hooked, ask)"),
    "tool gates": (GATED, "in_daemons(gated, ask)"),
    "awaitable runs": (AWAITED, "in_daemons(agent, awaiting)"),
    "a node's get_name": (NAMED_NODE, "in_daemons(named, lambda e: (e.run(zk.RunConfig()), named()))"),
    "a sequence argument's iterator and items": (
        DROPPED, "in_daemons(lambda: None, lambda _: zk.ChatMessage(image_urls=Urls()))"),
    "an item list from a generator": (
        DROPPED, "in_daemons(lambda: None, lambda _: zk.ChatMessage(image_urls=(Url('u') for _ in range(3))))"),
    "an int argument's __index__": (DROPPED, "in_daemons(lambda: None, lambda _: zk.RunConfig(max_steps=Steps()))"),
}


@pytest.mark.parametrize("case", CASES)
def test_exit_with_daemon_threads_mid_run(run_py, case):
    setup, start = CASES[case]
    code = PRELUDE + setup + start + "\n"
    with ThreadPoolExecutor(AT_ONCE) as pool:
        children = list(pool.map(lambda _: run_py(code, timeout=240), range(CHILDREN)))
    failed = [c for c in children if (c.returncode, c.stdout) != (0, "exiting\n")]
    assert not failed, (f"{len(failed)} of {CHILDREN} children failed", failed[0].returncode,
                        failed[0].stdout[-500:], failed[0].stderr[-12000:])
