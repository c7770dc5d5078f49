"""The asynchronous runtime at interpreter exit, in fresh processes: runs in
flight or loops closed under them never crash or hang the exit, and the exit
code stays the program's."""

import textwrap

import pytest

pytestmark = [pytest.mark.asan, pytest.mark.tsan]

PRELUDE = """
import asyncio, os, sys, threading, time
import zelmarik_engine as zk
from async_helpers import HangingServer, USER_TURN, chain, compile_graph, counting, graph, model_engine, node_type, polling
started, stopped = threading.Event(), threading.Event()
slow = compile_graph(chain(polling(started, stopped, seconds=60), counting("after", [])))

def busy(node, input):
    started.set()
    time.sleep(1)  # Python code that does not look at its token

busy_engine = compile_graph(chain(node_type(busy), counting("after", [])))

async def start(engine, cfg=None, stream=None):
    cfg = cfg or zk.RunConfig()
    fut = engine.run_stream_async(cfg, stream) if stream else engine.run_async(cfg)
    await asyncio.get_running_loop().run_in_executor(None, started.wait, 30)
    return fut
"""

CASES = {
    "loop closed with a run in flight": """
        asyncio.run(start(slow))
        print("ok")
    """,
    "loop left open with a run in flight": """
        loop = asyncio.new_event_loop()
        loop.run_until_complete(start(slow))
        print("ok")
    """,
    "streaming run with a worker pool in flight": """
        def fan(node, input):
            return [zk.Send("work", {"i": i}) for i in range(4)]
        defn = graph({"fan": node_type(fan), "work": polling(started, stopped, seconds=60)}, [("__start__", "fan")])
        defn["nodes"][0]["targets"] = ["work"]
        engine = compile_graph(defn)
        engine.set_worker_count(4)
        asyncio.run(start(engine, stream=lambda e: None))
        print("ok")
    """,
    "model call in flight": """
        server = HangingServer()
        async def main():
            fut = model_engine(server, counting("after", [])).run_async(zk.RunConfig(input=USER_TURN))
            await asyncio.get_running_loop().run_in_executor(None, server.received.wait, 30)
        asyncio.run(main())
        print("ok")
    """,
    "node busy in Python code at exit": """
        asyncio.run(start(busy_engine))
        print("ok")
    """,
    "runtime idle at exit": """
        async def main():
            return await compile_graph(chain(counting("n", []))).run_async(zk.RunConfig())
        asyncio.run(main())
        print("ok")
    """,
    "run awaited by a daemon thread's running loop": """
        async def daemon_main():
            try:
                await slow.run_async(zk.RunConfig())
            except RuntimeError:
                pass  # the exit cancelled the run (when this loop gets to hear of it)
        threading.Thread(target=lambda: asyncio.run(daemon_main()), daemon=True).start()
        started.wait(30)
        print("ok")
    """,
}


@pytest.mark.parametrize("body", CASES.values(), ids=list(CASES))
def test_exit_with_runs_in_flight_is_clean(run_py, body):
    out = run_py(PRELUDE + textwrap.dedent(body), timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
    assert "Traceback" not in out.stderr and "Warning" not in out.stderr, out.stderr


@pytest.mark.parametrize("ending, code", [("sys.exit(3)", 3), ("os._exit(4)", 4), ("raise SystemExit(0)", 0)])
def test_exit_code_is_kept(run_py, ending, code):
    out = run_py(PRELUDE + f"asyncio.run(start(slow))\n{ending}\n", timeout=60)
    assert out.returncode == code, out.stderr
    assert "Traceback" not in out.stderr, out.stderr


def test_uncaught_error_with_a_run_in_flight(run_py):
    out = run_py(PRELUDE + "asyncio.run(start(slow))\nraise KeyError('mine')\n", timeout=60)
    assert out.returncode == 1
    assert out.stderr.count("Traceback") == 1 and "KeyError: 'mine'" in out.stderr


def test_a_result_that_outlives_its_loop_is_reported(run_py):
    body = """
        import warnings
        release, reported = threading.Event(), threading.Event()
        show = warnings.showwarning
        def showwarning(*args, **kwargs):
            show(*args, **kwargs)
            reported.set()
        warnings.showwarning = showwarning
        def hold(node, input):
            started.set()
            release.wait(30)
            return zk.ChannelWrite("x", 1)
        held = compile_graph(chain(node_type(hold)))
        failing = compile_graph(chain(node_type(hold), node_type(lambda n, i: 1 / 0)))
        for engine in (held, failing):
            started.clear(); release.clear(); reported.clear()
            asyncio.run(start(engine))       # the loop closes under the run
            release.set()
            assert reported.wait(30)         # the run has ended and said so
        print("ok")
    """
    out = run_py(PRELUDE + textwrap.dedent(body), timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok" and "Traceback" not in out.stderr
    lines = [line for line in out.stderr.splitlines() if "RuntimeWarning" in line]
    assert len(lines) == 2, out.stderr
    assert "GraphEngine.run_async() was dropped: its event loop was closed before the run ended" in lines[0]
    assert ("it failed with zelmarik: node 'n1' failed after 1 attempt: ZeroDivisionError: division by zero"
            in lines[1])


def test_no_runs_start_once_the_runtime_has_shut_down(run_py):
    # atexit runs its handlers last registered first: this one runs after the
    # runtime's own exit hook.
    body = """
        import atexit
        def late():
            async def main():
                try:
                    compile_graph(chain(counting("n", []))).run_async(zk.RunConfig())
                except RuntimeError as e:
                    print(e)
            asyncio.run(main())
        atexit.register(late)
        async def main():
            return await compile_graph(chain(counting("n", []))).run_async(zk.RunConfig())
        asyncio.run(main())
    """
    out = run_py(PRELUDE + textwrap.dedent(body), timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == ("zelmarik: the asynchronous runtime has shut down (the interpreter is exiting); "
                                  "no new awaitable runs can start")


NEVER_RETURNS = """
def sleeping(node, input):
    started.set()
    while True:
        time.sleep(0.01)           # never looks at its token

def spinning(node, input):
    started.set()
    while True:
        pass

stuck = {"sleeping": compile_graph(chain(node_type(sleeping))), "spinning": compile_graph(chain(node_type(spinning)))}
"""


@pytest.mark.parametrize("node", ["sleeping", "spinning"])
@pytest.mark.parametrize("ending, code", [("print('ok')", 0), ("sys.exit(3)", 3), ("raise KeyError('mine')", 1)])
def test_exit_does_not_wait_for_a_node_that_never_returns(run_py, node, ending, code):
    body = NEVER_RETURNS + f"asyncio.run(start(stuck[{node!r}]))\n{ending}\n"
    out = run_py(PRELUDE + body, timeout=60)
    assert out.returncode == code, out.stderr
    assert "Fatal Python error" not in out.stderr and "Warning" not in out.stderr, out.stderr
    assert out.stderr.count("Traceback") == (1 if code == 1 else 0), out.stderr
