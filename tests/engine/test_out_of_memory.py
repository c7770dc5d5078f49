"""A node that runs out of memory fails its run and the process goes on.

Each case runs an `llm_call` graph in a child process under an address-space
limit set a little above the child's size, against a loopback model server in
this process (outside the limit) whose answers are large: one run or many
awaited at once (`run_async`, asyncio.gather), with a small state or one of
100,000 messages (whose clean-up itself allocates). Every run either succeeds
or fails with MemoryError (or, with no room for a call thread's stack, with
the "no thread could be started" refusal); none hangs, the process exits 0,
and with the limit lifted the same engine runs again."""
import json
import sys
import textwrap
from pathlib import Path

import pytest

from slowness import SANITIZED, SLOW

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "providers"))
from _native_http import LoopbackServer  # noqa: E402

pytestmark = pytest.mark.skipif(
    SANITIZED, reason="an address-space limit cannot hold under a sanitizer (its shadow memory is terabytes)")

CHILD = textwrap.dedent("""
    import asyncio, json, resource, sys
    import zelmarik_engine as zk

    url, mode, runs, margin, history_size = {url!r}, {mode!r}, {runs}, {margin}, {history}
    GRAPH = {{"schema_version": 1, "name": "ask",
              "channels": {{"messages": {{"reducer": "append", "default": []}}}},
              "nodes": [{{"name": "llm", "type": "llm_call"}}],
              "edges": [{{"from": "__start__", "to": "llm"}}, {{"from": "llm", "to": "__end__"}}]}}
    provider = zk.OpenAIProvider(base_url=url, allow_insecure_loopback=True, timeout_seconds=120,
                                 max_stream_response_bytes=64 << 20)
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

    async def awaited():
        futures = []
        for _ in range(runs):
            try:
                futures.append(engine.run_async(cfg("big")))
            except MemoryError as e:
                count(e)
        # All awaited at once; then each outcome (a list of them all may not
        # fit in memory).
        await asyncio.wait(futures)
        for future in futures:
            try:
                count(future.result())
            except BaseException as e:
                count(e)

    def address_space():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (margin << 20), hard))
    try:
        if mode == "sync":
            for _ in range(runs):
                try:
                    count(engine.run(cfg("big")))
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

# (mode, runs, answer KiB, margin MiB, messages in the state)
CASES = {
    "one run, an answer too large": ("sync", 1, 15 << 10, 0, 0),
    "one run, an answer too large, some room": ("sync", 1, 15 << 10, 8, 0),
    "one run, a state of 100,000 messages": ("sync", 1, 1 << 10, 0, 100_000),
    "8 awaited runs, answers too large": ("async", 8, 15 << 10, 0, 0),
    "4 awaited runs, each state 100,000 messages": ("async", 4, 1 << 10, 0, 100_000),
}
# Not yet held (docs/engine.md): many runs failing at once can spend the
# memory held back for their clean-ups (a JSON value's destructor then ends
# the process, seen with 600 awaited runs on a loaded machine), and an
# awaited run can be left unfinished (most likely its outcome's hand-back to
# the loop fails for want of memory, and is dropped with a warning that
# there is no memory to show).
KNOWN = {
    "600 awaited runs": ("async", 600, 1 << 10, 0, 0),
    "600 awaited runs, small answers, some room": ("async", 600, 200, 50, 0),
    "50 awaited runs, each state 100,000 messages": ("async", 50, 1 << 10, 20, 100_000),
}
NOT_HELD = pytest.mark.skip(reason="not yet held: may end the process or leave an awaited run unfinished")
PARAMS = [pytest.param(case, id=case) for case in CASES] + [
    pytest.param(case, id=case, marks=NOT_HELD) for case in KNOWN]


@pytest.mark.parametrize("case", PARAMS)
def test_a_node_out_of_memory_fails_its_run_and_the_process_goes_on(run_py, case):
    mode, runs, answer_kib, margin, history = {**CASES, **KNOWN}[case]

    def answer(text):
        return {"choices": [{"message": {"role": "assistant", "content": text}, "finish_reason": "stop"}]}

    big = json.dumps(answer("x" * (answer_kib << 10))).encode()

    def reply(request):
        said = request.json["messages"][-1]["content"]
        if said == "big":
            return {"raw": big, "headers": {"Content-Type": "application/json"}}
        return {"json": answer("fine " + said)}

    server = LoopbackServer()
    try:
        server.reply(reply)
        code = CHILD.format(url=server.url, mode=mode, runs=runs, margin=margin, history=history)
        proc = run_py(code, timeout=300 * SLOW)
    finally:
        server.close()
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-4000:]
    lines = proc.stdout.split()
    assert lines[-1] == "ok", proc.stdout[-2000:] + proc.stderr[-2000:]
    outcomes = json.loads(proc.stdout.splitlines()[-2])
    assert set(outcomes) <= {"ran", "MemoryError", "NoThread"}, outcomes
    assert sum(outcomes.values()) == runs, outcomes
    assert outcomes.get("MemoryError", 0) + outcomes.get("NoThread", 0) > 0, outcomes
