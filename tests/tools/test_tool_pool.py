"""Where Python tools run: plain ones inline on the engine thread that awaits
them, AsyncTool instances on the process-wide tool pool, which is built at the
first AsyncTool call with ZELMARIK_TOOL_THREADS threads."""

import textwrap
import threading

import pytest

import zelmarik_engine as zk
from tool_helpers import AsyncRecordingTool, Model, RecordingTool, agent, ask, call, in_threads


def thread_names():
    import os
    names = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names[int(tid)] = f.read().strip()
        except FileNotFoundError:
            pass
    return names


def test_inline_tools_run_on_the_engine_thread_and_async_tools_on_the_pool():
    inline = RecordingTool("inline")
    pooled = AsyncRecordingTool("pooled")
    ask(agent(Model([call("inline"), call("pooled")], "fin"), [inline, pooled]))
    (_, inline_thread), = inline.calls
    (_, pool_thread), = pooled.calls
    assert inline_thread == threading.get_native_id()  # run() runs the graph on the caller's thread
    assert thread_names()[pool_thread] == "zk-tool"


def test_async_tool_results_and_failures_come_back():
    def fail(args):
        raise LookupError("from the pool")

    ok = AsyncRecordingTool("ok", result=lambda a: "pooled " + a["x"])
    result = ask(agent(Model([call("ok", {"x": "y"})], "fin"), [ok]))
    assert result.output["messages"][2]["content"] == "pooled y"
    with pytest.raises(LookupError, match="from the pool"):
        ask(agent(Model([call("bad")], "fin"), [AsyncRecordingTool("bad", result=fail)]))


POOL_PROBE = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, {tests!r})
    from tool_helpers import AsyncRecordingTool, RecordingTool, Model, agent, ask, call

    def pool_threads():
        n = 0
        for tid in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{{tid}}/comm") as f:
                    n += f.read().strip() == "zk-tool"
            except FileNotFoundError:
                pass
        return n

    before = pool_threads()
    ask(agent(Model([call("plain")], "fin"), [RecordingTool("plain")]))
    after_plain = pool_threads()
    ask(agent(Model([call("pooled")], "fin"), [AsyncRecordingTool("pooled")]))
    print(before, after_plain, pool_threads())
""")


@pytest.mark.parametrize("value, threads", [
    (None, 32), ("8", 8), ("1", 1), ("1024", 1024), ("1025", 32), ("0", 32), ("-4", 32), ("abc", 32),
    ("0x10", 32), ("16abc", 16), (" 4", 4),
])
def test_the_pool_is_built_at_the_first_async_call_with_the_configured_size(run_py, value, threads):
    import os
    env = {"ZELMARIK_TOOL_THREADS": value} if value is not None else {}
    code = POOL_PROBE.format(tests=os.path.dirname(__file__))
    if value is None:
        code = "import os; os.environ.pop('ZELMARIK_TOOL_THREADS', None)\n" + code
    proc = run_py(code, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["0", "0", str(threads)]


@pytest.mark.asan
def test_interpreter_exit_with_a_built_pool_and_a_live_engine(run_py):
    import os
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from tool_helpers import AsyncRecordingTool, Model, agent, ask, call
        engine = agent(Model([call("p"), call("p")], "fin"), [AsyncRecordingTool("p")])
        ask(engine)
        print("done")
    """)
    proc = run_py(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "done"


@pytest.mark.asan
def test_many_async_calls_from_several_python_threads():
    tool = AsyncRecordingTool("p")
    policies = zk.ToolExecutionPolicyRegistry()
    reentrant = zk.ToolExecutionPolicy()
    reentrant.concurrency = zk.ToolConcurrency.Reentrant
    policies.upsert("p", reentrant)
    controller = zk.ToolExecutionController(policies)
    def worker():
        for _ in range(5):
            ask(agent(Model([call("p", {"i": i}) for i in range(6)], "fin"), [tool], controller=controller))

    assert in_threads(*[worker] * 4) == []
    assert len(tool.calls) == 4 * 5 * 6
