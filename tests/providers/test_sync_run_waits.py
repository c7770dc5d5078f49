"""A synchronous run waiting on a model call lets go of the interpreter lock
once for the whole wait: asking for Ctrl-C meanwhile takes no lock. (A
thousand threads in sync runs that each took the lock back every check
queued for it and delayed every run's end by seconds.) Counted, not timed:
the regions the waiting thread entered for a long wait and a short one. Each
piece of the answer that reaches the run wakes it once, and on a busy host
the pieces of one answer come apart (4 regions against 1 was seen): the
bound leaves room for those, where a check every 50 ms would add 30."""
import importlib

import zelmarik_engine as zk

from _model_server import ModelServer

tk = importlib.import_module("zelmarik_engine._zelmarik_testkit")

GRAPH = {"schema_version": 1, "name": "ask",
         "channels": {"messages": {"reducer": "append", "default": []}},
         "nodes": [{"name": "llm", "type": "llm_call"}],
         "edges": [{"from": "__start__", "to": "llm"}, {"from": "llm", "to": "__end__"}]}


def regions_of_one_run(delay):
    server = ModelServer(delay=delay)
    provider = zk.OpenAIProvider(base_url=server.url, timeout_seconds=60, allow_insecure_loopback=True)
    engine = zk.GraphEngine.compile(GRAPH, zk.NodeContext(provider=provider, model="m"))
    before = tk.blocking_regions_entered()
    engine.run(zk.RunConfig(input={"messages": [{"role": "user", "content": "go"}]}))
    return tk.blocking_regions_entered() - before


def test_a_sync_run_takes_the_lock_back_only_when_its_wait_ends():
    short = regions_of_one_run(0.05)
    long = regions_of_one_run(1.5)  # 30 checks for Ctrl-C
    assert long <= short + 10, (short, long)
