"""Many model calls at once to one loopback server that answers in 1 s.

For N = 1, 50, 200 and 1,000 concurrent calls, wall time of:
  awaited   N `await engine.run_async(cfg)` of a one-node llm_call graph
  threads   `engine.run(cfg)` from N Python threads
  direct    `provider.complete(params)` from N Python threads
  baseline  N plain-Python calls from N threads with urllib.request (the
            standard library's HTTP client), measured in the same run
and, while the awaited calls wait, the process's threads and open files.
Goal: 200 calls in about 1 s (not 7); 1,000 waiting calls hold no more than
10 threads. The threads are listed by name: "python3" the interpreter's
(main, the server), "zelmarik-net" the transfer loop, on which every call
waits, "zelmarik-node" the run threads of awaitable runs (started as work
needs them: a run waiting on its call holds none) and "zelmarik-watch"
their watcher.

Run: PYTHONPATH=python python3 bench/bench_network.py
"""

import asyncio
import json
import os
import resource
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "providers"))

import zelmarik as zk  # noqa: E402
from _model_server import ModelServer  # noqa: E402

SIZES = [1, 50, 200, 1000]
GRAPH = {"schema_version": 1, "name": "ask",
         "channels": {"messages": {"reducer": "append", "default": []}},
         "nodes": [{"name": "llm", "type": "llm_call"}],
         "edges": [{"from": "__start__", "to": "llm"}, {"from": "llm", "to": "__end__"}]}


def cfg():
    return zk.RunConfig(input={"messages": [{"role": "user", "content": "go"}]})


def counts():
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


def thread_names():
    """The process's threads by name: the engine names its own."""
    names = {}
    for t in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/comm" % t) as f:
                name = f.read().strip()
        except OSError:
            continue
        names[name] = names.get(name, 0) + 1
    return ", ".join("%d %s" % (n, name) for name, n in sorted(names.items()))


def in_threads(n, fn):
    start = threading.Barrier(n + 1)
    errors = []

    def one():
        start.wait()
        try:
            fn()
        except Exception as e:  # counted, not raised
            errors.append(e)

    threads = [threading.Thread(target=one) for _ in range(n)]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - t0, len(errors)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 16384), hard))
    server = ModelServer(delay=1.0)
    provider = zk.OpenAIProvider(base_url=server.url, timeout_seconds=30, allow_insecure_loopback=True)
    engine = zk.GraphEngine.compile(GRAPH, zk.NodeContext(provider=provider, model="m"))
    params = zk.CompletionParams(messages=[zk.ChatMessage(role="user", content="go")], model="m")
    body = json.dumps({"model": "m", "messages": [{"role": "user", "content": "go"}]}).encode()

    def plain():
        req = urllib.request.Request(server.url + "/v1/chat/completions", data=body,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            r.read()

    before = counts()
    print("process before the calls: %d threads, %d open files" % before)
    print("%6s %10s %10s %10s %10s   %s" % ("calls", "awaited", "threads", "direct", "baseline",
                                           "while awaited calls wait: threads, open files"))
    for n in SIZES:
        seen = {}

        async def awaited():
            async def watch():
                await asyncio.sleep(0.5)
                seen["c"] = counts()
                seen["names"] = thread_names()
            t0 = time.perf_counter()
            w = asyncio.ensure_future(watch())
            out = await asyncio.gather(*[engine.run_async(cfg()) for _ in range(n)], return_exceptions=True)
            took = time.perf_counter() - t0
            await w
            return took, sum(isinstance(o, BaseException) for o in out)

        a, a_err = asyncio.run(awaited())
        t, t_err = in_threads(n, lambda: engine.run(cfg()))
        d, d_err = in_threads(n, lambda: provider.complete(params))
        b, b_err = in_threads(n, plain)
        errs = a_err + t_err + d_err + b_err
        print("%6d %9.2fs %9.2fs %9.2fs %9.2fs   %d threads (+%d), %d files%s"
              % (n, a, t, d, b, seen["c"][0], seen["c"][0] - before[0], seen["c"][1],
                 "" if not errs else "   FAILED: %d %d %d %d" % (a_err, t_err, d_err, b_err)))
        print("%6s threads while they wait: %s" % ("", seen["names"]))
    # (the server is a daemon thread: it ends with the process)


if __name__ == "__main__":
    main()
