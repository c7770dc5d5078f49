"""A node that runs out of memory fails its run and the process goes on.

Each case runs an `llm_call` graph in a child process under an address-space
limit set a little above the child's size, against a loopback model server in
this process (outside the limit) whose answers are large (or sized so that
the runs' answers together outgrow the room left): one run or many
awaited at once (`run_async`, asyncio.wait), with a small state or one of
100,000 messages (freed under the limit). Every run either succeeds
or fails with MemoryError (or, with no room for a call thread's stack, with
the "no thread could be started" refusal); none hangs, the process exits 0,
and with the limit lifted the same engine runs again. The child holds some
address space back for its own Python code, and lets it go piece by piece
when that code finds none: a MemoryError of its own is not a run's outcome."""
import json
import socket
import sys
import textwrap
import threading
from pathlib import Path

import pytest

from slowness import SANITIZED, SLOW

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "providers"))
from _native_http import LoopbackServer  # noqa: E402

pytestmark = pytest.mark.skipif(
    SANITIZED, reason="an address-space limit cannot hold under a sanitizer (its shadow memory is terabytes)")

CHILD = textwrap.dedent("""
    import asyncio, json, mmap, resource, socket, sys
    import zelmarik_engine as zk

    url, mode, runs, margin, history_size, answer = {url!r}, {mode!r}, {runs}, {margin}, {history}, {answer}
    # One byte to the test for each awaited run that ends: one that ends
    # before the answers are let go never sent its request.
    ended = socket.create_connection(("127.0.0.1", {ended_port}))
    GRAPH = {{"schema_version": 1, "name": "ask",
              "channels": {{"messages": {{"reducer": "append", "default": []}}}},
              "nodes": [{{"name": "llm", "type": "llm_call"}}],
              "edges": [{{"from": "__start__", "to": "llm"}}, {{"from": "llm", "to": "__end__"}}]}}
    # (The answers are bounded by the memory, not by the provider; nor is
    # their time: the test's server holds each answer until every run has
    # asked or ended, and on a busy host the runs' states take minutes to
    # send. A hang is the test's own time bound to catch.)
    provider = zk.OpenAIProvider(base_url=url, allow_insecure_loopback=True, timeout_seconds={hang},
                                 max_stream_response_bytes=4 << 30)
    engine = zk.GraphEngine.compile(GRAPH, zk.NodeContext(provider=provider, model="m"))
    history = [{{"role": "user", "content": "m%d" % i}} for i in range(history_size)]
    cfg = lambda say: zk.RunConfig(input={{"messages": history + [{{"role": "user", "content": say}}]}})
    last = lambda result: result.output["messages"][-1]["content"]

    # The engine's threads are there before the limit.
    assert last(engine.run(cfg("hello"))) == "fine hello"
    async def warm():
        return await asyncio.gather(*[engine.run_async(cfg("hello")) for _ in range(8)])
    assert all(last(r) == "fine hello" for r in asyncio.run(warm()))
    loop = asyncio.new_event_loop()

    outcomes = {{}}
    def count(outcome):
        if isinstance(outcome, MemoryError):
            notes = "".join(getattr(outcome, "__notes__", []))
            # named when there was memory to name it
            assert not notes or "'llm'" in notes, notes
            kind = "MemoryError"
        elif isinstance(outcome, RuntimeError) and "no thread could be started" in str(outcome):
            kind = "NoThread"
        elif isinstance(outcome, BaseException):
            kind = "%s: %s" % (type(outcome).__name__, str(outcome)[:200])
        else:
            kind = "ran" if last(outcome).startswith("xxxx") else "wrong answer"
        outcomes[kind] = outcomes.get(kind, 0) + 1

    # This code's own room: the runs may take all there is, and a MemoryError
    # here would be this code's, not a run's outcome. A step that finds none
    # lets go of a piece and is tried again.
    spare = [mmap.mmap(-1, 4 << 20) for _ in range(8)]
    def with_room(step):
        while True:
            try:
                return step()
            except MemoryError:
                if not spare:
                    raise
                spare.pop().close()

    def one_ended(*_):
        with_room(lambda: ended.sendall(b"."))

    async def awaited():
        futures = [None] * runs
        for i in range(runs):
            try:
                futures[i] = engine.run_async(cfg(big))
                futures[i].add_done_callback(one_ended)
            except MemoryError as e:
                with_room(lambda: count(e))
                one_ended()
        futures = [f for f in futures if f is not None]
        # All awaited at once; then each outcome (a list of them all may not
        # fit in memory).
        while True:
            try:
                await asyncio.wait(futures)
                break
            except MemoryError:
                if not spare:
                    raise
                spare.pop().close()
        for future in futures:
            def take():
                try:
                    outcome = future.result()
                except BaseException as e:
                    outcome = e
                count(outcome)
            with_room(take)

    def address_space():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

    # All the runs could still be given: the margin and every mapping no file
    # backs (the heaps with what they hold free, the reserved space they grow
    # into without more address space, stacks). No allocation lands elsewhere.
    def room():
        free = margin << 20
        with open("/proc/self/maps") as f:
            for line in f:
                fields = line.split()
                if len(fields) < 6 or not fields[5].startswith("/"):
                    start, end = (int(x, 16) for x in fields[0].split("-"))
                    free += end - start
        return free

    # An answer of the given size, or one each such that the runs' answers
    # alone outgrow that room: a run that ran holds its answer until all have
    # ended, however many threads serve them.
    big = "big %d" % (answer if answer is not None else room() // runs + (1 << 20))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (margin << 20), hard))
    try:
        if mode == "sync":
            for _ in range(runs):
                try:
                    count(engine.run(cfg(big)))
                except BaseException as e:
                    count(e)
        else:
            loop.run_until_complete(awaited())
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(json.dumps(outcomes))
    assert last(engine.run(cfg("again"))) == "fine again"
    print("ok")
""")

# (mode, runs, answer KiB, margin MiB, messages in the state). A single run's
# answer (15 MiB) is larger than the heap the warm-up runs leave freed, which
# a 1 MiB answer may fit in. An answer of None is sized in the child, against
# a room that grows with the threads the engine has started (each thread's
# heap reserves its own space): that room over the runs, and 1 MiB more.
CASES = {
    "one run, an answer too large": ("sync", 1, 15 << 10, 0, 0),
    "one run, an answer too large, some room": ("sync", 1, 15 << 10, 8, 0),
    # (The warm-up runs convert that state too, and leave more heap freed.)
    "one run, a state of 100,000 messages": ("sync", 1, 48 << 10, 0, 100_000),
    "8 awaited runs, answers too large": ("async", 8, None, 0, 0),
    # (Their states fit in the heap the 8 warm-up runs' states leave freed.)
    "4 awaited runs, each state 100,000 messages": ("async", 4, None, 0, 100_000),
    "600 awaited runs": ("async", 600, 1 << 10, 0, 0),
    # (600 answers of 200 KiB fit in the heap the allocator has already
    # reserved: no call holds a thread, and so no stack, any longer.)
    "600 awaited runs, some room": ("async", 600, 1 << 10, 20, 0),
    "50 awaited runs, each state 100,000 messages": ("async", 50, 1 << 10, 20, 100_000),
}


# The child's bound, a hang's: its requests may wait longer than it runs.
HANG = 300 * SLOW


@pytest.mark.parametrize("case", CASES)
def test_a_node_out_of_memory_fails_its_run_and_the_process_goes_on(run_py, case):
    mode, runs, answer_kib, margin, history = CASES[case]

    def answer(text):
        return {"choices": [{"message": {"role": "assistant", "content": text}, "finish_reason": "stop"}]}

    # One body of each size asked for, made once (the awaited runs ask for
    # the same size together).
    head, tail = json.dumps(answer("@")).encode().split(b"@")
    bodies = {}

    def body(size):
        with gate:
            if size not in bodies:
                bodies[size] = b"".join((head, b"x" * size, tail))
            return bodies[size]

    # Awaited runs get their answers all at once, once every run has either
    # sent its request or ended without one (the child says so, a byte per
    # ended run; its exit ends the wait too): the answers are then in memory
    # together, however fast the host is.
    gate = threading.Condition()
    arrived, ended, child_gone = [0], [0], [False]

    def reply(request):
        said = request.json["messages"][-1]["content"]
        if said.startswith("big "):
            if mode == "async":
                with gate:
                    arrived[0] += 1
                    gate.notify_all()
                    gate.wait_for(lambda: arrived[0] + ended[0] >= runs or child_gone[0])
            return {"raw": body(int(said.split()[1])), "headers": {"Content-Type": "application/json"}}
        return {"json": answer("fine " + said)}

    listener = socket.create_server(("127.0.0.1", 0))

    def count_ended():
        conn, _ = listener.accept()
        with conn:
            while chunk := conn.recv(4096):
                with gate:
                    ended[0] += len(chunk)
                    gate.notify_all()
        with gate:
            child_gone[0] = True
            gate.notify_all()

    counter = threading.Thread(target=count_ended, daemon=True)
    counter.start()
    server = LoopbackServer()
    try:
        server.reply(reply)
        code = CHILD.format(url=server.url, mode=mode, runs=runs, margin=margin, history=history,
                            answer=None if answer_kib is None else answer_kib << 10,
                            ended_port=listener.getsockname()[1], hang=2 * HANG)
        proc = run_py(code, timeout=HANG)
    finally:
        with gate:
            child_gone[0] = True
            gate.notify_all()
        server.close()
        listener.close()
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-4000:]
    lines = proc.stdout.split()
    assert lines[-1] == "ok", proc.stdout[-2000:] + proc.stderr[-2000:]
    outcomes = json.loads(proc.stdout.splitlines()[-2])
    assert set(outcomes) <= {"ran", "MemoryError", "NoThread"}, outcomes
    assert sum(outcomes.values()) == runs, outcomes
    assert outcomes.get("MemoryError", 0) + outcomes.get("NoThread", 0) > 0, outcomes


# Another C++ library of the process that runs out of memory: its failed
# `new` (with the interpreter lock held, and on many threads at once while
# they unwind) costs what it costs without the engine, before and after the
# engine ran nodes (sync, pooled and awaited runs), and every such thread
# returns. Each figure is the least of a few tries, compared as a ratio.
FOREIGN = textwrap.dedent("""
    import asyncio, json, resource, time
    import zelmarik_engine as zk
    from zelmarik_engine import _zelmarik_testkit as tk
    from engine_helpers import compile_graph, graph, node_type, write

    def address_space():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

    # Each figure is taken under a limit 4 GiB above the process's size (room
    # for the threads' stacks and heaps), where asking for 16 GiB fails.
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    TOO_MUCH = 16 << 30

    def least(step, tries=5):
        best = None
        for _ in range(tries):
            resource.setrlimit(resource.RLIMIT_AS, (address_space() + (4 << 30), hard))
            try:
                start = time.perf_counter()
                step()
                took = time.perf_counter() - start
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            best = took if best is None else min(best, took)
        return best

    def one_thread():
        assert tk.failing_new(TOO_MUCH, 200) == 200

    def threads():
        assert tk.failing_new_in_threads(24, TOO_MUCH, 20) == 24 * 20

    before = {"one thread": least(one_thread), "24 threads": least(threads, 3)}

    def fan(node, input):
        return [zk.Send("part", {"piece": p}) for p in range(4)]

    def part(node, input):
        return write("parts", [input.state.get("piece")])

    FAN = graph({"fan": node_type(fan), "part": node_type(part)}, [("__start__", "fan")],
                {"parts": {"reducer": "append", "default": []}})
    FAN["nodes"][0]["targets"] = ["part"]
    engine = compile_graph(FAN)
    engine.set_worker_count(3)
    assert sorted(engine.run(zk.RunConfig()).output["parts"]) == [0, 1, 2, 3]
    async def awaited():
        return await asyncio.gather(*(engine.run_async(zk.RunConfig()) for _ in range(4)))
    assert all(sorted(r.output["parts"]) == [0, 1, 2, 3] for r in asyncio.run(awaited()))

    after = {"one thread": least(one_thread), "24 threads": least(threads, 3)}
    print(json.dumps({"before": before, "after": after}))
""")


def test_another_librarys_failed_new_costs_the_same_after_engine_runs(run_py):
    proc = run_py(FOREIGN, timeout=300 * SLOW)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-4000:]
    figures = json.loads(proc.stdout.splitlines()[-1])
    for what, before in figures["before"].items():
        assert figures["after"][what] < 10 * before, figures
