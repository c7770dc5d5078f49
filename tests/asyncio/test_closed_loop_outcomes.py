"""Awaitable runs whose event loop is closed while their outcomes are on the
way: every outcome either completes its future or is reported by one
RuntimeWarning, whether it was already queued on the loop when it closed or
came after; cancelled runs are dropped quietly. Each case runs in an
interpreter of its own."""

import textwrap

import pytest

pytestmark = [pytest.mark.asan, pytest.mark.tsan]

SCRIPT = textwrap.dedent("""
    import asyncio, threading, time, warnings
    import zelmarik_engine as zk
    from async_helpers import chain, compile_graph, node_type, write

    N = {runs}
    ran = []
    all_ran = threading.Event()
    lock = threading.Lock()
    go = threading.Event()  # the runs end once the loop has stopped

    def node(n, input):
        go.wait(60)
        with lock:
            ran.append(1)
            if len(ran) == N:
                all_ran.set()
        {node_extra}
        return write("x", 1)

    engine = compile_graph(chain(node_type(node)))

    class CountingLoop(asyncio.SelectorEventLoop):
        # Counts the hand-backs queued on it by call_soon_threadsafe from the
        # runs' threads (a loop that cannot watch a file is woken that way).
        handed = 0
        def call_soon_threadsafe(self, *args, **kwargs):
            handle = super().call_soon_threadsafe(*args, **kwargs)
            type(self).handed += 1
            return handle

        def queued(self):
            # Outcomes wait for it: a hand-back queued, or a file it watches
            # other than its own wake-up is ready.
            own = self._ssock.fileno()
            return self.handed > 0 or any(key.fd != own for key, _ in self._selector.select(0))
    {loop_kind}

    warned = []
    def showwarning(message, category, *args, **kwargs):
        if category is RuntimeWarning and "was dropped" in str(message):
            warned.append(str(message))
    warnings.showwarning = showwarning
    warnings.simplefilter("always")

    loop = CountingLoop()
    futures = []
    async def start():
        for _ in range(N):
            futures.append(engine.run_async(zk.RunConfig()))
    loop.run_until_complete(start())
    {before_close}
    go.set()
    # The runs end while the loop is not running: the first outcomes queue on
    # it; closing it drops what is queued, and later outcomes find it closed.
    assert all_ran.wait(60)
    deadline = time.monotonic() + 30
    while not loop.queued() and time.monotonic() < deadline:
        time.sleep(0.001)
    loop.close()
    cancelled = sum(f.cancelled() for f in futures)
    # Every outcome is accounted for: done, or warned about.
    deadline = time.monotonic() + 30
    while sum(f.done() for f in futures) - cancelled + len(warned) < N - cancelled and time.monotonic() < deadline:
        time.sleep(0.01)
    done = sum(f.done() for f in futures) - cancelled
    queued = sum("before it took the outcome" in w for w in warned)
    print("done", done, "warned", len(warned), "cancelled", cancelled, "queued", queued)
""")

CASES = {
    "runs that end together": dict(node_extra="pass", before_close="pass"),
    "runs ending while the loop closes": dict(node_extra="time.sleep(0.001 * (len(ran) % 5))", before_close="pass"),
    "half of them cancelled": dict(node_extra="pass",
                                   before_close="[f.cancel() for f in futures[::2]]"),
}


LOOPS = {
    "a loop that watches a file": "",
    "a loop that cannot": """
    class CountingLoop(CountingLoop):
        def add_reader(self, *args):
            raise NotImplementedError
    """,
}


@pytest.mark.parametrize("loop_kind", list(LOOPS.values()), ids=list(LOOPS))
@pytest.mark.parametrize("case", list(CASES.values()), ids=list(CASES))
def test_each_outcome_dropped_with_its_loop_is_warned(run_py, case, loop_kind):
    runs = 400
    out = run_py(SCRIPT.format(runs=runs, loop_kind=textwrap.dedent(loop_kind), **case),
                 timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    words = out.stdout.split()
    counts = dict(zip(words[::2], map(int, words[1::2])))
    assert counts["done"] + counts["warned"] == runs - counts["cancelled"], out.stdout + out.stderr
    assert counts["queued"] > 0, out.stdout  # some were queued on the loop when it closed
