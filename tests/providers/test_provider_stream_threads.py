"""A provider written in Python streaming into engine runs: the adapter holds
the interpreter lock only for the Python side, so runs on the engine's pool
threads, several at once, neither deadlock nor reorder their tokens."""

import json
import textwrap

import pytest

SCRIPT = textwrap.dedent("""
    import json
    import os
    import threading

    import zelmarik_engine as zk

    MODE = {mode!r}
    PIECES = 20

    class Whole(zk.Provider):
        # Answers with PIECES words named after the node (its instructions)
        # and the run (the user's message). No complete_stream: the adapter
        # streams the whole answer as one chunk.
        def _pieces(self, params):
            tag = params.messages[0].content + ":" + params.messages[-1].content
            return [tag + "/" + str(i) for i in range(PIECES)]

        def complete(self, params):
            c = zk.ChatCompletion()
            c.message.content = " ".join(self._pieces(params))
            return c

        def get_name(self):
            return "tokens"

    class Tokens(Whole):
        # Streams the words one by one, inline or from a Python thread of its own.
        def complete_stream(self, params, on_chunk):
            pieces = self._pieces(params)
            if MODE == "inline":
                for p in pieces:
                    on_chunk(p)
            elif MODE == "thread":
                t = threading.Thread(target=lambda: [on_chunk(p) for p in pieces])
                t.start()
                t.join()
            c = zk.ChatCompletion()
            c.message.content = " ".join(pieces)
            return c

    provider = Whole() if MODE == "fallback" else Tokens()
    node = lambda name: {{"name": name, "type": "llm_call",
                          "config": {{"instructions": name, "output_channel": name + "_out"}}}}
    engine = zk.GraphEngine.compile({{
        "schema_version": 1,
        "channels": {{"messages": {{"reducer": "append", "default": []}}, "left_out": {{}}, "right_out": {{}}}},
        "nodes": [node("left"), node("right")],
        "edges": [{{"from": "__start__", "to": "left"}}, {{"from": "__start__", "to": "right"}}]}},
        zk.NodeContext(provider=provider))
    engine.set_worker_count(4)

    RUNNERS, RUNS = 6, 5
    seen = {{}}
    failures = []

    def runner(k):
        try:
            for r in range(RUNS):
                run = "r%d.%d" % (k, r)
                tokens = {{"left": [], "right": []}}
                def on_event(e):
                    if e.type == zk.GraphEvent.Type.LLM_TOKEN:
                        tokens[e.node_name].append(e.data["token"])
                result = engine.run_stream(zk.RunConfig(input={{"messages": [{{"role": "user", "content": run}}]}}),
                                           on_event)
                seen[run] = [tokens, result.output["left_out"], result.output["right_out"]]
        except BaseException as e:  # noqa: BLE001
            failures.append(repr(e))

    threads = [threading.Thread(target=runner, args=(k,)) for k in range(RUNNERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    if any(t.is_alive() for t in threads):
        print("deadlocked", flush=True)
        os._exit(3)
    print(json.dumps({{"seen": seen, "failures": failures}}))
""")


@pytest.mark.asan
@pytest.mark.parametrize("mode", ["inline", "thread", "fallback"])
def test_concurrent_streaming_runs_on_pool_threads(run_py, mode):
    proc = run_py(SCRIPT.format(mode=mode), timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["failures"] == []
    assert len(out["seen"]) == 6 * 5
    for run, (tokens, left, right) in out["seen"].items():
        for name, text in (("left", left), ("right", right)):
            pieces = ["%s:%s/%d" % (name, run, i) for i in range(20)]
            assert text == " ".join(pieces)
            assert tokens[name] == ([" ".join(pieces)] if mode == "fallback" else pieces)
