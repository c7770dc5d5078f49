"""A process forked after its hook runtime ran hooks (its hook threads idle,
or still running an observing hook): in the child, blocking hooks run and
are waited for, observing ones are delivered, every time, and the parent's
hooks go on as before. Each case runs in an interpreter of its own; its
children are bounded by a timeout, and one that hangs is killed."""

import textwrap
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent.parent

SCRIPT = textwrap.dedent("""
    import os, signal, sys, threading, time
    sys.path[:0] = [{tests!r} + "/engine", {tests!r} + "/hooks"]
    import zelmarik_engine as zk
    from conftest import definition, simple_engine
    from fork_storm import fork_at_rest, wait_children
    from slowness import SANITIZED

    blocking, observed = [], []
    observed_event = threading.Event()
    slow = threading.Event()  # while clear, observing callbacks of the parent wait

    def block(i, t, d):
        blocking.append(os.getpid())

    def observe(i, t, d):
        observed.append(os.getpid())
        observed_event.set()
        if os.getpid() == parent_pid:
            slow.wait(30)

    parent_pid = os.getpid()
    runtime = zk.create_hook_runtime(
        [definition("b", "block", zk.HookPhase.MessageAdmitted, delivery=zk.HookDelivery.BlockingMandatory),
         definition("o", "observe", zk.HookPhase.MessageAdmitted, delivery=zk.HookDelivery.DurableObservational,
                    failure_mode=zk.HookFailureMode.Continue)],
        {{"block": block, "observe": observe}})
    engine = simple_engine()
    engine.set_hook_runtime(runtime)
    engine.set_checkpoint_store(zk.InMemoryCheckpointStore())

    def runs(n):
        # Each run's blocking hook is waited for; its observing one is seen
        # within the wait.
        for _ in range(n):
            observed_event.clear()
            assert engine.run(zk.RunConfig()).output["out"] == "done"
            # (it never comes if the fork left its delivery stuck: a hang)
            assert observed_event.wait(30), "an observing hook was not delivered"

    {parent}
    pids = []
    for k in range(3):
        pid = fork_at_rest(240) if SANITIZED else os.fork()  # (see fork_storm.fork_at_rest)
        if pid == 0:
            try:
                del blocking[:], observed[:]
                runs(3)
                assert blocking == [os.getpid()] * 3 and observed == [os.getpid()] * 3, (blocking, observed)
            except BaseException as e:
                print("child failed:", repr(e), flush=True)
                os._exit(1)
            os._exit(0)
        pids.append(pid)
    codes = wait_children(pids, 120)
    slow.set()
    runs(2)  # the parent's hooks go on
    print("codes", codes)
""")

# What the parent's runtime did before the fork.
PARENT = {
    # Its hook threads are idle (for some seconds after they ran).
    "hooks ran": "slow.set(); runs(3)",
    # Its observing hook is still running on a hook thread at the fork.
    "an observing hook still running": "runs(1)",
}


# Not in the ThreadSanitizer job: it does not follow a fork made while other
# threads (here the hook threads) run.
@pytest.mark.asan
@pytest.mark.parametrize("parent", list(PARENT.values()), ids=list(PARENT))
def test_a_forked_child_runs_the_hooks_of_the_runtime_it_inherited(run_py, forking_env, parent):
    out = run_py(SCRIPT.format(tests=str(TESTS), parent=parent), env=forking_env, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "codes [0, 0, 0]" in out.stdout, out.stdout + out.stderr


HELD_SCRIPT = textwrap.dedent("""
    import os, sys, threading
    sys.path[:0] = [{tests!r} + "/engine", {tests!r} + "/hooks"]
    import zelmarik_engine as zk
    from conftest import definition, simple_engine
    from fork_storm import fork_at_rest
    from slowness import SANITIZED

    parent_pid = os.getpid()
    entered, release = threading.Event(), threading.Event()
    ran = []

    def block(i, t, d):
        ran.append(os.getpid())
        if os.getpid() == parent_pid and len(d["input"].get("out") or "") > 1000:
            entered.set()
            release.wait(60)

    engine = simple_engine()
    engine.set_hook_runtime(zk.create_hook_runtime(
        [definition("b", "block", zk.HookPhase.MessageAdmitted, delivery=zk.HookDelivery.BlockingMandatory)],
        {{"block": block}}))
    # The parent's hook holds an event past the runner's byte bound at the fork.
    big = threading.Thread(target=lambda: engine.run(zk.RunConfig(input={{"out": "x" * (70 << 20)}})))
    big.start()
    assert entered.wait(60)
    pid = fork_at_rest(240) if SANITIZED else os.fork()  # (see fork_storm.fork_at_rest)
    if pid == 0:
        try:
            del ran[:]
            assert engine.run(zk.RunConfig()).output["out"] == "done"
            assert ran == [os.getpid()], ran
        except BaseException as e:
            print("child failed:", repr(e), flush=True)
            os._exit(1)
        os._exit(0)
    code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    release.set()
    big.join()
    print("code", code)
""")


@pytest.mark.asan
def test_a_forked_child_does_not_count_the_bytes_its_parents_hooks_held(run_py, forking_env):
    # What the parent's executions hold is never given back in the child
    # (their threads are not there): the child's runner counts afresh, so its
    # own hooks run instead of being refused as over the bound.
    out = run_py(HELD_SCRIPT.format(tests=str(TESTS)), env=forking_env, timeout=180)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "code 0" in out.stdout, out.stdout + out.stderr
