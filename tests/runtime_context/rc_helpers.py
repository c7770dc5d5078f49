"""Builders of valid runtime-context records for the tests."""

import zelmarik_engine as zk


def message(role="user", content="hello"):
    m = zk.ChatMessage()
    m.role = role
    m.content = content
    return m


def history_data(feed_id="feed", sequence=1, predecessor=None, content="hello", role="user"):
    d = zk.RuntimeHistoryRecordData()
    d.feed_id = feed_id
    d.sequence = sequence
    d.message_id = f"m{sequence}"
    d.message = message(role, content)
    d.predecessor_id = predecessor
    return d


def history_chain(n, feed_id="feed", prefix="turn"):
    """n linked records of one feed, sequences 1..n."""
    out, prev = [], None
    for i in range(1, n + 1):
        r = zk.RuntimeHistoryRecord.create(history_data(feed_id, i, prev, f"{prefix} {i}",
                                                        "user" if i % 2 else "assistant"))
        out.append(r)
        prev = r.id
    return out


def artifact_data(content="be brief", required=False, priority=0, kind=None, placement=None):
    d = zk.ContextArtifactData()
    d.producer_id = "producer"
    d.media_type = "text/plain"
    d.content = content
    d.required = required
    d.priority = priority
    if kind is not None:
        d.kind = kind
    if placement is not None:
        d.placement = placement
    return d


def artifact(**kw):
    return zk.ContextArtifact.create(artifact_data(**kw))


def epoch_data(feed_id="feed", through=0, artifact_ids=(), digest=""):
    d = zk.ContextEpochData()
    d.run_id = "run"
    d.sequence = 1
    d.feed_id = feed_id
    d.raw_from_sequence = 1 if through else 0
    d.raw_through_sequence = through
    d.raw_window_digest = digest
    d.artifact_ids = list(artifact_ids)
    return d


def epoch(**kw):
    return zk.ContextEpoch.create(epoch_data(**kw))


def assembly_receipt(ep, arts=()):
    d = zk.ContextAssemblyReceiptData()
    d.context_epoch_id = ep.id
    d.normalized_request_digest = "0" * 64
    d.artifact_ids = [a.id for a in arts]
    d.raw_from_sequence = ep.raw_from_sequence
    d.raw_through_sequence = ep.raw_through_sequence
    d.estimated_input_tokens = 10
    d.mandatory_input_tokens = 5
    return zk.ContextAssemblyReceipt.create(d, ep, list(arts))


def transform_receipt(ep, inputs, outputs, preserved=()):
    d = zk.ContextTransformReceiptData()
    d.source_context_epoch_id = ep.id
    d.transformer_identity = "summariser"
    d.input_artifact_ids = [a.id for a in inputs]
    d.output_artifact_ids = [a.id for a in outputs]
    d.preserved_required_artifact_ids = list(preserved)
    return zk.ContextTransformReceipt.create(d, ep, list(inputs), list(outputs))


def dispatch_receipt(dispatch_id="d-1", model="m"):
    d = zk.ProviderDispatchReceiptData()
    d.dispatch_id = dispatch_id
    d.provider_binding_identity = "provider"
    d.assembly_receipt_id = "asm_" + "0" * 64
    d.normalized_request_digest = "1" * 64
    d.model = model
    return zk.ProviderDispatchReceipt.create(d)


def outcome_receipt(receipt, state=None, error="", digest="2" * 64):
    d = zk.ProviderDispatchOutcomeReceiptData()
    d.dispatch_id = receipt.dispatch_id
    d.dispatch_receipt_id = receipt.id
    d.state = zk.ProviderDispatchState.Succeeded if state is None else state
    if d.state == zk.ProviderDispatchState.Succeeded:
        d.response_digest = digest
    d.error = error
    return zk.ProviderDispatchOutcomeReceipt.create(d)
