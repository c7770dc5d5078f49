"""A process forked while other threads save through a checkpoint store: the
child's first saves through the store it inherited neither hang nor fail,
whatever the parent's threads were doing at the fork (SQLite file, PostgreSQL,
in memory; runs saving on engine threads without the interpreter lock). And a
fork while a save waits for another process's lock waits for that save.
Each case runs in an interpreter of its own; its children are bounded by a
timeout, and one that hangs is killed and reported."""

import textwrap
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent.parent

PRELUDE = textwrap.dedent("""
    import os, signal, sys, threading, time
    sys.path[:0] = [{tests!r} + "/engine", {tests!r} + "/stores"]
    import zelmarik_engine as zk
    from engine_helpers import compile_graph, graph, node_type, write
    from fork_storm import wait_children
""")

# Each run saves eight steps of a state of many channels, one of which each
# step changes: the store matches the rest against the parent's channels it
# remembers, under its lock, which a fork often lands in.
SAVERS = textwrap.dedent("""
    CHANNELS = 1500

    def step(node, input):
        n = (input.state.get("n") or 0) + 1
        return [write("n", n), write(f"c{{n % CHANNELS}}", n)]

    zk.ConditionRegistry.register_condition(
        "fork_saves_route", lambda state: "a" if (state.get("n") or 0) % 8 else "__end__")
    definition = graph({{"a": node_type(step)}}, [("__start__", "a"), {{"from": "a", "condition": "fork_saves_route"}}],
                       {{**{{f"c{{i}}": {{"default": i}} for i in range(CHANNELS)}}, "n": {{"default": 0}}}})
    engine = compile_graph(definition)
    engine.set_checkpoint_store(store)

    saved = [threading.Event() for _ in range({threads})]
    stop = threading.Event()

    def saver(k):
        i = 0
        while not stop.is_set():
            engine.run(zk.RunConfig(thread_id=f"parent-{{k}}-{{i % 50}}"))
            saved[k].set()
            i += 1

    threads = [threading.Thread(target=saver, args=(k,)) for k in range({threads})]
    for t in threads:
        t.start()
    for e in saved:
        e.wait(60)
""")

CHILD = textwrap.dedent("""
    def child(k):
        # Saves through the inherited store, by a run and directly, and reads
        # them back.
        thread = f"child-{k}"
        result = engine.run(zk.RunConfig(thread_id=thread))
        assert result.output["n"] == 8, result.output
        assert store.load_latest(thread).channel_values["n"] == 8
        cp = zk.Checkpoint()
        cp.id = zk.Checkpoint.generate_id()
        cp.thread_id = thread + "-direct"
        cp.channel_values = {"x": k}
        store.save(cp)
        assert store.load_latest(thread + "-direct").channel_values == {"x": k}
""")

# Takes the write lock of the file argv[1], and lets go of it 1.5 s after a
# line comes in.
HOLDER = """
import sqlite3, sys, time
con = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)
con.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
sys.stdin.readline()
time.sleep(1.5)
con.execute("COMMIT")
"""

STORES = {
    "sqlite": "zk.SqliteCheckpointStore({path!r})",
    "postgres": "zk.PostgresCheckpointStore({dsn!r}, pool_size=4)",
    "memory": "zk.InMemoryCheckpointStore()",
}


# In neither sanitizer job: AddressSanitizer's allocator (this toolchain's)
# has no fork handler, so a child forked while other threads allocate can
# find its lock copied held and hang inside the sanitizer; ThreadSanitizer
# does not follow a fork made while other threads run (the child's runtime
# state is the parent's, half-updated), so its children fail or hang there.
@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("kind", list(STORES))
def test_every_child_saves_through_the_store_it_inherited(run_py, forking_env, request, tmp_path, kind, threads):
    dsn = request.getfixturevalue("postgres").dsn if kind == "postgres" else ""
    store = STORES[kind].format(path=str(tmp_path / "fork.db"), dsn=dsn)
    forks = 12
    script = PRELUDE.format(tests=str(TESTS)) + f"store = {store}\n" + SAVERS.format(threads=threads) + CHILD + \
        textwrap.dedent(f"""
        pids = []
        for k in range({forks}):
            time.sleep(0.01)
            pid = os.fork()
            if pid == 0:
                try:
                    child(k)
                except BaseException as e:
                    print("child failed:", repr(e), flush=True)
                    os._exit(1)
                os._exit(0)
            pids.append(pid)
        stop.set()  # the children run with the machine to themselves
        codes = wait_children(pids, 120)
        for t in threads:
            t.join()
        child(99)  # the parent's store goes on as before
        print("codes", codes)
        """)
    out = run_py(script, env=forking_env, timeout=240)
    assert out.returncode == 0, out.stdout + out.stderr
    assert f"codes {[0] * forks}" in out.stdout, out.stdout + out.stderr


@pytest.mark.asan
def test_fork_during_a_lock_wait_waits_for_the_save(run_py, tmp_path):
    # Another process holds the file's write lock; a run of ours saves and
    # waits for it (without the interpreter lock). fork() waits for that save
    # to end (docs/checkpoints.md: holding the interpreter lock meanwhile), so
    # the child inherits no transaction part way: it finds the save done and
    # saves at once.
    path = str(tmp_path / "locked.db")
    script = PRELUDE.format(tests=str(TESTS)) + textwrap.dedent(f"""
        import subprocess
        from store_helpers import make_checkpoint
        store = zk.SqliteCheckpointStore({path!r})
        store.save(make_checkpoint("warm", {{"a": 0}}))
        holder = subprocess.Popen([sys.executable, "-c", {HOLDER!r}, {path!r}], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline().strip() == "locked"

        ran = threading.Event()
        def node(n, i):
            ran.set()
            return write("x", 1)
        engine = compile_graph(graph({{"a": node_type(node)}}, [("__start__", "a")]))
        engine.set_checkpoint_store(store)
        waiting = threading.Thread(target=lambda: engine.run(zk.RunConfig(thread_id="waits")))
        holder.stdin.write("hold\\n")  # the holder lets go 1.5 s from now
        holder.stdin.flush()
        waiting.start()
        assert ran.wait(30)
        time.sleep(0.2)  # the run's save is in SQLite's busy wait
        pid = os.fork()
        if pid == 0:
            seen = store.load_latest("waits") is not None
            store.save(make_checkpoint("child", {{"a": 1}}))
            os._exit(0 if seen and store.load_latest("child").channel_values == {{"a": 1}} else 1)
        print("codes", wait_children([pid], 30))
        waiting.join(30)
        assert holder.wait(30) == 0
    """)
    out = run_py(script, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "codes [0]" in out.stdout, out.stdout + out.stderr
