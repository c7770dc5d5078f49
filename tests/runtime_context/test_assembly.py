"""Turn assembly within a token budget, and the context-budget error."""

import gc
import weakref

import pytest

import zelmarik_engine as zk
from rc_helpers import artifact, epoch, history_chain, message


def params(*contents, role="user"):
    p = zk.CompletionParams()
    p.model = "m"
    for c in contents:
        p.messages.append(message(role, c))
    return p


@pytest.fixture(params=["memory", "sqlite"])
def store(request, tmp_path):
    if request.param == "memory":
        return zk.InMemoryContextStore()
    return zk.SQLiteContextStore(str(tmp_path / "context.db"))


FEED = zk.ContextStoreFeed("owner", "feed")


def with_history(store, n=2):
    chain = history_chain(n)
    for r in chain:
        store.append_history(FEED, r, None)
    return chain


def test_assemble_returns_new_params_and_a_receipt(store):
    chain = with_history(store, 2)
    rng = store.snapshot_history(FEED, 1, 2)
    ep = epoch(through=2, digest=rng.digest)
    p = params("question")
    before = [(m.role, m.content) for m in p.messages]
    p2, receipt = zk.RuntimeTurnAssembler(store).assemble("owner", ep, p)
    assert p2 is not p and [(m.role, m.content) for m in p.messages] == before
    assert [m.content for m in p2.messages] == ["turn 1", "turn 2", "question"]
    assert receipt.context_epoch_id == ep.id and receipt.message_window_digest == rng.digest
    assert (receipt.raw_from_sequence, receipt.raw_through_sequence) == (1, 2)
    assert receipt.estimated_input_tokens == zk.RuntimeTurnAssembler.estimate_input_tokens(p2)
    assert zk.ContextAssemblyReceipt.parse(receipt.serialize_canonical(), ep, []).id == receipt.id
    _, streamed = zk.RuntimeTurnAssembler(store).assemble("owner", ep, p, stream=True)
    assert streamed.id == receipt.id
    assert len(chain) == 2


def test_artifacts_by_requirement_priority_and_placement(store):
    with_history(store, 1)
    req = artifact(content="REQUIRED", required=True)
    low = artifact(content="low", priority=1)
    high = artifact(content="high", priority=9, placement=zk.ContextPlacement.AfterLatestUser)
    skill = artifact(content="SKILL", kind=zk.ContextArtifactKind.RequiredSkill)
    for a in (req, low, high, skill):
        store.put_artifact("owner", a)
    ep = epoch(through=1, artifact_ids=[low.id, high.id, req.id])
    asm = zk.RuntimeTurnAssembler(store, [skill.id])
    p2, receipt = asm.assemble("owner", ep, params("question"))
    assert [m.content for m in p2.messages] == ["turn 1", "SKILL", "REQUIRED", "low", "question", "high"]
    assert receipt.artifact_ids == [skill.id, req.id, high.id, low.id]
    assert receipt.required_skill_artifact_ids == [skill.id]
    # a budget that holds the required part only leaves the optional artifacts out
    mandatory = receipt.mandatory_input_tokens
    p3, tight = zk.RuntimeTurnAssembler(store, [skill.id], max_input_tokens=mandatory).assemble(
        "owner", ep, params("question"))
    assert tight.artifact_ids == [skill.id, req.id] and tight.estimated_input_tokens == mandatory
    with pytest.raises(zk.ContextBudgetBlocked):
        zk.RuntimeTurnAssembler(store, [skill.id], max_input_tokens=mandatory - 1).assemble(
            "owner", ep, params("question"))


def test_requirements_form(store):
    a = artifact(content="needed")
    store.put_artifact("owner", a)
    req = zk.RuntimeContextRequirements()
    req.required_artifact_ids = [a.id]
    p2, receipt = zk.RuntimeTurnAssembler(store, 0, req).assemble("owner", epoch(), params("q"))
    assert receipt.artifact_ids == [a.id] and p2.messages[0].content == "needed"
    req.required_artifact_ids = ["art_missing"]
    with pytest.raises(RuntimeError, match="art_missing"):
        zk.RuntimeTurnAssembler(store=store, max_input_tokens=0, requirements=req).assemble("owner", epoch(), params())


def test_budget_error_is_not_a_runtime_error(store):
    asm = zk.RuntimeTurnAssembler(store, max_input_tokens=1)
    p = params("a long prompt " * 20)
    try:
        asm.assemble("owner", epoch(), p)
    except RuntimeError:  # pragma: no cover - the failure this test looks for
        pytest.fail("ContextBudgetBlocked was caught as RuntimeError")
    except zk.ContextBudgetBlocked as e:
        assert "budget" in str(e) and len(e.args) == 1
    assert len(p.messages) == 1


def test_history_that_does_not_match_the_epoch_digest(store):
    with_history(store, 2)
    with pytest.raises(RuntimeError, match="digest"):
        zk.RuntimeTurnAssembler(store).assemble("owner", epoch(through=2, digest="0" * 64), params())
    with pytest.raises(ValueError):  # the window is longer than the feed
        zk.RuntimeTurnAssembler(store).assemble("owner", epoch(through=3), params())
    with pytest.raises(RuntimeError, match="not in the store"):
        zk.RuntimeTurnAssembler(store).assemble("owner", epoch(artifact_ids=["art_gone"]), params())


@pytest.mark.parametrize("args, kwargs", [
    ((None,), {}), ((), {"store": None}), (("store", 5), {}), (("store",), {"max_input_tokens": -1}),
    (("store",), {"max_input_tokens": 1.5}), (("store", 5, None), {}),
])
def test_constructor_refusals(store, args, kwargs):
    args = tuple(store if a == "store" else a for a in args)
    with pytest.raises(TypeError):
        zk.RuntimeTurnAssembler(*args, **kwargs)


def test_estimate_input_tokens():
    empty = zk.CompletionParams()
    assert zk.RuntimeTurnAssembler.estimate_input_tokens(empty) == 0
    one = params("x" * 40)
    assert zk.RuntimeTurnAssembler.estimate_input_tokens(one) == 4 + (4 + 40 + 3) // 4
    assert zk.RuntimeTurnAssembler(zk.InMemoryContextStore()).estimate_input_tokens(one) > 0
    with pytest.raises(TypeError):
        zk.RuntimeTurnAssembler.estimate_input_tokens(params=one)
    with pytest.raises(TypeError):
        zk.RuntimeTurnAssembler.estimate_input_tokens(None)


@pytest.mark.asan
def test_assembler_keeps_its_store_alive(tmp_path):
    for make in (zk.InMemoryContextStore, lambda: zk.SQLiteContextStore(str(tmp_path / "c.db"))):
        store = make()
        with_history(store, 1)
        ref = weakref.ref(store)
        asm = zk.RuntimeTurnAssembler(store)
        del store
        gc.collect()
        assert ref() is not None
        p2, _ = asm.assemble("owner", epoch(through=1), params("q"))
        assert [m.content for m in p2.messages] == ["turn 1", "q"]
        del asm
        gc.collect()
        assert ref() is None
