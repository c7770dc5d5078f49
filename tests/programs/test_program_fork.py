"""A program host in processes forked while the parent's threads run programs
on it: its scheduler threads are the parent's, so a run started or resumed
through it in the child fails at once saying why (it would wait for ever),
dropping it there neither joins nor hangs, and a host the child makes runs
as usual; a handle of a run still going at the fork refuses to wait for it
(its result never comes) and one of a finished run gives its result. Each child uses the host from three threads at once; one that
hangs is killed after a bound and reported. Not in the sanitizer jobs
(tests/fork_storm.py)."""
import textwrap
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent

STORM = """
    import gc, sys
    sys.path[:0] = [{here!r}, {tests!r}]
    import zelmarik_engine as zk
    from fork_storm import storm
    from host_program import SOURCE, host_and_version
    S = zk.ProgramTerminalStatus
    INHERITED = "was made before the process forked"

    host, version = host_and_version(threads=2)

    def run(h, v):
        r = h.run(v, {{}}, zk.ProgramRunBudget())
        assert r.status == S.Completed, r.failure

    def refused(call):
        try:
            call()
        except RuntimeError as e:
            assert INHERITED in str(e) and "make a new LocalProgramHost in this process" in str(e), str(e)
        else:
            raise AssertionError("the inherited host ran a program")

    def own(k, j):
        mine, v = host_and_version(owner="child-%d-%d" % (k, j))
        run(mine, v)
        del mine
{child}
    run(host, version)
    codes = storm(busy, child)
    run(host, version)  # the parent's goes on
    print("codes", codes)
"""

CASES = {
    "runs on the inherited host": """
    def busy(k):
        if k % 2:
            host.compile_admit(zk.ProgramSource.from_javascript("again", SOURCE), zk.ProgramRunBudget())
        else:
            run(host, version)
    def child(k, j):
        host.compile_admit(zk.ProgramSource.from_javascript("again", SOURCE), zk.ProgramRunBudget())
        refused(lambda: host.run(version, {}, zk.ProgramRunBudget()))
        refused(lambda: host.start(version, {}, zk.ProgramRunBudget()))
        own(k, j)
""",
    "resumes a paused run on it": """
    paused = [host.start(version, {"mode": "approve"}, zk.ProgramRunBudget()).wait().run_id for _ in range(3)]
    def busy(k):
        run(host, version)
    def child(k, j):
        refused(lambda: host.resume(paused[j], True))
""",
    "waits on handles of the parent's runs": """
    done = host.start(version, {}, zk.ProgramRunBudget())
    done.wait()
    sleeper, slow = host_and_version(owner="sleepy", threads=3)
    going = [sleeper.start(slow, {"mode": "sleep", "seconds": 3}, zk.ProgramRunBudget()) for _ in range(3)]
    def busy(k):
        run(host, version)
    def child(k, j):
        assert done.wait().status == S.Completed and done.try_result() is not None
        assert going[j].try_result() is None
        for call in (going[j].wait, going[j].cancel):
            try:
                call()
            except RuntimeError as e:
                assert "was running when the process forked" in str(e), str(e)
            else:
                raise AssertionError("a run of the parent's ended in the child")
""",
    "drops it while parent threads make hosts": """
    def busy(k):
        if k % 2:
            run(host, version)
        else:
            own(-1, k)
    def child(k, j):
        global host
        if j == 0:
            host = None
            gc.collect()
        own(k, j)
""",
}


@pytest.mark.parametrize("child", list(CASES.values()), ids=list(CASES))
def test_children_forked_while_threads_run_programs(run_py, forking_env, child):
    script = textwrap.dedent(STORM.format(here=str(HERE), tests=str(HERE.parent), child=child))
    out = run_py(script, env=forking_env, timeout=180)
    assert out.returncode == 0, out.stdout + out.stderr[-3000:]
    assert "codes " + str([0] * 12) in out.stdout, out.stdout + out.stderr[-3000:]
