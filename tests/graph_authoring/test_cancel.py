"""Cancel tokens: the flag, the signal on the bound executor, child tokens."""
import gc
import threading
import weakref

import pytest

import zelmarik_engine as zk
from zelmarik_engine import _zelmarik_testkit as tk


@pytest.fixture
def probe(request):
    """A token bound to an executor on its own thread, with a signal handler
    connected unless the test parametrizes the fixture with False."""
    p = tk.SignalProbe(connect_handler=getattr(request, "param", True))
    yield p
    p.close()


def test_flag_and_idempotence():
    t = zk.CancelToken()
    assert t.is_cancelled() is False
    assert t.cancel() is None
    assert t.is_cancelled() is True
    t.cancel()
    assert t.is_cancelled() is True
    assert zk.CancelToken.is_cancelled.__doc__.endswith("Lock-free polling read of the cancel flag.\n")
    assert zk.CancelToken.__doc__.startswith("Cooperative cancel handle for an in-flight run.")


@pytest.mark.asan
@pytest.mark.parametrize("how", ["python_thread", "engine_thread"])
def test_cancel_from_another_thread_is_seen(how):
    t = zk.CancelToken()
    if how == "python_thread":
        th = threading.Thread(target=t.cancel)
        th.start()
        th.join()
    else:
        tk.cancel_on_thread(t)
    assert t.is_cancelled()


@pytest.mark.asan
def test_concurrent_cancels_emit_once(probe):
    t = probe.token
    threads = [threading.Thread(target=t.cancel) for _ in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    tk.cancel_on_thread(t)
    probe.drain()
    assert probe.result()["emissions"] == 1


@pytest.mark.asan
def test_signal_emitted_on_executor_not_inline(probe):
    probe.token.cancel()
    probe.drain()
    r = probe.result()
    assert r["emissions"] == 1
    assert r["on_executor_thread"] and not r["on_caller_thread"]
    assert r["held_gil"] is False
    assert r["type"] == 0xFFFFFFFF  # every kind of cancellation
    probe.token.cancel()
    probe.drain()
    assert probe.result()["emissions"] == 1


@pytest.mark.asan
def test_signal_waits_for_the_executor(probe):
    probe.pause()
    probe.token.cancel()
    assert probe.token.is_cancelled()
    assert probe.result()["emissions"] == 0  # posted, not run inline
    probe.resume()
    probe.drain()
    assert probe.result()["emissions"] == 1


@pytest.mark.asan
def test_posted_signal_keeps_the_token_alive(probe):
    token = probe.token
    ref = weakref.ref(token)
    probe.pause()
    token.cancel()
    probe.drop_token()
    del token
    gc.collect()
    assert ref() is None  # the Python wrapper is gone; the posted item still owns the token
    probe.resume()
    probe.drain()
    assert probe.result()["emissions"] == 1


@pytest.mark.asan
@pytest.mark.parametrize("probe", [False], indirect=True, ids=["no_handler"])
def test_executor_without_handler(probe):
    probe.token.cancel()
    probe.drain()
    assert probe.token.is_cancelled() and probe.result()["emissions"] == 0


@pytest.mark.asan
def test_parent_cancels_live_children_and_grandchildren():
    parent = zk.CancelToken()
    a, b = zk.CancelToken(), tk.make_child(parent)
    tk.link_child(parent, a)
    grandchild = tk.make_child(a)
    unrelated = zk.CancelToken()
    parent.cancel()
    assert all(t.is_cancelled() for t in (parent, a, b, grandchild))
    assert not unrelated.is_cancelled()


def test_child_does_not_cancel_parent():
    parent = zk.CancelToken()
    child = tk.make_child(parent)
    child.cancel()
    assert child.is_cancelled() and not parent.is_cancelled()


@pytest.mark.asan
def test_cycles_and_self_links_end():
    a, b = zk.CancelToken(), zk.CancelToken()
    tk.link_child(a, b)
    tk.link_child(b, a)
    tk.link_child(a, a)
    a.cancel()
    assert a.is_cancelled() and b.is_cancelled()


@pytest.mark.asan
def test_expired_children_are_skipped():
    parent = zk.CancelToken()
    for _ in range(3):
        tk.make_child(parent)  # dropped at once
    gc.collect()
    live = tk.make_child(parent)
    parent.cancel()
    assert live.is_cancelled()


def test_expired_children_are_pruned_when_linking():
    parent = zk.CancelToken()
    for _ in range(50):
        tk.make_child(parent)
    assert tk.child_count(parent) == 1


def test_child_linked_after_cancel_is_cancelled():
    parent = zk.CancelToken()
    parent.cancel()
    late = tk.make_child(parent)
    assert late.is_cancelled()
