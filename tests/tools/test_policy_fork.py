"""A child forked while a call of a tool is in flight (or waiting) under a
tool execution policy: the parent's calls are not the child's, so the child
calls the tool at once, and the parent's call goes on as before. Each case
runs in its own interpreter, whose children are bounded by a timeout."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from slowness import SLOW

pytestmark = pytest.mark.asan

TESTS = Path(__file__).resolve().parents[1]

SCRIPT = textwrap.dedent(f"""
    import os, sys, threading, time
    sys.path.insert(0, {str(TESTS / "tools")!r})
    import zelmarik_engine as zk
    from zelmarik_engine import _zelmarik_testkit as tk
    from tool_helpers import AsyncRecordingTool, Model, agent, call, tool_messages

    parent = os.getpid()
    started = threading.Event()
    release = threading.Event()

    def work(args):
        if os.getpid() != parent:
            return "child"
        started.set()
        release.wait(30)
        return "parent"

    tool = AsyncRecordingTool("lookup", result=work)
    concurrency = sys.argv[1]
    ctl = None
    if concurrency != "process default":
        registry = zk.ToolExecutionPolicyRegistry()
        policy = zk.ToolExecutionPolicy()
        policy.concurrency = getattr(zk.ToolConcurrency, concurrency)
        registry.upsert("lookup", policy)
        ctl = zk.ToolExecutionController(registry)

    def ask():
        engine = agent(Model([call("lookup", {{"q": 1}})], "fin"), [tool], controller=ctl)
        result = engine.run(zk.RunConfig(input={{"messages": [{{"role": "user", "content": "hi"}}]}}))
        return [m["content"] for m in tool_messages(result)]

    answers = {{}}
    threads = [threading.Thread(target=lambda i=i: answers.setdefault(i, ask())) for i in range(2)]
    for t in threads:  # one call inside the tool, one waiting for it (or joining it)
        t.start()
    started.wait(60)
    deadline = time.monotonic() + 60
    while tk.tool_calls_waiting(ctl, "lookup") != 1:
        assert time.monotonic() < deadline, "no call came to wait"
        time.sleep(0.005)
    # ...and every other thread asleep: a sanitizer's allocator is not
    # fork-safe, and a child forked while another thread is inside it
    # could not allocate (the engine's own locks are the subject here).
    def others_asleep():
        me = str(threading.get_native_id())
        for task in os.listdir("/proc/self/task"):
            if task != me:
                with open(f"/proc/self/task/{{task}}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] != "S":
                        return False
        return True
    while not (others_asleep() and (time.sleep(0.005) or others_asleep())):
        assert time.monotonic() < deadline, "the other threads never came to rest"
        time.sleep(0.005)
    pid = os.fork()
    if pid == 0:
        got = []
        threading.Thread(target=lambda: got.append(ask()), daemon=True).start()
        deadline = time.monotonic() + {10 * SLOW}
        while not got and time.monotonic() < deadline:
            time.sleep(0.01)
        os._exit(0 if got == [["child"]] else 3)
    deadline = time.monotonic() + {20 * SLOW}
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.01)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        status = "hung"
    release.set()
    for t in threads:
        t.join(30)
    print(os.waitstatus_to_exitcode(status) if status != "hung" else status, sorted(map(tuple, answers.values())))
""")


@pytest.mark.parametrize("concurrency", ["process default", "KeyedExclusive", "Exclusive", "SingleFlight"])
def test_a_child_forked_during_a_tool_call_calls_the_tool_at_once(concurrency):
    proc = subprocess.run([sys.executable, "-c", SCRIPT, concurrency], capture_output=True, text=True,
                          timeout=120 * SLOW,
                          env={**__import__("os").environ, "PYTHONPATH": ":".join(p for p in sys.path if p)})
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split("\n")[0] == "0 [('parent',), ('parent',)]", proc.stdout + proc.stderr[-3000:]
