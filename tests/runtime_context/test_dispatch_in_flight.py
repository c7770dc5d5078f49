"""Many threads of one process dispatching one id through a store written in
Python: one call is made, and the others are refused as in flight (or
naming its outcome), never taken for a call whose process ended, so no
ReconciliationRequired is ever written for a live call."""

import threading
import time

import pytest

import zelmarik_engine as zk
from rc_helpers import epoch, message

THREADS = 16
ROUNDS = 20


class Receipts(zk.DurableProviderDispatchReceiptStore):
    """Thread-safe dicts; each method lets other threads run first."""

    def __init__(self):
        super().__init__()
        self.lock = threading.Lock()
        self.receipts = {}
        self.outcomes = {}
        self.settled = []

    def persist(self, receipt):
        time.sleep(0)
        with self.lock:
            known = self.receipts.setdefault(receipt.dispatch_id, receipt)
        if known is not receipt:
            return (zk.ProviderDispatchReceiptPutResult.AlreadyPresent if known.id == receipt.id
                    else zk.ProviderDispatchReceiptPutResult.Conflict)
        return zk.ProviderDispatchReceiptPutResult.Stored

    def state(self, dispatch_id):
        with self.lock:
            if dispatch_id in self.outcomes:
                return self.outcomes[dispatch_id].state
            return (zk.ProviderDispatchState.AdmittedPending if dispatch_id in self.receipts
                    else zk.ProviderDispatchState.Missing)

    def settle(self, dispatch_id, outcome):
        time.sleep(0)
        with self.lock:
            self.settled.append(outcome.state)
            self.outcomes[dispatch_id] = outcome
        return zk.ProviderDispatchOutcomePutResult.Stored

    def outcome(self, dispatch_id, dispatch_receipt_id):
        time.sleep(0)
        with self.lock:
            found = self.outcomes.get(dispatch_id)
        return found if found is not None and found.dispatch_receipt_id == dispatch_receipt_id else None


class Slow(zk.Provider):
    """Answers once every other thread was refused (or after a while)."""

    def __init__(self, refused):
        super().__init__()
        self.refused = refused
        self.calls = 0

    def get_name(self):
        return "slow"

    def complete(self, params):
        self.calls += 1
        self.refused.wait(30)
        c = zk.ChatCompletion()
        c.message.role, c.message.content = "assistant", "ok"
        return c


@pytest.mark.tsan
def test_threads_dispatching_one_id_never_mark_the_live_call_dead():
    context = zk.InMemoryContextStore()
    params = zk.CompletionParams()
    params.model = "m"
    params.messages.append(message())
    turn, receipt = zk.RuntimeTurnAssembler(context).assemble("owner", epoch(), params)
    for round_ in range(ROUNDS):
        store = Receipts()
        everyone_refused = threading.Event()
        provider = Slow(everyone_refused)
        controlled = zk.ControlledProvider(provider, store, "slow-v1")
        start = threading.Barrier(THREADS)
        answers, refusals = [], []
        lock = threading.Lock()

        def dispatch():
            start.wait()
            try:
                got = controlled.dispatch(f"call-{round_}", receipt, turn)
                with lock:
                    answers.append(got.message.content)
            except RuntimeError as e:
                with lock:
                    refusals.append(str(e))
                    if len(refusals) == THREADS - 1:
                        everyone_refused.set()

        threads = [threading.Thread(target=dispatch) for _ in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert answers == ["ok"] and provider.calls == 1, (answers, refusals)
        assert len(refusals) == THREADS - 1
        assert not [r for r in refusals if "process ended" in r], refusals
        assert all("in flight" in r or "(Succeeded)" in r for r in refusals), refusals
        assert store.settled == [zk.ProviderDispatchState.Succeeded]
