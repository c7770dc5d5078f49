"""A process forked while its other threads use the engine: a child made at
any moment of a parent's run, awaited run, registration or attachment finds
none of the engine's locks held, and runs, registers and attaches in its turn.
Each case runs in an interpreter of its own, which forks a dozen times while
its threads work; a child that hangs is killed after a bound and reported."""

import textwrap

import pytest

PRELUDE = textwrap.dedent("""
    import asyncio, os, signal, sys, threading, time
    import zelmarik_engine as zk
    from engine_helpers import compile_graph, graph, node_type, write
    from fork_storm import wait_children

    def fan(node, input):
        return [zk.Send("part", {"piece": p}) for p in range(4)]

    def part(node, input):
        return write("parts", [input.state.get("piece")])

    FAN = graph({"fan": node_type(fan), "part": node_type(part)}, [("__start__", "fan")],
                {"parts": {"reducer": "append", "default": []}})
    FAN["nodes"][0]["targets"] = ["part"]
    zk.ConditionRegistry.register_condition("busy_route", lambda state: "__end__")
    ROUTED = graph({"a": node_type(lambda node, input: write("x", 1))},
                   [("__start__", "a"), {"from": "a", "condition": "busy_route"}])

    engine = compile_graph(FAN)
    engine.set_worker_count(3)
    routed = compile_graph(ROUTED)

    def check_fan(result):
        assert sorted(result.output["parts"]) == list(range(4)), result.output

    stop = threading.Event()
    busy = []

    def keep(work):
        # Runs `work` over and over on a thread of its own until the forks are done.
        started = threading.Event()
        def loop():
            try:
                while not stop.is_set():
                    work()
                    started.set()
            except BaseException as e:
                print("parent thread failed:", repr(e), flush=True)
                started.set()
        t = threading.Thread(target=loop)
        t.start()
        busy.append((t, started))

""")

# What the parent's threads keep doing while it forks.
PARENT = {
    "pooled runs": "keep(lambda: check_fan(engine.run(zk.RunConfig())))",
    "awaited runs": textwrap.dedent("""\
        async def awaited():
            for r in await asyncio.gather(*(engine.run_async(zk.RunConfig()) for _ in range(3))):
                check_fan(r)
        keep(lambda: asyncio.run(awaited()))"""),
    "runs with a deadline through a registered condition":
        "keep(lambda: routed.run(zk.RunConfig(), zk.RunMetadata(timeout_ms=60_000)))",
    "registrations": textwrap.dedent("""\
        keep(lambda: zk.ConditionRegistry.register_condition("busy_other", lambda state: "__end__"))"""),
    "attachments and worker counts": textwrap.dedent("""\
        spare, sizes = compile_graph(FAN), iter(range(10**9))
        def attach():
            spare.set_checkpoint_store(zk.InMemoryCheckpointStore())
            spare.set_worker_count(2 + next(sizes) % 2)
            check_fan(spare.run(zk.RunConfig()))
        keep(attach)"""),
}

# What each child does with what it inherited.
CHILD = textwrap.dedent("""
    def child():
        check_fan(engine.run(zk.RunConfig()))
        async def awaited():
            return await asyncio.gather(*(engine.run_async(zk.RunConfig()) for _ in range(2)))
        for r in asyncio.run(awaited()):
            check_fan(r)
        zk.ConditionRegistry.register_condition("busy_route", lambda state: "__end__")
        assert routed.run(zk.RunConfig(), zk.RunMetadata(timeout_ms=60_000)).output["x"] == 1
        engine.set_checkpoint_store(zk.InMemoryCheckpointStore())
        check_fan(engine.run(zk.RunConfig(thread_id="child")))
""")


@pytest.mark.parametrize("parent", list(PARENT.values()), ids=list(PARENT))
def test_a_child_forked_while_threads_use_the_engine_runs(run_py, forking_env, parent):
    forks = 12
    script = PRELUDE + parent + "\n" + CHILD + textwrap.dedent(f"""
        for t, started in busy:
            started.wait(60)
        pids = []
        for k in range({forks}):
            time.sleep(0.01)
            pid = os.fork()
            if pid == 0:
                try:
                    child()
                except BaseException as e:
                    print("child failed:", repr(e), flush=True)
                    os._exit(1)
                os._exit(0)
            pids.append(pid)
        stop.set()  # the children run with the machine to themselves
        codes = wait_children(pids, 60)
        for t, started in busy:
            t.join()
        child()  # the parent goes on as before
        print("codes", codes)
        """)
    out = run_py(script, env=forking_env, timeout=180)
    assert out.returncode == 0, out.stdout + out.stderr
    assert f"codes {[0] * forks}" in out.stdout, out.stdout + out.stderr
    assert "failed" not in out.stdout, out.stdout + out.stderr
