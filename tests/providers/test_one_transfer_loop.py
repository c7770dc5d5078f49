"""Every model call is a transfer on one loop: no server, and no number of
calls to one server, delays another call; a call's deadline holds whatever
the transfer is doing. Each case in a child process of its own (it holds
thousands of sockets), against real loopback peers."""
import os
import textwrap
from pathlib import Path

import pytest

from child_signals import answering_ctrl_c
from slowness import SANITIZED, SLOW

pytestmark = pytest.mark.tsan

# The sanitizer stage holds an eighth as many calls: the same paths (the
# transfer loop, its timers, cancels and Ctrl-C from other threads) for an
# eighth of the instrumented work of making each run and its request.
SHARE = 8 if SANITIZED else 1

TESTS = Path(__file__).resolve().parent.parent


def failure(proc):
    """What a failed child said: its last traceback first (lines a failing
    child's exit prints after it must not push it out), then the tails."""
    at = proc.stderr.rfind("Traceback (most recent call last)")
    first = proc.stderr[at:at + 4000] + "\n----\n" if at >= 0 else ""
    return "%sexit %s\n%s\n%s" % (first, proc.returncode, proc.stdout[-2000:], proc.stderr[-4000:])


COMMON = textwrap.dedent("""
    import asyncio, importlib, os, resource, socket, sys, threading, time
    for d in ("", "providers"):
        sys.path.insert(0, os.path.join({tests!r}, d))
    SLOW, SHARE = {slow}, {share}
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    assert hard >= 12000, hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (12000, hard))
    import zelmarik_engine as zk
    from _model_server import ModelServer
    from loopback import LoopbackListener
    tk = importlib.import_module("zelmarik_engine._zelmarik_testkit")

    class Silent(LoopbackListener):
        # Takes connections and never answers.
        def __init__(self):
            self.held = []
            self._listen(backlog=4096)

        def _accepted(self, conn):
            self.held.append(conn)

    def params(model="m"):
        return zk.CompletionParams(messages=[zk.ChatMessage(role="user", content="go")], model=model)

    def provider(url, timeout=120):
        return zk.OpenAIProvider(base_url=url, timeout_seconds=timeout, allow_insecure_loopback=True)

    def wait_until(cond, seconds):
        end = time.monotonic() + seconds
        while not cond():
            if time.monotonic() > end:
                return False
            time.sleep(0.02)
        return True

    GRAPH = {{"schema_version": 1, "name": "ask",
             "channels": {{"messages": {{"reducer": "append", "default": []}}}},
             "nodes": [{{"name": "llm", "type": "llm_call"}}],
             "edges": [{{"from": "__start__", "to": "llm"}}, {{"from": "llm", "to": "__end__"}}]}}

    def engine(p, model="m"):
        return zk.GraphEngine.compile(GRAPH, zk.NodeContext(provider=p, model=model))

    def cfg():
        return zk.RunConfig(input={{"messages": [{{"role": "user", "content": "go"}}]}})

    def hold(calls):
        # Awaited runs, on an asyncio loop of their own, until the end.
        loop = asyncio.new_event_loop()
        threading.Thread(target=loop.run_forever, daemon=True).start()
        async def one(e):
            await e.run_async(cfg())
        for p, model in calls:
            asyncio.run_coroutine_threadsafe(one(engine(p, model)), loop)
        return len(calls)

    def best_of(n, fn):
        took = []
        for _ in range(n):
            t0 = time.monotonic()
            fn()
            took.append(time.monotonic() - t0)
        return min(took)
""")

CASES = {
    # Four servers that never answer, and one under four names, hold 256
    # awaited calls each (a SHARE of them); a call to a healthy server is as
    # prompt as alone.
    "silent servers": """
        silents = [Silent() for _ in range(5)]
        last = silents[-1].port
        urls = [s.url for s in silents[:4]] + ["http://%s:%d" % (n, last) for n in
                                              ("127.0.0.1", "localhost", "LocalHost", "[::ffff:127.0.0.1]")]
        healthy = ModelServer(delay=0)
        call = lambda: provider(healthy.url).complete(params())
        alone = best_of(3, call)
        providers = [provider(u) for u in urls]
        held = hold([(p, "m") for p in providers for _ in range(256 // SHARE)])
        assert wait_until(lambda: tk.transfer_counts()[0] >= held, 60 * SLOW), tk.transfer_counts()
        assert wait_until(lambda: sum(len(s.held) for s in silents) >= held, 60 * SLOW)
        took = best_of(3, call)
        assert took < 20 * alone + 0.25 * SLOW, (took, alone)
    """,
    # A gateway: 1,024 slow calls (a SHARE of them) and a fast one to the
    # same host:port.
    "one host:port": """
        server = ModelServer(delay=None)  # only "fast" is answered
        p = provider(server.url)
        call = lambda: p.complete(params("fast"))
        alone = best_of(3, call)
        held = hold([(p, "slow") for _ in range(1024 // SHARE)])
        assert wait_until(lambda: server.arrived >= held + 3, 60 * SLOW), server.arrived
        took = best_of(3, call)
        assert took < 20 * alone + 0.25 * SLOW, (took, alone)
    """,
    # The one bound: the process's open files. Past it a call fails at once,
    # naming the limit, before any connection (its 120 s limit unused).
    "past the open-files bound": """
        # (the silent server is in this process too: its side of each call
        # takes a file as well)
        resource.setrlimit(resource.RLIMIT_NOFILE, (200, hard))
        bound = tk.transfer_call_bound()
        assert bound == 200 - 128, bound
        silent = Silent()
        held = hold([(provider(silent.url), "m") for _ in range(bound)])
        assert wait_until(lambda: len(silent.held) >= bound, 60 * SLOW), len(silent.held)
        try:
            provider(silent.url).complete(params())
        except RuntimeError as e:
            text = str(e)
        assert "RLIMIT_NOFILE" in text and "(200," in text, text
        assert text.startswith("request to 127.0.0.1:%d failed: %d calls are in flight" % (silent.port, bound)), text
        time.sleep(0.2)
        assert len(silent.held) == bound, len(silent.held)
    """,
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_no_server_delays_another_call(run_py, case):
    code = COMMON.format(tests=str(TESTS), slow=SLOW, share=SHARE) + textwrap.dedent(CASES[case]) + "print('ok')\n"
    proc = run_py(code, timeout=240 * SLOW)
    assert proc.returncode == 0 and proc.stdout.strip().endswith("ok"), failure(proc)


# A call's deadline in each phase of its transfer. The bound on how late it
# ends is tied to the host: a plain Python wait as long, measured beside
# it, is late by `plain`; the call may be late by 100 ms more than twice
# that. The deadline also covers making the request, which for the
# send phase's large body is CPU work on the calling thread that a busy host
# stretches (under a sanitizer, to seconds): the peer notes when the
# connection comes, the event that ends that work, and the call may go on
# past its deadline (or past that moment, when later) by as long again as
# the work took. The same request to a closed port, timed before (`made`),
# stands for that work where no connection is taken (a full listen queue),
# and sets the deadline: 1 s, or twice `made` where the work is slower, so
# that the call reaches the phase it is about. A host that slowed down more
# than that meanwhile leaves the call ended before its phase, with nothing
# to check: the test is skipped, saying so. A call that waits in the phase
# (a send waiting for the socket to drain, a 60 s limit) ends far past
# either bound.
PHASES = textwrap.dedent("""
    import math
    phase = {phase!r}
    body = "go"
    accepted = []  # when the peer took the call's connection
    if phase == "connect":
        # A listener whose queue is full: the connection is never made.
        lst = socket.socket()
        lst.bind(("127.0.0.1", 0))
        lst.listen(0)
        port = lst.getsockname()[1]
        fillers = []
        for _ in range(8):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            fillers.append(s)
        url = "http://127.0.0.1:%d" % port
    elif phase == "send":
        # Takes the connection and reads nothing: a large request stays unsent.
        class Takes(Silent):
            def _accepted(self, conn):
                accepted.append(time.monotonic())
                self.held.append(conn)
        silent = Takes()
        url = silent.url
        body = "x" * (16 * 1024 * 1024)  # more than the two sides' socket buffers
        if SHARE > 1:
            # Under a sanitizer, where making the request is the costly part:
            # a small receive buffer (taken by the connections the listener
            # accepts), and a body 2 MiB more than the most a sending
            # socket buffers.
            silent._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
            with open("/proc/sys/net/ipv4/tcp_wmem") as f:
                body = "x" * (int(f.read().split()[2]) + (2 << 20))
    elif phase == "first byte":
        class Reads(LoopbackListener):
            def __init__(self):
                self.held = []
                self._listen()
            def _accepted(self, conn):
                accepted.append(time.monotonic())
                self.held.append(conn)
                threading.Thread(target=lambda: [conn.recv(1 << 16) for _ in iter(int, 1)], daemon=True).start()
        url = Reads().url
    else:
        class HalfBody(LoopbackListener):
            def __init__(self):
                self.held = []
                self._listen()
            def _accepted(self, conn):
                accepted.append(time.monotonic())
                self.held.append(conn)
                conn.recv(1 << 16)
                conn.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Type: application/json\\r\\nContent-Length: 100\\r\\n\\r\\n"
                             b'{{"choices": [')
        url = HalfBody().url
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    refused = provider("http://127.0.0.1:%d" % closed.getsockname()[1], timeout=60)
    closed.close()
    asked = zk.CompletionParams(messages=[zk.ChatMessage(role="user", content=body)], model="m")
    t0 = time.monotonic()
    try:
        refused.complete(asked)
    except RuntimeError as e:
        assert "Failed to connect" in str(e), str(e)
    made = time.monotonic() - t0
    deadline = max(1, math.ceil(2 * made))
    late = {{}}
    def plain():
        t0 = time.monotonic()
        threading.Event().wait(deadline)
        late["plain"] = time.monotonic() - t0 - deadline
    t = threading.Thread(target=plain)
    p = provider(url, timeout=deadline)
    t.start()
    t0 = time.monotonic()
    text = None
    try:
        p.complete(asked)
    except RuntimeError as e:
        text = str(e)
    took = time.monotonic() - t0
    t.join()
    assert "timed out after %d s" % deadline in text, text
    assert took >= deadline, (took, deadline)
    assert len(accepted) <= 1, accepted
    if phase != "connect" and not accepted:
        print("unreached: making the request took more than its %d s deadline (%.1f s before)" % (deadline, made))
        sys.exit(0)
    work = accepted[0] - t0 if accepted else made
    assert took < max(deadline, work) + work + 0.1 + 2 * max(late["plain"], 0), (took, deadline, work, late)
""")


@pytest.mark.parametrize("phase", ["connect", "send", "first byte", "body"])
def test_a_deadline_holds_in_every_phase(run_py, phase):
    code = COMMON.format(tests=str(TESTS), slow=SLOW, share=SHARE) + PHASES.format(phase=phase) + "print('ok')\n"
    proc = run_py(code, timeout=60 * SLOW)
    if proc.returncode == 0 and "unreached:" in proc.stdout:
        pytest.skip(proc.stdout.strip().splitlines()[-1])
    assert proc.returncode == 0 and proc.stdout.strip().endswith("ok"), failure(proc)


# Ctrl-C while 2,000 awaited calls (a SHARE of them) wait: the program ends
# at once (as soon as a plain asyncio program with as many waiting tasks
# does, and then some), and every transfer ends with it. The engine ends its
# calls after asyncio has let go of their tasks: the time until the last
# transfer is out counts with the interrupt's, in the baseline as well (the
# same calls ended by cancelling their tasks). The baseline is measured
# before and after the interrupt and the larger taken, so that a host whose
# pace changes meanwhile (a busy host, a sanitizer stage beside) is measured
# at its slower. Waits for a state (the calls all in flight, the transfers
# all out) end on it, not on a clock: a call that waited out its transfer
# would keep it for its 120 s limit, which the ratio catches.
INTERRUPT = textwrap.dedent("""
    import signal
    server = ModelServer(delay=None)
    p = provider(server.url)
    N = 2000 // SHARE

    def interrupted_after(started, ready):
        box = {}
        def shoot():
            while not (gathering.is_set() and ready()):
                time.sleep(0.02)
            box["at"] = time.monotonic()
            os.kill(os.getpid(), signal.SIGINT)
        gathering.clear()
        threading.Thread(target=shoot, daemon=True).start()
        try:
            asyncio.run(started())
        except KeyboardInterrupt:
            return time.monotonic() - box["at"]
        raise AssertionError("no KeyboardInterrupt")

    gathering = threading.Event()

    # asyncio.run hears Ctrl-C only when its loop next turns: a signal that
    # comes just before the loop enters select(), or that the kernel gives to
    # another Python thread (the server's here), leaves it asleep until its
    # next timer, 1,000 s away. (The engine's own threads take no signal.) A
    # ticker on both loops bounds that wait to 50 ms.
    async def tick():
        while True:
            await asyncio.sleep(0.05)

    async def plain():
        tasks = [asyncio.ensure_future(asyncio.sleep(1000)) for _ in range(N)]
        tasks.append(asyncio.ensure_future(tick()))
        await asyncio.sleep(0)
        gathering.set()
        await asyncio.gather(*tasks)
    e = engine(p)
    async def calls():
        tasks = [asyncio.ensure_future(e.run_async(cfg())) for _ in range(N)]
        tasks.append(asyncio.ensure_future(tick()))
        await asyncio.sleep(0)
        gathering.set()
        await asyncio.gather(*tasks)

    async def cancelled():
        # The same calls ended by cancelling their tasks: the work Ctrl-C
        # has to do as well, measured on this host now.
        tasks = [asyncio.ensure_future(e.run_async(cfg())) for _ in range(N)]
        while tk.transfer_counts()[0] < N:
            await asyncio.sleep(0.02)
        t0 = time.monotonic()
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        return time.monotonic() - t0

    def drained():
        t0 = time.monotonic()
        while tk.transfer_counts()[0]:
            time.sleep(0.02)
        return time.monotonic() - t0

    def baseline():
        return interrupted_after(plain, lambda: True) + asyncio.run(cancelled()) + drained()

    before = baseline()
    took = interrupted_after(calls, lambda: tk.transfer_counts()[0] >= N) + drained()
    after = baseline()
    assert took < 3 * max(before, after) + 0.5 * SLOW, (took, before, after)
""")


def test_ctrl_c_with_thousands_waiting(run_py):
    code = answering_ctrl_c(COMMON.format(tests=str(TESTS), slow=SLOW, share=SHARE) + INTERRUPT + "print('ok')\n")
    proc = run_py(code, timeout=120 * SLOW)
    assert proc.returncode == 0 and proc.stdout.strip().endswith("ok"), failure(proc)


# Waiting calls hold sockets, not threads: the process's threads, by name,
# are the same with one awaited call waiting and with 1,000 (a SHARE of
# them).
THREADS = textwrap.dedent("""
    def names():
        found = []
        for task in os.listdir("/proc/self/task"):
            try:
                with open("/proc/self/task/%s/comm" % task) as f:
                    found.append(f.read().strip())
            except OSError:
                pass
        return sorted(found)

    silent = Silent()
    e = engine(provider(silent.url))
    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, daemon=True).start()
    async def call():
        await e.run_async(cfg())
    def start(n):
        for _ in range(n):
            asyncio.run_coroutine_threadsafe(call(), loop)
        return n
    held = start(1)
    assert wait_until(lambda: tk.transfer_counts()[0] >= held, 60 * SLOW), tk.transfer_counts()
    one = names()
    held += start(1000 // SHARE - 1)
    assert wait_until(lambda: tk.transfer_counts()[0] >= held, 120 * SLOW), tk.transfer_counts()
    assert wait_until(lambda: len(silent.held) >= held, 60 * SLOW), len(silent.held)
    # Threads the runtime added where its threads looked stalled during the
    # burst of starts (a busy host, a sanitizer) end after 10 s without work;
    # a thread held by each waiting call would stay.
    wait_until(lambda: names() == one, 30 * SLOW)
    many = names()
    assert many == one, (one, many)
    assert one.count("zelmarik-node") == 1, one
    assert len(many) <= 10, many
""")


def test_waiting_calls_hold_no_threads(run_py):
    code = COMMON.format(tests=str(TESTS), slow=SLOW, share=SHARE) + THREADS + "print('ok')\n"
    proc = run_py(code, timeout=240 * SLOW)
    assert proc.returncode == 0 and proc.stdout.strip().endswith("ok"), failure(proc)
