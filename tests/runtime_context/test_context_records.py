"""Canonical records: create, parse, ids, validation, and views that outlive
their record."""

import gc
import json

import pytest

import zelmarik_engine as zk
from rc_helpers import (artifact, artifact_data, assembly_receipt, dispatch_receipt, epoch, epoch_data,
                        history_chain, history_data, outcome_receipt, transform_receipt)


def all_records():
    """(record, parse function) for each of the seven records."""
    first, second = history_chain(2)
    req = artifact(content={"rule": "cite"}, required=True)
    opt = artifact(content="optional", priority=5)
    ep = epoch(artifact_ids=[req.id, opt.id])
    asm = assembly_receipt(ep, [req, opt])
    summary = artifact(content="summary")
    xform = transform_receipt(ep, [req, opt], [req, summary], [req.id])
    disp = dispatch_receipt()
    out = outcome_receipt(disp)
    return [
        (second, zk.RuntimeHistoryRecord.parse),
        (req, zk.ContextArtifact.parse),
        (ep, zk.ContextEpoch.parse),
        (asm, lambda t: zk.ContextAssemblyReceipt.parse(t, ep, [req, opt])),
        (xform, lambda t: zk.ContextTransformReceipt.parse(t, ep, [req, opt], [req, summary])),
        (disp, zk.ProviderDispatchReceipt.parse),
        (out, zk.ProviderDispatchOutcomeReceipt.parse),
    ]


def flip_last(text):
    return text[:-1] + ("1" if text[-1] == "0" else "0")


PREFIXES = ["hist_", "art_", "epoch_", "asm_", "xform_", "dispatch_", "outcome_"]


@pytest.mark.parametrize("index", range(7))
def test_round_trip_as_str_bytes_and_bytearray(index):
    record, parse = all_records()[index]
    text = record.serialize_canonical()
    assert record.id.startswith(PREFIXES[index]) and len(record.id) == len(PREFIXES[index]) + 64
    body = json.loads(text)
    assert body["id"] == record.id and body["version"] == 1 and body["format"].startswith("zelmarik.")
    assert json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False) == text
    for form in (text, text.encode(), bytearray(text.encode())):
        again = parse(form)
        assert again.id == record.id and again.serialize_canonical() == text


@pytest.mark.parametrize("index", range(7))
@pytest.mark.parametrize("mangle", [
    lambda t: "",
    lambda t: "garbage",
    lambda t: t + " ",
    lambda t: " " + t,
    lambda t: json.dumps(json.loads(t), indent=1),
    lambda t: json.dumps(json.loads(t), sort_keys=False, separators=(",", ":"))[::-1],
    lambda t: json.dumps({**json.loads(t), "id": flip_last(json.loads(t)["id"])}, sort_keys=True,
                         separators=(",", ":")),
    lambda t: json.dumps({**json.loads(t), "extra": 1}, sort_keys=True, separators=(",", ":")),
    lambda t: json.dumps({k: v for k, v in json.loads(t).items() if k != "version"}, sort_keys=True,
                         separators=(",", ":")),
    lambda t: json.dumps({**json.loads(t), "version": 2}, sort_keys=True, separators=(",", ":")),
    lambda t: json.dumps({**json.loads(t), "format": "zelmarik.other"}, sort_keys=True, separators=(",", ":")),
    lambda t: "[" * 100000 + "]" * 100000,
    lambda t: '{"a":' * 100000 + "1" + "}" * 100000,
    lambda t: b"\xff\xfe" + t.encode(),
], ids=["empty", "garbage", "trailing-space", "leading-space", "indented", "reversed", "wrong-id", "extra-member",
        "no-version", "version-2", "other-format", "deep-array", "deep-object", "bad-utf8"])
def test_parse_refuses_anything_but_the_exact_canonical_text(index, mangle):
    record, parse = all_records()[index]
    with pytest.raises(ValueError):
        parse(mangle(record.serialize_canonical()))


def test_editing_the_data_after_create_changes_nothing():
    d = history_data()
    d.message.tool_calls.append(zk.ToolCall())
    r = zk.RuntimeHistoryRecord.create(d)
    text = r.serialize_canonical()
    d.feed_id = "other"
    d.message.content = "changed"
    d.message.tool_calls[0].name = "changed"
    assert r.serialize_canonical() == text and r.feed_id == "feed" and r.message.content == "hello"
    again = zk.RuntimeHistoryRecord.create(d)  # the data object stays usable
    assert again.id != r.id


def test_record_message_is_a_copy_on_every_read():
    r = history_chain(1)[0]
    m = r.message
    m.content = "changed"
    m.tool_calls.append(zk.ToolCall())
    assert r.message.content == "turn 1" and len(r.message.tool_calls) == 0
    assert r.message is not r.message


def add_tool_call(m):
    call = zk.ToolCall()
    call.name = "lookup"
    m.tool_calls.append(call)


@pytest.mark.parametrize("edit", [
    lambda m: setattr(m, "image_urls", ["https://example.com/x.png"]),
    add_tool_call,
    lambda m: setattr(m, "tool_name", "t"),
    lambda m: setattr(m, "role", "assistant"),
])
def test_the_whole_message_takes_part_in_the_id(edit):
    d = history_data()
    base = zk.RuntimeHistoryRecord.create(d)
    edit(d.message)
    changed = zk.RuntimeHistoryRecord.create(d)
    assert changed.id != base.id
    assert zk.RuntimeHistoryRecord.parse(changed.serialize_canonical()).message.tool_calls.__len__() == len(
        d.message.tool_calls)


def invalid(builder, **changes):
    d = builder()
    for k, v in changes.items():
        setattr(d, k, v)
    return d


PRED = "hist_" + "a" * 64


@pytest.mark.parametrize("data, message", [
    (invalid(history_data, feed_id=""), "feed_id"),
    (invalid(history_data, message_id=""), "message_id"),
    (invalid(history_data, sequence=0), "sequence"),
    (invalid(history_data, sequence=2), "needs the predecessor's history record id"),
    (invalid(history_data, sequence=2, predecessor_id="wrong"), "predecessor_id is not a history record id"),
    (invalid(history_data, sequence=2, predecessor_id="epoch_" + "a" * 64), "not a history record id"),
    (invalid(history_data, sequence=2, predecessor_id=PRED.upper()), "not a history record id"),
    (invalid(history_data, predecessor_id=PRED), "the first record of a feed has no predecessor"),
    (invalid(history_data, source_media_type="text/plain"), "source_payload"),
    (invalid(history_data, trust=zk.RuntimeTrustClass(9)), "trust"),
    (invalid(history_data, feed_id=b"\xff"), "UTF-8"),
])
def test_history_validation(data, message):
    with pytest.raises(ValueError, match=message):
        zk.RuntimeHistoryRecord.create(data)


@pytest.mark.parametrize("data, message", [
    (invalid(artifact_data, producer_id=""), "producer_id"),
    (invalid(artifact_data, media_type=""), "media_type"),
    (invalid(artifact_data, covers_from_sequence=3, covers_through_sequence=2), "covers_from"),
    (invalid(artifact_data, kind=zk.ContextArtifactKind.RawHistory), "source_feed_id"),
    (invalid(artifact_data, content=float("nan")), "NaN|finite|number"),
])
def test_artifact_validation(data, message):
    with pytest.raises(ValueError, match=message):
        zk.ContextArtifact.create(data)


@pytest.mark.parametrize("data, message", [
    (invalid(epoch_data, run_id=""), "run_id"),
    (invalid(epoch_data, sequence=2), "needs the predecessor's epoch id"),
    (invalid(epoch_data, sequence=2, predecessor_id="wrong"), "predecessor_id is not an epoch id"),
    (invalid(epoch_data, sequence=2, predecessor_id=PRED), "predecessor_id is not an epoch id"),
    (invalid(epoch_data, raw_from_sequence=1), "raw window"),
    (invalid(epoch_data, raw_from_sequence=3, raw_through_sequence=2), "raw window"),
    (invalid(epoch_data, artifact_ids=["a", "a"]), "twice"),
])
def test_epoch_validation(data, message):
    with pytest.raises(ValueError, match=message):
        zk.ContextEpoch.create(data)


def test_artifact_content_digest_and_id():
    a = artifact(content={"b": 1, "a": [1.5, "x"]})
    import hashlib
    assert a.content_digest == hashlib.sha256(b'{"a":[1.5,"x"],"b":1}').hexdigest()
    assert a.content == {"b": 1, "a": [1.5, "x"]} and a.content is not a.content
    assert artifact(content={"a": [1.5, "x"], "b": 1}).id == a.id  # member order is not content


def test_assembly_receipt_checks_its_epoch_and_artifacts():
    a, b = artifact(content="a"), artifact(content="b")
    ep = epoch(artifact_ids=[a.id])
    other = zk.ContextEpoch.create(invalid(epoch_data, run_id="other"))
    receipt = assembly_receipt(ep, [a])
    text = receipt.serialize_canonical()
    with pytest.raises(ValueError, match="epoch"):
        zk.ContextAssemblyReceipt.parse(text, other, [a])
    with pytest.raises(ValueError, match="not among"):
        zk.ContextAssemblyReceipt.parse(text, ep, [b])
    with pytest.raises(TypeError):
        zk.ContextAssemblyReceipt.parse(text, ep, [a, None])
    consumed = []

    def gen():
        for x in (a, b):
            consumed.append(x)
            yield x
    assert zk.ContextAssemblyReceipt.parse(text, ep, gen()).id == receipt.id and len(consumed) == 2


def test_transform_receipt_and_its_validation():
    req, opt = artifact(content="keep", required=True), artifact(content="drop")
    summary = artifact(content="summary")
    ep = epoch(artifact_ids=[req.id, opt.id])
    receipt = transform_receipt(ep, [req, opt], [req, summary], [req.id])
    assert zk.validate_context_transform_receipt(receipt, ep, [req, opt], [req, summary]) is None
    with pytest.raises(ValueError, match="output"):
        zk.validate_context_transform_receipt(receipt, ep, [req, opt], [summary])
    with pytest.raises(ValueError, match="not preserved"):
        transform_receipt(ep, [req, opt], [summary], [])
    with pytest.raises(ValueError, match="not both"):
        transform_receipt(ep, [opt], [opt, summary], [summary.id])
    with pytest.raises(TypeError):
        zk.validate_context_transform_receipt(receipt, ep, [req, opt], None)


@pytest.mark.parametrize("state, error, digest, ok", [
    (zk.ProviderDispatchState.Succeeded, "", "d", True),
    (zk.ProviderDispatchState.Succeeded, "boom", "d", False),
    (zk.ProviderDispatchState.Succeeded, "", "", False),
    (zk.ProviderDispatchState.Failed, "boom", "", True),
    (zk.ProviderDispatchState.Failed, "", "", False),
    (zk.ProviderDispatchState.AdmittedPending, "", "", True),
    (zk.ProviderDispatchState.ReconciliationRequired, "cancelled", "", True),
    (zk.ProviderDispatchState.Unavailable, "", "", False),
    (zk.ProviderDispatchState.Missing, "", "", False),
    (zk.ProviderDispatchState(6), "", "", False),
])
def test_outcome_states(state, error, digest, ok):
    receipt = dispatch_receipt()
    d = zk.ProviderDispatchOutcomeReceiptData()
    d.dispatch_id, d.dispatch_receipt_id, d.state, d.error, d.response_digest = (
        receipt.dispatch_id, receipt.id, state, error, digest)
    if ok:
        out = zk.ProviderDispatchOutcomeReceipt.create(d)
        assert out.state == state and out.error == error and out.response_digest == digest
    else:
        with pytest.raises(ValueError):
            zk.ProviderDispatchOutcomeReceipt.create(d)


def test_outcome_state_field_keeps_old_value_on_refusal():
    d = zk.ProviderDispatchOutcomeReceiptData()
    d.state = zk.ProviderDispatchState.Succeeded
    for bad in (3, None):
        with pytest.raises(TypeError):
            d.state = bad
    assert d.state == zk.ProviderDispatchState.Succeeded


@pytest.mark.asan
def test_message_view_keeps_its_record_alive():
    d = history_data()
    view = d.message
    calls = view.tool_calls
    del d
    gc.collect()
    view.content = "still here"
    calls.append(zk.ToolCall())
    assert view.content == "still here" and len(view.tool_calls) == 1


@pytest.mark.asan
def test_views_survive_assigning_another_message():
    d = history_data()
    view = d.message
    calls = d.message.tool_calls
    calls.append(zk.ToolCall())
    element = calls[0]
    other = zk.ChatMessage()
    other.role = "assistant"
    other.tool_calls.append(zk.ToolCall())
    other.tool_calls.append(zk.ToolCall())
    d.message = other
    other.content = "later"
    assert view.role == "assistant" and d.message.content == ""
    assert len(calls) == 2  # the list view shows the record's new list
    element.name = "detached but alive"
    assert element.name == "detached but alive"
    d.message = d.message  # assigning a view of itself
    assert d.message.role == "assistant"
    del d, other
    gc.collect()
    assert view.role == "assistant" and len(view.tool_calls) == 2


@pytest.mark.asan
def test_records_are_shared_content_across_threads():
    import threading
    records = history_chain(50)
    texts = [r.serialize_canonical() for r in records]
    errors = []

    def read():
        try:
            for _ in range(20):
                for r, t in zip(records, texts):
                    assert zk.RuntimeHistoryRecord.parse(r.serialize_canonical()).id == r.id
                    assert r.message.content
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)
    threads = [threading.Thread(target=read) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors and not any(t.is_alive() for t in threads)


def test_a_message_with_tool_calls_has_its_canonical_text():
    # The message's members in key order, its tool calls' too, every field
    # written (the canonical text of stored records must never change).
    d = zk.RuntimeHistoryRecordData()
    d.feed_id, d.sequence, d.message_id = "feed", 1, "m1"
    d.message = zk.ChatMessage(role="assistant", content="c",
                               tool_calls=[zk.ToolCall(id="i", name="n", arguments='{"a":1}'),
                                           zk.ToolCall(id="j", name="m", arguments="")])
    r = zk.RuntimeHistoryRecord.create(d)
    text = r.serialize_canonical()
    assert ('"message":{"cache_breakpoint":false,"content":"c","image_urls":[],"is_error":false,"reasoning":"",'
            '"role":"assistant","tool_call_id":"","tool_calls":[{"arguments":"{\\"a\\":1}","id":"i","name":"n"},'
            '{"arguments":"","id":"j","name":"m"}],"tool_name":""}') in text
    again = zk.RuntimeHistoryRecord.parse(text)
    assert again.id == r.id
    assert [(c.id, c.name, c.arguments) for c in again.message.tool_calls] == [("i", "n", '{"a":1}'), ("j", "m", "")]


@pytest.mark.parametrize("change, message", [
    (lambda m: m.pop("reasoning"), "member 'reasoning' is missing"),
    (lambda m: m.update(is_error=0), "member 'is_error' must be a boolean"),
    (lambda m: m.update(image_urls=[1]), "member 'image_urls' must hold strings"),
    (lambda m: m.update(tool_calls={}), "tool_calls must be an array"),
    (lambda m: m["tool_calls"].append({"id": "x", "name": "y"}), "member 'arguments' is missing"),
    (lambda m: m["tool_calls"].append({"id": "x", "name": "y", "arguments": "", "extra": 1}),
     "members the record does not know"),
    (lambda m: m.update(extra=1), "members the record does not know"),
])
def test_a_stored_message_is_checked_field_by_field(change, message):
    r = zk.RuntimeHistoryRecord.create(history_data())
    body = json.loads(r.serialize_canonical())
    change(body["message"])
    text = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    with pytest.raises(ValueError, match=message):
        zk.RuntimeHistoryRecord.parse(text)


def test_a_record_stored_before_numbers_took_their_shortest_form_keeps_its_id():
    # The earlier writer gave about one double in 2,000 seventeen digits; a
    # record stored then reads back with the text and id it was stored under.
    import hashlib
    import re
    new = artifact(content={"x": [201723.3110342, 0.5]})
    assert "201723.3110342," in new.serialize_canonical()
    earlier_content = '{"x":[201723.31103420001,0.5]}'
    body = re.sub(r',"id":"art_[0-9a-f]{64}"', "", new.serialize_canonical())
    body = body.replace("201723.3110342,", "201723.31103420001,")
    body = body.replace(new.content_digest, hashlib.sha256(earlier_content.encode()).hexdigest())
    stored_id = "art_" + hashlib.sha256(body.encode()).hexdigest()
    stored = body.replace(',"kind":', ',"id":"%s","kind":' % stored_id, 1)
    assert json.loads(stored)["id"] == stored_id
    again = zk.ContextArtifact.parse(stored)
    assert again.id == stored_id != new.id
    assert again.serialize_canonical() == stored
    assert again.content == {"x": [201723.3110342, 0.5]}
    # A text mixing the two forms is neither.
    with pytest.raises(ValueError):
        zk.ContextArtifact.parse(stored.replace("0.5]", "201723.3110342]"))
