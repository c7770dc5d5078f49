"""Interpreter exit while daemon threads are inside a binding that runs the
Python code of an object it was given: an argument converted from a sequence
or a generator, a list extended from an iterable, a value converted to json
through str() or iteration, what a node returned iterated, a state update's
writes read. Each thread sits in that Python code when the
main thread returns; in fresh processes, every child exits 0 (a daemon
thread ended there parks instead of unwinding through the bindings)."""

import textwrap

import pytest

pytestmark = pytest.mark.asan

PRELUDE = textwrap.dedent("""
    import threading, time
    import zelmarik_engine as zk

    THREADS = 4
    inside = threading.Semaphore(0)

    def stay():
        # Python code run by the conversion: tells the main thread it is
        # there, then stays until the interpreter ends the thread.
        inside.release()
        while True:
            time.sleep(0.005)

    def then_stay(*items):
        yield from items
        stay()

    class Seq:
        # Two items; reading the second stays (the iteration is under way).
        def __len__(self):
            return 2
        def __getitem__(self, i):
            if i == 1:
                stay()
            if i > 1:
                raise IndexError(i)
            return "u"

    class Text:
        def __str__(self):
            stay()

    class Iterating(list):
        def __iter__(self):
            return then_stay(*list.__iter__(self))

    class StayingChannel:
        @property
        def channel(self):
            stay()

    class Hinting:
        def __iter__(self):
            return self
        def __next__(self):
            raise StopIteration
        def __length_hint__(self):
            stay()

    def engine_whose_node_returns(make):
        class Returning(zk.GraphNode):
            def run(self, input):
                return make()
        zk.NodeFactory.register_type("returning", lambda name, config, ctx: Returning(name))
        return zk.GraphEngine.compile({
            "schema_version": 1, "name": "g", "nodes": [{"name": "n0", "type": "returning"}],
            "edges": [{"from": "__start__", "to": "n0"}, {"from": "n0", "to": "__end__"}]}, zk.NodeContext())

    def run_in_daemons(call):
        for _ in range(THREADS):
            threading.Thread(target=call, daemon=True).start()
        for _ in range(THREADS):
            assert inside.acquire(timeout=60), "a conversion never got going"
""")

CONVERSIONS = {
    "sequence argument": "zk.ChatMessage('a', '', [], '', '', Seq())",
    "generator argument": "zk.ChatMessage(image_urls=then_stay('u'))",
    "sequence setter": "setattr(zk.ChatMessage(), 'image_urls', Seq())",
    "list class from a list subclass": "zk.ChatMessage(tool_calls=Iterating([zk.ToolCall()]))",
    "list class from an iterable": "zk.ToolCallList(then_stay(zk.ToolCall()))",
    "extend from a generator": "zk.ToolCallList().extend(then_stay(zk.ToolCall()))",
    "extend from a length hint": "zk.ToolCallList().extend(Hinting())",
    "json from str()": "zk.ChannelWrite('c', [1, Text()])",
    "json from a dict key's str()": "zk.Send('n', {'a': 1, Text(): 1})",
    "json from a list subclass": "zk.ChannelWrite('c', Iterating([1]))",
    "a node's result iterated": "engine.run(zk.RunConfig())",
    "update_state's writes iterated": "engine.update_state('t', Iterating([zk.ChannelWrite('c', 1)]))",
    "update_state's write read": "engine.update_state('t', [StayingChannel()])",
}
STATE_ENGINE = "engine = engine_whose_node_returns(lambda: None)\nengine.set_checkpoint_store(zk.InMemoryCheckpointStore())\n"
SETUP = {"a node's result iterated": "engine = engine_whose_node_returns(lambda: then_stay(zk.ChannelWrite('c', 1)))\n",
         "update_state's writes iterated": STATE_ENGINE,
         "update_state's write read": STATE_ENGINE}


@pytest.mark.parametrize("kind", CONVERSIONS)
def test_exit_with_daemon_threads_inside_a_conversion(run_py, kind):
    code = PRELUDE + SETUP.get(kind, "") + f"run_in_daemons(lambda: {CONVERSIONS[kind]})\nprint('exiting', flush=True)\n"
    for _ in range(3):
        done = run_py(code, timeout=120)
        assert (done.returncode, done.stdout) == (0, "exiting\n"), done.stderr[-3000:]
