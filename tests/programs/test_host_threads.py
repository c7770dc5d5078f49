"""Program handles and hosts across threads: cancel while another thread
waits, dropping a host with runs in flight, many runs at once. Each case runs
in a child interpreter under a timeout."""

import json
import textwrap
from pathlib import Path

import pytest

from child_signals import answering_ctrl_c
from programs_helpers import run_child as run_python

pytestmark = [pytest.mark.asan, pytest.mark.tsan]

PRELUDE = f"import sys; sys.path.insert(0, {str(Path(__file__).parent)!r})\n" + textwrap.dedent("""
    import json, threading, time
    import zelmarik_engine as zk
    from host_program import budget, host_and_version
    S = zk.ProgramTerminalStatus
""")


def child(body, timeout=60):
    proc = run_python(PRELUDE + textwrap.dedent(body), timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_cancel_from_another_thread_while_waiting():
    out = child("""
        host, version = host_and_version()
        handle = host.start(version, {"mode": "sleep", "seconds": 60}, zk.ProgramRunBudget())
        got = {}
        waiter = threading.Thread(target=lambda: got.setdefault("r", handle.wait()))
        waiter.start()
        time.sleep(0.3)
        start = time.monotonic()
        cancelled = handle.cancel()
        run_id = handle.run_id  # readable while another thread waits
        waiter.join(30)
        print(json.dumps({"cancelled": cancelled, "alive": waiter.is_alive(), "status": str(got["r"].status),
                          "seconds": time.monotonic() - start, "again": handle.cancel(),
                          "code": got["r"].failure["code"]}))
    """)
    assert out["cancelled"] is True and out["again"] is False and not out["alive"]
    assert out["status"] == "ProgramTerminalStatus.Cancelled" and out["code"] == "cancelled"
    # The wait ended on the cancel, not on the node's 60 s sleep.
    assert out["seconds"] < 30


def test_dropping_the_host_with_runs_in_flight():
    out = child("""
        host, version = host_and_version(threads=2)
        handles = [host.start(version, {"mode": "sleep", "seconds": 0.5}, zk.ProgramRunBudget()) for _ in range(4)]
        time.sleep(0.1)
        start = time.monotonic()
        del host
        import gc; gc.collect()
        statuses = [str(h.wait().status) for h in handles]
        print(json.dumps({"seconds": time.monotonic() - start, "statuses": statuses}))
    """)
    assert out["statuses"] == ["ProgramTerminalStatus.Cancelled"] * 4
    # The drop waits for the two nodes running (0.5 s each) and cancels the
    # rest: twenty times that is a hang guard only.
    assert out["seconds"] < 20 * 0.5


def test_many_threads_many_runs_on_one_host():
    out = child("""
        host, version = host_and_version(threads=4)
        results, errors = [], []
        def worker():
            try:
                for _ in range(50):
                    results.append(host.run(version, {}, zk.ProgramRunBudget()))
            except Exception as e:
                errors.append(repr(e))
        threads = [threading.Thread(target=worker) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join(90)
        print(json.dumps({"alive": sum(t.is_alive() for t in threads), "errors": errors, "n": len(results),
                          "completed": sum(r.status == S.Completed for r in results),
                          "distinct": len({r.run_id for r in results})}))
    """, timeout=120)
    assert out["alive"] == 0 and out["errors"] == []
    assert out["n"] == out["completed"] == out["distinct"] == 400


def test_interpreter_exit_with_a_run_in_flight():
    proc = run_python(PRELUDE + textwrap.dedent("""
        host, version = host_and_version()
        handle = host.start(version, {"mode": "sleep", "seconds": 0.5}, zk.ProgramRunBudget())
        print("leaving")
    """), timeout=60)
    assert proc.returncode == 0 and "leaving" in proc.stdout, proc.stderr[-3000:]


def test_concurrent_resumes_of_one_paused_run_start_one_attempt():
    # Threads resume the same paused run at once: exactly one may start an
    # attempt, the others are told the run is not waiting.
    out = child("""
        host, version = host_and_version(threads=4)
        rounds = []
        for _ in range(40):
            paused = host.run(version, {"mode": "ask"}, zk.ProgramRunBudget())
            gate = threading.Barrier(8)
            handles, refused = [], []
            def resume():
                gate.wait()
                try:
                    handles.append(host.resume(paused.run_id, "yes"))
                except ValueError:
                    refused.append(1)
            threads = [threading.Thread(target=resume) for _ in range(8)]
            for t in threads: t.start()
            for t in threads: t.join(30)
            results = [h.wait() for h in handles]
            rounds.append({"started": len(handles), "refused": len(refused),
                           "completed": sum(r.status == S.Completed for r in results)})
        print(json.dumps(rounds))
    """, timeout=120)
    assert all(r == {"started": 1, "refused": 7, "completed": 1} for r in out), out



# How the Python node inside the program's graph holds its thread.
HELD = {
    "sleeping-120-s": "time.sleep(120)",
    "blocked-for-good": "threading.Event().wait()",
}
# How the main thread leaves, once the node runs: Ctrl-C while it waits for
# the run, or the script's end with the run in flight.
LEAVE = {
    "ctrl-c": """
        from child_signals import ctrl_c_inside
        try:
            ctrl_c_inside(host.run, version, {}, budget(), ready=lambda: entered.wait(60))
        except KeyboardInterrupt:
            print("interrupted", time.time(), flush=True)
    """,
    "script-end": """
        handle = host.start(version, {}, budget())
        entered.wait(60)
        print("leaving", time.time(), flush=True)
    """,
}


@pytest.mark.parametrize("leave", sorted(LEAVE))
@pytest.mark.parametrize("held", sorted(HELD))
def test_process_exits_promptly_with_a_python_node_running(held, leave):
    # The process exits without waiting for the node, as it does with a
    # plain graph run's node still running.
    import time

    body = textwrap.dedent(f"""
        entered = threading.Event()
        class Held(zk.GraphNode):
            def run(self, input):
                entered.set()
                {HELD[held]}
        zk.NodeFactory.register_type("held_node", lambda n, c, ctx: Held(n))
        rb = zk.ProgramRegistryBuilder()
        rb.add_registered_node("held_node", "1.0.0", "sha256:0")
        host = zk.LocalProgramHost(rb.build(), "tenant", budget())
        source = 'graph("g").node("h", "held_node").edge(START, "h"); entry((input, cmd) => cmd.run("g", {{}}));'
        version = host.compile_admit(zk.ProgramSource.from_javascript("held", source), zk.ProgramRunBudget())
    """) + textwrap.dedent(LEAVE[leave])
    proc = run_python(answering_ctrl_c(PRELUDE + body), timeout=60)
    ended = time.time()
    assert proc.returncode == 0, proc.stderr[-3000:]
    word = "interrupted" if leave == "ctrl-c" else "leaving"
    said = [line.split() for line in proc.stdout.splitlines() if line.startswith(word + " ")]
    assert said, proc.stdout
    # From the moment the main thread leaves to the process's end: well
    # under the 120 s the sleeping node still has to go (the child's start
    # and compile, slow on a loaded machine, do not count; its exit under
    # ThreadSanitizer on two busy cores took 11 s).
    assert ended - float(said[0][1]) < 30, (ended - float(said[0][1]), proc.stdout)
