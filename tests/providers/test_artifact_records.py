"""Artifact enums and records: defaults, conversions, views and their
lifetimes."""

import gc

import pytest

import zelmarik_engine as zk

Mode = zk.ArtifactExecutionMode
Status = zk.ArtifactOperationStatus
Kind = zk.ArtifactEventKind


def test_enum_members_and_docs():
    assert [int(m) for m in Mode.__members__.values()] == [0, 1, 2]
    assert list(Status.__members__) == ["Queued", "Running", "Succeeded", "Failed", "Cancelled", "TimedOut"]
    assert list(Kind.__members__) == ["Progress", "Artifact", "State"]
    assert Mode.__doc__.startswith("How a generated-artifact provider delivers its result.")
    assert Status.__doc__.startswith("Provider-neutral lifecycle state of a generated-artifact operation.")
    assert Kind.__doc__.startswith("Incremental event kind emitted by a streaming artifact provider.")
    assert not hasattr(zk, "OneShot") and not hasattr(zk, "Queued")
    assert repr(Status.Failed) == "<ArtifactOperationStatus.Failed: 3>"
    assert str(Kind.State) == "ArtifactEventKind.State"


def test_enum_values_outside_members():
    odd = Status(9)
    assert odd.value == 9 and odd.name == "???"
    for bad in (256, -1, 1.0):
        with pytest.raises(TypeError):
            Status(bad)
    assert Mode.OneShot != 0 and not (Mode.OneShot == 0)
    assert Mode.OneShot != Status.Queued
    with pytest.raises(TypeError):
        Mode.OneShot < Mode.Stream


def test_record_docstrings():
    assert zk.Artifact.__doc__ == "Durable reference to generated content. Bytes remain at `uri`."
    assert zk.ArtifactEvent.__doc__ == "One ordered streaming artifact event."
    assert zk.ArtifactPollPolicy.__doc__ == "Bounded polling policy for one long-running artifact request."
    assert zk.ArtifactRequest.__doc__ == (
        "Owned request envelope for a one-shot, streaming, or long-running artifact operation.")
    assert zk.ArtifactOperation.__doc__ == "Latest or terminal result of a generated-artifact operation."


def test_artifact_defaults_and_metadata():
    a = zk.Artifact()
    assert (a.identity, a.uri, a.media_type, a.size_bytes, a.metadata) == ("", "", "", 0, {})
    assert zk.Artifact(metadata=None).metadata is None
    b = zk.Artifact("id", "s3://b/k", "image/png", 2 ** 64 - 1, {"w": 1})
    assert (b.identity, b.uri, b.media_type, b.size_bytes, b.metadata) == ("id", "s3://b/k", "image/png",
                                                                          2 ** 64 - 1, {"w": 1})
    with pytest.raises(TypeError):
        zk.Artifact(size_bytes=-1)
    with pytest.raises(TypeError):
        b.size_bytes = 1.5
    b.uri = b"raw"
    assert b.uri == "raw"
    b.uri = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        b.uri
    with pytest.raises(AttributeError):
        b.colour = "red"


def test_json_setter_failure_keeps_old_value():
    a = zk.Artifact(metadata={"keep": True})
    with pytest.raises(Exception):
        a.metadata = {"x": 10 ** 400}
    assert a.metadata == {"keep": True}


def test_event_defaults():
    e = zk.ArtifactEvent()
    assert e.kind == Kind.Progress and e.kind is not Kind.Progress
    assert (e.operation_id, e.sequence, e.artifact, e.data) == ("", 0, None, {})


def test_event_artifact_copy_in_and_view_out():
    e = zk.ArtifactEvent()
    a = zk.Artifact(uri="mem://1")
    e.artifact = a
    a.uri = "mem://changed"
    assert e.artifact.uri == "mem://1"
    view = e.artifact
    assert e.artifact is view
    view.uri = "mem://via-view"
    assert e.artifact.uri == "mem://via-view"
    e.artifact = zk.Artifact(uri="mem://2")
    assert view.uri == "mem://2"
    with pytest.raises(TypeError):
        e.artifact = "mem://3"
    e.artifact = None
    assert e.artifact is None
    e.artifact = None
    assert e.artifact is None


@pytest.mark.asan
def test_event_artifact_view_outlives_reset_and_owner():
    e = zk.ArtifactEvent()
    e.artifact = zk.Artifact(uri="mem://x", metadata={"k": [1, 2]})
    view = e.artifact
    e.artifact = None
    assert view.uri == ""  # sees the emptied storage, never freed memory
    view.uri = "mem://after"
    del e
    gc.collect()
    assert view.uri == "mem://after"


def test_poll_policy():
    p = zk.ArtifactPollPolicy()
    assert (p.max_attempts, p.interval_ms) == (60, 1000)
    assert zk.ArtifactPollPolicy(interval_ms=-5).interval_ms == -5
    for kw in ({"max_attempts": -1}, {"max_attempts": 2 ** 32}, {"interval_ms": 0.5}):
        with pytest.raises(TypeError):
            zk.ArtifactPollPolicy(**kw)


@pytest.mark.parametrize("make", [lambda: zk.ArtifactRequest(), lambda: zk.ArtifactRequest(operation="img")])
def test_request_defaults(make):
    r = make()
    assert (r.poll.max_attempts, r.poll.interval_ms) == (60, 1000)
    assert r.mode == Mode.OneShot and r.mode is not Mode.OneShot
    assert r.input == {} and r.cancel_token is None and r.idempotency_key == ""


def test_request_keywords_and_types():
    r = zk.ArtifactRequest("video", {"prompt": "sea"}, Mode.LongRunning, "idem-1", zk.ArtifactPollPolicy(5, 10))
    assert (r.operation, r.input, r.mode, r.idempotency_key) == ("video", {"prompt": "sea"}, Mode.LongRunning,
                                                                  "idem-1")
    assert (r.poll.max_attempts, r.poll.interval_ms) == (5, 10)
    with pytest.raises(TypeError):
        r.mode = 1
    with pytest.raises(TypeError):
        r.poll = None
    with pytest.raises(TypeError):
        zk.ArtifactRequest(mode=Status.Queued)


def test_request_poll_is_a_view():
    r = zk.ArtifactRequest()
    view = r.poll
    view.max_attempts = 3
    assert r.poll.max_attempts == 3
    r.poll = zk.ArtifactPollPolicy(max_attempts=7)
    assert view.max_attempts == 7
    del r
    gc.collect()
    assert view.max_attempts == 7  # the view keeps its request alive


def test_request_input_is_a_copy():
    r = zk.ArtifactRequest(input={"a": 1})
    d = r.input
    d["a"] = 2
    assert r.input == {"a": 1}
    r.input = {"b": [1]}
    assert r.input == {"b": [1]}


def test_request_cancel_token_is_shared():
    r = zk.ArtifactRequest()
    t = zk.CancelToken()
    r.cancel_token = t
    assert r.cancel_token is t
    t.cancel()
    assert r.cancel_token.is_cancelled()
    r.cancel_token = None
    assert r.cancel_token is None
    with pytest.raises(TypeError):
        r.cancel_token = "token"


def test_operation_defaults_and_predicates():
    op = zk.ArtifactOperation()
    assert (op.id, op.status, op.artifacts, op.output, op.error_code, op.error_message) == (
        "", Status.Queued, [], {}, "", "")
    table = {
        Status.Queued: (False, False, False), Status.Running: (False, False, False),
        Status.Succeeded: (True, True, False), Status.Failed: (True, False, True),
        Status.Cancelled: (True, False, False), Status.TimedOut: (True, False, True),
    }
    for status, expected in table.items():
        op.status = status
        assert (op.terminal(), op.succeeded(), op.failed()) == expected


def gen(*items):
    yield from items


def test_operation_artifacts_assignment():
    op = zk.ArtifactOperation()
    lst = op.artifacts
    lst.append(zk.Artifact())
    assert len(op.artifacts) == 0
    a, b = zk.Artifact(uri="a"), zk.Artifact(uri="b")
    op.artifacts = (a, b)
    assert [x.uri for x in op.artifacts] == ["a", "b"]
    a.uri = "changed"
    assert op.artifacts[0].uri == "a"
    op.artifacts = gen(zk.Artifact(uri="g1"), zk.Artifact(uri="g2"))
    assert [x.uri for x in op.artifacts] == ["g1", "g2"]
    for bad in ([zk.Artifact(), None], "ab", {"x": 1}, 5):
        with pytest.raises(TypeError):
            op.artifacts = bad
    assert [x.uri for x in op.artifacts] == ["g1", "g2"]


def test_operation_artifact_elements_are_views():
    op = zk.ArtifactOperation()
    op.artifacts = [zk.Artifact(uri="one")]
    op.artifacts[0].uri = "two"
    assert op.artifacts[0].uri == "two"


@pytest.mark.asan
def test_artifact_views_survive_list_replacement():
    op = zk.ArtifactOperation()
    op.artifacts = [zk.Artifact(uri="old-%d" % i, metadata={"i": i}) for i in range(3)]
    views = op.artifacts
    op.artifacts = []
    op.artifacts = [zk.Artifact(uri="new")]
    assert [v.uri for v in views] == ["old-0", "old-1", "old-2"]
    views[1].uri = "detached"
    assert op.artifacts[0].uri == "new"
    del op
    gc.collect()
    assert views[1].uri == "detached" and views[2].metadata == {"i": 2}


def test_records_refuse_new_attributes():
    for obj in (zk.Artifact(), zk.ArtifactEvent(), zk.ArtifactPollPolicy(), zk.ArtifactRequest(),
                zk.ArtifactOperation()):
        with pytest.raises(AttributeError):
            obj.extra = 1
