"""Interpreter exit (sys.exit(3)) while daemon threads loop runs that fail:
Python nodes that raise (inline, and in a pooled fan-out; errors whose
__str__ raises, returns 1 MiB, or returns a str subclass with a finalizer),
tools that raise, hooks that raise, provider errors masked for a secret
(in their text, arguments, notes and attributes; one replaced by a copy),
and conversions whose objects have finalizers (a dict key whose str()
empties its dict, a str() that returns a str subclass). The engine formats
and drops what those failures hold on its own threads; over many fresh
processes, several at once, every child exits with its own code having
printed all it had to."""

import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest
from slowness import SLOW

pytestmark = pytest.mark.asan

CHILDREN = 24 if SLOW == 1 else 12
AT_ONCE = 4

PRELUDE = textwrap.dedent("""
    import sys
    import zelmarik_engine as zk
    from daemon_exit import SECRET, busy, in_daemons, masked_dispatch

    class Dropped:
        # An object whose finalizer runs Python code.
        def __del__(self):
            busy()

    class Failure(ValueError):
        def __str__(self):
            busy()
            return "failed"

    class StrRaises(ValueError):
        def __str__(self):
            busy()
            raise LookupError("no text")

    class StrHuge(ValueError):
        def __str__(self):
            busy()
            return "x" * (1 << 20)

    class StrSubclassed(ValueError):
        def __str__(self):
            busy()
            return Text("failed")

    class Text(str):
        def __del__(self):
            busy()

    FAILURE = Failure  # the class the nodes and tools raise

    def fail(*_):
        held = Dropped()  # in the traceback's frame: dropped with the failure
        busy()
        raise FAILURE()

    class Failing(zk.GraphNode):
        def run(self, input):
            return fail()

    zk.NodeFactory.register_type("failing", lambda name, config, ctx: Failing(name))

    class Fan(zk.GraphNode):
        def run(self, input):
            return [zk.Send("part", {}) for _ in range(3)]

    zk.NodeFactory.register_type("fan", lambda name, config, ctx: Fan(name))

    def inline():
        return zk.GraphEngine.compile({
            "schema_version": 1, "name": "g", "nodes": [{"name": "n", "type": "failing"}],
            "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}]}, zk.NodeContext())

    def pooled():
        engine = zk.GraphEngine.compile({
            "schema_version": 1, "name": "g",
            "nodes": [{"name": "fan", "type": "fan", "targets": ["part"]}, {"name": "part", "type": "failing"}],
            "edges": [{"from": "__start__", "to": "fan"}]}, zk.NodeContext())
        engine.set_worker_count(3)
        return engine

    class Tool:
        def get_name(self):
            return "weather"
        def get_definition(self):
            return zk.ChatTool("weather", "the weather", {"type": "object"})
        def execute(self, args):
            return fail()

    class Model(zk.Provider):
        def get_name(self):
            return "model"
        def complete(self, params):
            c = zk.ChatCompletion()
            c.message.role = "assistant"
            c.message.tool_calls = [zk.ToolCall(id="c1", name="weather", arguments="{}")]
            return c

    def tooled():
        return zk.GraphEngine.compile({
            "schema_version": 1, "name": "agent",
            "channels": {"messages": {"reducer": "append", "default": []}},
            "nodes": [{"name": "llm", "type": "llm_call"}, {"name": "tools", "type": "tool_dispatch"}],
            "edges": [{"from": "__start__", "to": "llm"}, {"from": "llm", "to": "tools"},
                      {"from": "tools", "to": "__end__"}]},
            zk.NodeContext(provider=Model(), tools=[Tool()], model="m"))

    def run_failing(engine, expected=ValueError):
        try:
            engine.run(zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]}))
        except expected:
            return
        raise AssertionError("the run did not fail")

    def hooked():
        # A mandatory hook whose callback raises: the run is blocked with
        # the hook's error text.
        engine = zk.GraphEngine.compile({
            "schema_version": 1, "name": "g", "nodes": [{"name": "n", "type": "failing"}],
            "edges": [{"from": "__start__", "to": "n"}, {"from": "n", "to": "__end__"}]}, zk.NodeContext())
        d = zk.HookDefinitionData()
        d.definition_id, d.target_id, d.phase = "gate", "t", zk.HookPhase.MessageAdmitted
        engine.set_hook_runtime(zk.create_hook_runtime([zk.HookDefinition.create(d)], {"t": fail}))
        return engine

    class Leaks(ValueError):
        def __str__(self):
            busy()
            return "refused " + SECRET

    class Leaking(zk.Provider):
        def get_name(self):
            return "leaking"
        def complete(self, params):
            held = Dropped()
            busy()
            raise Leaks()

    class Refusing(ValueError):
        # Shows a secret in its arguments, notes and attributes, and
        # refuses the subclass the masking would move it to: a masked copy
        # replaces it.
        def __init_subclass__(cls, **kwargs):
            busy()
            raise TypeError("no subclasses")
        def __str__(self):
            busy()
            return "refused " + SECRET

    class LeakingMore(Leaking):
        def complete(self, params):
            held = Dropped()
            busy()
            e = Refusing("key " + SECRET, Dropped())
            e.add_note("note " + SECRET)
            e.detail = {"token": SECRET, "kept": Dropped()}
            raise e

    PROVIDER = Leaking  # the class the masked dispatches' provider is

    def masked(_):
        # A provider's error masked for a secret as its outcome is journaled.
        masked_dispatch(PROVIDER())

    class Emptying:
        # A key whose str() empties its dict: the converter's references to
        # it and its value are then the last ones.
        def __init__(self, owner):
            self.owner = owner
        def __str__(self):
            busy()
            self.owner.clear()
            return "key"
        def __hash__(self):
            return 1
        def __del__(self):
            busy()

    def emptied_dict(_):
        d = {}
        d[Emptying(d)] = Dropped()
        zk.RunConfig(input={"v": d})

    class Shown:
        def __str__(self):
            return Text("shown")

    def shown_text(_):
        zk.RunConfig(input={"v": [Shown(), Shown()]})
""")

CASES = {
    "inline nodes that raise": "in_daemons(inline, run_failing)",
    "nodes raising errors whose str() raises": "FAILURE = StrRaises\nin_daemons(inline, run_failing)",
    "nodes raising errors whose str() is 1 MiB": "FAILURE = StrHuge\nin_daemons(inline, run_failing)",
    "nodes raising errors whose str() is a str subclass":
        "FAILURE = StrSubclassed\nin_daemons(pooled, run_failing)",
    "hooks that raise": "in_daemons(hooked, lambda e: run_failing(e, zk.HookBoundaryBlocked))",
    "provider errors masked for a secret": "in_daemons(lambda: None, masked)",
    "provider errors masked in arguments, notes and attributes, then replaced":
        "PROVIDER = LeakingMore\nin_daemons(lambda: None, masked)",
    "a pooled fan-out of nodes that raise": "in_daemons(pooled, run_failing)",
    "tools that raise": "in_daemons(tooled, run_failing)",
    "a dict key whose str() empties its dict": "in_daemons(lambda: None, emptied_dict)",
    "str() that returns a str subclass": "in_daemons(lambda: None, shown_text)",
}


@pytest.mark.parametrize("case", CASES)
def test_exit_while_daemon_threads_run_what_fails(run_py, case):
    code = PRELUDE + CASES[case] + "\nsys.exit(3)\n"
    with ThreadPoolExecutor(AT_ONCE) as pool:
        children = list(pool.map(lambda _: run_py(code, timeout=240 * SLOW), range(CHILDREN)))
    failed = [c for c in children if (c.returncode, c.stdout) != (3, "exiting\n")]
    assert not failed, (f"{len(failed)} of {CHILDREN} children failed", failed[0].returncode,
                        failed[0].stdout[-500:], failed[0].stderr[-12000:])
