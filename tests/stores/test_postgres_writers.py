"""A PostgreSQL writer of a thread stopped inside the claim's COMMIT: Ctrl-C,
a cancelled resume_async, a frozen client. The claim may have committed
though its resume got no answer; the next resume, in another process,
answers it once the stopped writer's hold has ended (at once for one that
ended its resume, after the session's idle bound for a frozen one). Only
the frozen child's sessions get a short idle bound; a frozen child that
lost its hold before the moment it is frozen at is made again with the next
bound (writer_peer.FROZEN_IDLE_MS)."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import zelmarik_engine as z

from test_postgres_faults import proxied_dsn, proxy  # noqa: F401 - the fixture

pytestmark = [pytest.mark.postgres, pytest.mark.tsan]

HERE = os.path.dirname(os.path.abspath(__file__))
ENGINE_TESTS = os.path.join(os.path.dirname(HERE), "engine")
if ENGINE_TESTS not in sys.path:
    sys.path.append(ENGINE_TESTS)  # writer_peer, the graph the child runs too

CHILD = textwrap.dedent("""
    import asyncio, os, signal, sys
    sys.path.insert(0, {engine_tests!r})
    import zelmarik_engine as z
    import writer_peer
    signal.signal(signal.SIGINT, signal.default_int_handler)
    engine = writer_peer.payment_engine("postgres", {dsn!r}, "", {payments!r})
    print("ready", flush=True)
    sys.stdin.readline()
    HOW
    sys.stdin.readline()
""")

# How the resume in the child is stopped once its claim's COMMIT was sent
# (the answer held back by the proxy): `signal` is sent to it.
HOW = {
    "Ctrl-C": (signal.SIGINT, textwrap.dedent("""
        try:
            engine.resume({thread!r}, "child")
            print("returned", flush=True)
        except KeyboardInterrupt:
            print("stopped", flush=True)
    """)),
    "resume_async cancelled": (signal.SIGUSR1, textwrap.dedent("""
        async def main():
            task = asyncio.ensure_future(engine.resume_async({thread!r}, "child"))
            asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, task.cancel)
            try:
                await task
                print("returned", flush=True)
            except asyncio.CancelledError:
                print("stopped", flush=True)
        asyncio.run(main())
    """)),
    "frozen": (signal.SIGSTOP, "engine.resume({thread!r}, 'child')"),
}


def start_child(postgres, proxy, payments, call, idle_ms):
    # Through the proxy; with `idle_ms`, the child's sessions end after that
    # long idle (in or out of a transaction), else after the engine's default.
    # Connecting is not what these tests are about: the connect bound is a
    # hang's, far above a starved proxy's answer (over 10 s under
    # ThreadSanitizer on two busy cores).
    options = "" if idle_ms is None else \
        f"-c idle_session_timeout={idle_ms} -c idle_in_transaction_session_timeout={idle_ms}"
    dsn = proxied_dsn(postgres, proxy, options=options, connect_timeout="60")
    code = CHILD.format(engine_tests=ENGINE_TESTS, dsn=dsn, payments=str(payments)).replace("HOW", call.strip("\n"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in [ENGINE_TESTS, *sys.path] if p))
    child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    assert child.stdout.readline().strip() == "ready", child.stderr.read()
    return child


def fired(proxy, child, lost_ok):
    """Waits for the proxy's rule to fire; False when the child ended first
    having lost its hold and `lost_ok` (its idle bound too short for this
    host)."""
    import writer_peer

    for _ in range(18000):  # a hang's bound, past the child's connect bound
        if proxy.fired.wait(0.01):
            return True
        if writer_peer.ended_losing_hold(child, lost_ok):
            return False
    raise AssertionError("the proxy's rule never fired")


def paused_payment(postgres, proxy, tmp_path, idle_ms):
    """A payment paused for its answer on a new thread, with the proxy's
    rule reset and a payments file of this try's own."""
    import writer_peer

    proxy.rule = None
    payments = tmp_path / f"payments-{idle_ms}.txt"
    engine = writer_peer.payment_engine("postgres", postgres.dsn, "", str(payments))
    thread = "t-" + os.urandom(8).hex()
    assert engine.run(z.RunConfig(thread_id=thread)).interrupted
    return engine, thread, payments


def each_idle_bound(frozen):
    """The child's idle bounds to try: for a frozen child the short ones in
    turn (the next after a try where it lost its hold before the proxy's
    rule fired), else none."""
    import writer_peer

    return writer_peer.FROZEN_IDLE_MS if frozen else (None,)


@pytest.mark.parametrize("how", HOW.values(), ids=HOW.keys())
def test_a_resume_stopped_in_its_claims_commit_leaves_the_pause_to_the_next(how, postgres, proxy, tmp_path):  # noqa: F811
    """Only a frozen child's sessions have a short idle bound: a child
    stopped otherwise ended its resume and let its hold go at once."""
    import writer_peer

    sig, call = how
    for idle_ms in each_idle_bound(sig == signal.SIGSTOP):
        engine, thread, payments = paused_payment(postgres, proxy, tmp_path, idle_ms)
        child = start_child(postgres, proxy, payments, call.format(thread=thread), idle_ms)
        try:
            proxy.action, proxy.commit_marker, proxy.rule = "stall", b"resume", "on_commit"
            child.stdin.write("go\n")
            child.stdin.flush()
            if not fired(proxy, child, lost_ok=idle_ms is not None):
                continue
            os.kill(child.pid, sig)
            if sig != signal.SIGSTOP:
                assert child.stdout.readline().strip() == "stopped", child.stderr.read()
            # The claim committed; the child's hold ended (it is still alive,
            # or frozen past its idle bound): the next resume answers it.
            done = engine.resume(thread, "parent")
            assert not done.interrupted and done.output["answer"] == "parent"
        finally:
            child.kill()
            child.wait(60)
        assert payments.read_text().splitlines() == ["pay parent"]
        claims = [c for c in engine.get_state_history(thread) if c.metadata.get("source") == "resume"]
        assert len(claims) == 2  # the child's, and the one that answered it
        return
    pytest.fail(f"the child lost its hold before its claim's COMMIT with every idle bound {writer_peer.FROZEN_IDLE_MS}")


def test_a_client_frozen_inside_the_claim_lets_the_next_resume_go_on(postgres, proxy, tmp_path):  # noqa: F811
    """Stopped right after sending the claim's first statements (its
    transaction open, the thread's transaction lock held): the server ends
    that transaction after idle_in_transaction_session_timeout and the
    writer's session after idle_session_timeout; the claim was never
    saved, and the next resume claims the pause itself. The short bounds
    are the child's only, the next tried after a child that lost its hold
    before sending its claim."""
    import writer_peer

    for idle_ms in each_idle_bound(True):
        engine, thread, payments = paused_payment(postgres, proxy, tmp_path, idle_ms)
        child = start_child(postgres, proxy, payments, f"engine.resume({thread!r}, 'child')", idle_ms)
        try:
            # The claim is the resume's first write transaction.
            proxy.marker, proxy.between = b"READ COMMITTED", lambda: os.kill(child.pid, signal.SIGSTOP)
            proxy.rule = "on_marker"
            child.stdin.write("go\n")
            child.stdin.flush()
            if not fired(proxy, child, lost_ok=True):
                continue
            done = engine.resume(thread, "parent")
            assert not done.interrupted and done.output["answer"] == "parent"
        finally:
            child.kill()
            child.wait(60)
        assert payments.read_text().splitlines() == ["pay parent"]
        claims = [c for c in engine.get_state_history(thread) if c.metadata.get("source") == "resume"]
        assert len(claims) == 1
        return
    pytest.fail(f"the child lost its hold before its claim with every idle bound {writer_peer.FROZEN_IDLE_MS}")
