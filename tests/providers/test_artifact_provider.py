"""ArtifactProvider: not constructible from Python; execute runs without the
interpreter lock, polls by the request's policy and stops on cancellation."""

import threading
import time

import pytest

import zelmarik_engine as zk
from zelmarik_engine import _zelmarik_testkit as tk

Mode = zk.ArtifactExecutionMode
Status = zk.ArtifactOperationStatus


@pytest.fixture
def provider():
    return tk.make_artifact_provider("studio")


def test_not_constructible():
    with pytest.raises(TypeError, match=": No constructor defined!$"):
        zk.ArtifactProvider()

    class Mine(zk.ArtifactProvider):
        pass

    with pytest.raises(TypeError):
        Mine()


def test_docstring():
    doc = zk.ArtifactProvider.__doc__
    assert "asynchronous" in doc and "native" in doc and "synchronous bridge" in doc


def test_name_and_one_shot(provider):
    assert isinstance(provider, zk.ArtifactProvider)
    assert provider.get_name() == "studio"
    req = zk.ArtifactRequest("echo", {"prompt": "cat"}, idempotency_key="k1")
    op = provider.execute(req)
    assert op.succeeded() and op.output == {"prompt": "cat"}
    (a,) = op.artifacts
    assert (a.identity, a.uri, a.media_type) == ("a1", "mem://k1", "text/plain")
    assert tk.artifact_provider_stats(provider)["submit_held_gil"] is False


def test_execute_leaves_the_request_unchanged(provider):
    token = zk.CancelToken()
    req = zk.ArtifactRequest("long", {"polls": 2}, Mode.LongRunning, poll=zk.ArtifactPollPolicy(5, 1))
    req.cancel_token = token
    op = provider.execute(request=req)
    assert op.succeeded() and op.output == {"polls": 2}
    assert req.input == {"polls": 2} and req.poll.max_attempts == 5 and req.poll.interval_ms == 1
    assert req.cancel_token is token and not token.is_cancelled()


def test_execute_refuses_none(provider):
    with pytest.raises(TypeError):
        provider.execute(None)


def test_stream_mode_returns_one_operation(provider):
    op = provider.execute(zk.ArtifactRequest("stream", {"events": 4}, Mode.Stream))
    assert op.succeeded() and [a.uri for a in op.artifacts] == ["mem://stream"]


def test_stream_events_reach_engine_callbacks_in_order(provider):
    op, events = tk.artifact_execute_with_events(provider, zk.ArtifactRequest("stream", {"events": 3}, Mode.Stream))
    assert op.succeeded()
    assert [e.sequence for e in events] == [0, 1, 2, 3]
    assert [e.kind for e in events] == [zk.ArtifactEventKind.Progress] * 3 + [zk.ArtifactEventKind.Artifact]
    assert events[-1].artifact.media_type == "audio/wav"
    assert [e.data for e in events[:3]] == [{"progress": i} for i in range(3)]


def test_poll_attempts_run_out(provider):
    op = provider.execute(zk.ArtifactRequest("long", {}, Mode.LongRunning, poll=zk.ArtifactPollPolicy(3, 0)))
    assert op.status == Status.TimedOut and op.failed()
    assert op.error_code == "poll_attempts_exhausted" and "3 polls" in op.error_message
    assert tk.artifact_provider_stats(provider)["polls"] == 3


def test_zero_attempts_and_negative_interval(provider):
    op = provider.execute(zk.ArtifactRequest("long", {}, Mode.LongRunning, poll=zk.ArtifactPollPolicy(0, -5)))
    assert op.status == Status.TimedOut
    op = provider.execute(zk.ArtifactRequest("long", {"polls": 1}, Mode.LongRunning,
                                             poll=zk.ArtifactPollPolicy(2, -5)))
    assert op.succeeded()


@pytest.mark.parametrize("operation, status, code", [("fail", Status.Failed, "bad_input")])
def test_failed_operation(provider, operation, status, code):
    op = provider.execute(zk.ArtifactRequest(operation))
    assert op.status == status and op.error_code == code and op.failed()


def test_provider_exception_reaches_python(provider):
    with pytest.raises(RuntimeError, match="artifact provider failure"):
        provider.execute(zk.ArtifactRequest("throw"))


def test_already_cancelled_request_does_not_start(provider):
    req = zk.ArtifactRequest("echo")
    req.cancel_token = zk.CancelToken()
    req.cancel_token.cancel()
    op = provider.execute(req)
    assert op.status == Status.Cancelled
    assert tk.artifact_provider_stats(provider)["submits"] == 0


@pytest.mark.asan
@pytest.mark.parametrize("operation, mode", [("block", Mode.OneShot), ("long", Mode.LongRunning)])
def test_blocking_execute_is_cancelled_from_another_thread(provider, operation, mode):
    req = zk.ArtifactRequest(operation, {}, mode, poll=zk.ArtifactPollPolicy(100000, 20))
    token = zk.CancelToken()
    req.cancel_token = token
    result = {}

    def run():
        result["op"] = provider.execute(req)

    worker = threading.Thread(target=run)
    worker.start()
    # The main thread runs Python while execute blocks in the engine.
    spins = 0
    while not tk.artifact_provider_stats(provider)["submit_started"]:
        spins += 1
        time.sleep(0.001)
    for _ in range(50):
        spins += 1
        time.sleep(0.001)
    assert worker.is_alive()
    token.cancel()
    worker.join(10)
    assert not worker.is_alive()
    op = result["op"]
    assert op.status == Status.Cancelled
    assert spins >= 50
    stats = tk.artifact_provider_stats(provider)
    assert stats["submit_held_gil"] is False
    if operation == "long":
        assert stats["cancels"] == 1


@pytest.mark.asan  # UBSan names the signed overflow a wait's end once had
@pytest.mark.parametrize("interval_ms", [2**53, 2**62, 2**63 - 1])
def test_an_interval_past_the_clock_waits_until_cancelled(provider, interval_ms):
    """An interval beyond the clock's range is a wait without end, never a
    time point in the past (polls back to back): no poll happens before the
    cancel, and the cancel ends the wait."""
    req = zk.ArtifactRequest("long", {}, Mode.LongRunning, poll=zk.ArtifactPollPolicy(5, interval_ms))
    req.cancel_token = zk.CancelToken()
    result = {}
    worker = threading.Thread(target=lambda: result.update(op=provider.execute(req)))
    worker.start()
    time.sleep(0.3)
    assert worker.is_alive() and tk.artifact_provider_stats(provider)["polls"] == 0
    req.cancel_token.cancel()
    worker.join(10)
    assert not worker.is_alive()
    assert result["op"].status == Status.Cancelled
    assert tk.artifact_provider_stats(provider)["polls"] == 0
