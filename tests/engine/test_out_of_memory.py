"""A node that runs out of memory fails its run with a memory error and the
process goes on: an `llm_call` node whose model answer (15 MiB) cannot be
held under a tight address-space limit, in a child process (or, with no
room left for a call thread's stack, whose call is refused); after the limit
is lifted, the same engine runs again."""
import textwrap
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent.parent

CHILD = textwrap.dedent("""
    import json, resource, sys
    sys.path.insert(0, {tests!r}); sys.path.insert(0, {providers!r})
    import zelmarik_engine as zk
    from _native_http import LoopbackServer

    GRAPH = {{"schema_version": 1, "name": "ask",
              "channels": {{"messages": {{"reducer": "append", "default": []}}}},
              "nodes": [{{"name": "llm", "type": "llm_call"}}],
              "edges": [{{"from": "__start__", "to": "llm"}}, {{"from": "llm", "to": "__end__"}}]}}
    answer = lambda text: {{"choices": [{{"message": {{"role": "assistant", "content": text}},
                                          "finish_reason": "stop"}}]}}
    big = json.dumps(answer("x" * (15 << 20))).encode()
    server = LoopbackServer()
    server.reply({{"json": answer("fine")}})
    provider = zk.OpenAIProvider(base_url=server.url, allow_insecure_loopback=True, timeout_seconds=60,
                                 max_stream_response_bytes=64 << 20)
    engine = zk.GraphEngine.compile(GRAPH, zk.NodeContext(provider=provider, model="m"))
    cfg = lambda: zk.RunConfig(input={{"messages": [{{"role": "user", "content": "go"}}]}})

    def run():
        return engine.run(cfg())

    assert run().output["messages"][-1]["content"] == "fine"
    server.reply({{"raw": big, "headers": {{"Content-Type": "application/json"}}}})

    def address_space():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + ({margin} << 20), hard))
    try:
        run()
        outcome = "ran"
    except MemoryError as e:
        outcome = "MemoryError"
        # the node that failed is named
        assert "llm" in "".join(getattr(e, "__notes__", [])) or getattr(e, "node_name", "") == "llm", e
    except RuntimeError as e:
        # With no room for a thread's stack, the call is refused before it
        # is made: the run fails all the same.
        assert "no thread could be started" in str(e), e
        outcome = "NoThread"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(outcome)
    server.reply({{"json": answer("fine again")}})
    assert run().output["messages"][-1]["content"] == "fine again"
    print("ok")
""")


@pytest.mark.parametrize("margin", [0, 8])
def test_a_node_out_of_memory_fails_its_run_and_the_process_goes_on(run_py, margin):
    code = CHILD.format(tests=str(TESTS), providers=str(TESTS / "providers"), margin=margin)
    proc = run_py(code, timeout=120)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-4000:]
    lines = proc.stdout.split()
    assert lines[-1] == "ok" and lines[-2] in ("MemoryError", "NoThread"), proc.stdout[-2000:] + proc.stderr[-2000:]
