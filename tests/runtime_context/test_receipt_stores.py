"""Dispatch receipt stores: in memory, SQLite and written in Python, called
from Python and from engine threads."""

import gc
import sqlite3
import textwrap
import threading

import pytest

import zelmarik_engine as zk
from zelmarik_engine import _zelmarik_testkit as tk
from rc_helpers import dispatch_receipt, outcome_receipt

P = zk.ProviderDispatchReceiptPutResult
O = zk.ProviderDispatchOutcomePutResult
S = zk.ProviderDispatchState


class PyStore(zk.DurableProviderDispatchReceiptStore):
    """A durable store written in Python, keyed like the engine's."""

    def __init__(self):
        super().__init__()
        self.receipts, self.outcomes, self.calls = {}, {}, []

    def persist(self, receipt):
        self.calls.append(("persist", threading.get_ident()))
        old = self.receipts.get(receipt.dispatch_id)
        if old is None:
            self.receipts[receipt.dispatch_id] = receipt
            return P.Stored
        return P.AlreadyPresent if old.id == receipt.id else P.Conflict

    def state(self, dispatch_id):
        if dispatch_id not in self.receipts:
            return S.Missing
        out = self.outcomes.get(dispatch_id)
        return out.state if out else S.AdmittedPending

    def held(self, dispatch_id):
        kept = self.receipts.get(dispatch_id)
        return zk.ProviderDispatchHeld(self.state(dispatch_id), kept.id if kept else "")

    def settle(self, dispatch_id, outcome):
        self.calls.append(("settle", threading.get_ident()))
        if dispatch_id not in self.receipts:
            return O.MissingDispatch
        if dispatch_id in self.outcomes:
            return O.AlreadyPresent if self.outcomes[dispatch_id].id == outcome.id else O.Conflict
        self.outcomes[dispatch_id] = outcome
        return O.Stored

    def outcome(self, dispatch_id, dispatch_receipt_id):
        out = self.outcomes.get(dispatch_id)
        return out if out is not None and out.dispatch_receipt_id == dispatch_receipt_id else None


def held(store, dispatch_id):
    h = store.held(dispatch_id)
    return h.state, h.receipt_id


@pytest.fixture(params=["memory", "sqlite", "python"])
def store(request, tmp_path):
    return {"memory": zk.InMemoryProviderDispatchReceiptStore,
            "sqlite": lambda: zk.SQLiteProviderDispatchReceiptStore(str(tmp_path / "receipts.db")),
            "python": PyStore}[request.param]()


def test_persist_state_settle_outcome(store):
    r = dispatch_receipt("d-1")
    assert store.state("d-1") == S.Missing
    assert store.persist(r) == P.Stored
    assert store.persist(r) == P.AlreadyPresent
    assert store.persist(dispatch_receipt("d-1", model="other")) == P.Conflict
    assert store.state("d-1") == S.AdmittedPending
    assert held(store, "d-1") == (S.AdmittedPending, r.id)
    assert store.outcome("d-1", r.id) is None
    done = outcome_receipt(r)
    assert store.settle("d-1", done) == O.Stored
    assert store.settle("d-1", done) == O.AlreadyPresent
    assert store.settle("d-1", outcome_receipt(r, S.Failed, "boom")) == O.Conflict
    assert store.state("d-1") == S.Succeeded
    assert held(store, "d-1") == (S.Succeeded, r.id)
    assert held(store, "d-2") == (S.Missing, "")
    assert store.outcome("d-1", r.id).serialize_canonical() == done.serialize_canonical()
    assert store.outcome("d-1", "dispatch_" + "0" * 64) is None
    assert store.settle("d-2", outcome_receipt(dispatch_receipt("d-2"))) == O.MissingDispatch
    assert store.state(b"d-2") == S.Missing


@pytest.mark.parametrize("kind", ["memory", "sqlite"])
def test_engine_store_rules(kind, tmp_path):
    store = (zk.InMemoryProviderDispatchReceiptStore() if kind == "memory"
             else zk.SQLiteProviderDispatchReceiptStore(str(tmp_path / "r.db")))
    r = dispatch_receipt("d-1")
    store.persist(r)
    pending = outcome_receipt(r, S.AdmittedPending)
    assert store.settle("d-1", pending) == O.Stored
    assert store.settle("d-1", outcome_receipt(r, S.Failed, "timeout")) == O.Stored  # pending may be replaced
    assert store.state("d-1") == S.Failed
    with pytest.raises(ValueError, match="belongs to dispatch"):
        store.settle("d-9", pending)
    other = dispatch_receipt("d-3")
    store.persist(other)
    forged = outcome_receipt(dispatch_receipt("d-3", model="forged"))
    assert store.settle("d-3", forged) == O.Conflict
    with pytest.raises(TypeError):
        store.settle(dispatch_id="d-3", outcome=forged)
    with pytest.raises(TypeError):
        store.persist(None)


def test_sqlite_receipts_survive_reopening_and_reach_another_process(tmp_path, run_py):
    path = str(tmp_path / "receipts.db")
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(__import__('pathlib').Path(__file__).parent)!r})
        import zelmarik_engine as zk
        from rc_helpers import dispatch_receipt, outcome_receipt
        s = zk.SQLiteProviderDispatchReceiptStore({path!r})
        r = dispatch_receipt("'); DROP TABLE zelmarik_dispatch_receipts;--")
        s.persist(r)
        s.settle(r.dispatch_id, outcome_receipt(r))
        print(r.id)
    """)
    done = run_py(code, timeout=120)
    assert done.returncode == 0, done.stderr
    store = zk.SQLiteProviderDispatchReceiptStore(database_path=path)
    did = "'); DROP TABLE zelmarik_dispatch_receipts;--"
    assert store.state(did) == S.Succeeded
    assert store.outcome(did, done.stdout.strip()).state == S.Succeeded


@pytest.mark.parametrize("sql", [
    "UPDATE zelmarik_dispatch_receipts SET receipt = 'x'",
    "UPDATE zelmarik_dispatch_receipts SET receipt_id = 'dispatch_x'",
    "UPDATE zelmarik_dispatch_outcomes SET outcome = replace(outcome, '\"state\":3', '\"state\":4')",
    "UPDATE zelmarik_dispatch_outcomes SET dispatch_id = 'd-2'",
])
def test_damaged_receipt_rows(tmp_path, sql):
    path = str(tmp_path / "receipts.db")
    store = zk.SQLiteProviderDispatchReceiptStore(path)
    r = dispatch_receipt("d-1")
    store.persist(r)
    store.settle("d-1", outcome_receipt(r))
    store.persist(dispatch_receipt("d-2"))
    with sqlite3.connect(path) as con:
        con.execute(sql)
    with pytest.raises(RuntimeError, match="damaged row"):
        store.state("d-1") if "d-2" not in sql else store.state("d-2")


class NoSettle(zk.DurableProviderDispatchReceiptStore):
    def persist(self, receipt):
        return P.Stored


class ReturnsInt(zk.DurableProviderDispatchReceiptStore):
    def persist(self, receipt):
        return 0


class ReturnsNone(zk.DurableProviderDispatchReceiptStore):
    def persist(self, receipt):
        return None


class CallsBase(zk.DurableProviderDispatchReceiptStore):
    def persist(self, receipt):
        return zk.ProviderDispatchReceiptStore.persist(self, receipt)


class Raises(zk.DurableProviderDispatchReceiptStore):
    def persist(self, receipt):
        raise KeyError("disk full")


class NotCallable(zk.DurableProviderDispatchReceiptStore):
    persist = 5


class ClaimsSucceeded(NoSettle):
    def state(self, dispatch_id):
        return S.Succeeded

    def settle(self, dispatch_id, outcome):
        return O.Stored

    def outcome(self, dispatch_id, receipt_id):
        return None


@pytest.mark.asan
@pytest.mark.parametrize("cls, error, message", [
    (NoSettle, RuntimeError, 'Tried to call pure virtual function "DurableProviderDispatchReceiptStore::settle"'),
    (ReturnsInt, TypeError, r"receipt store method ReturnsInt.persist\(\) returned a value of type int; "
                            "it must return a ProviderDispatchReceiptPutResult"),
    # named as the store's fault, not as an argument mismatch of the call
    (ReturnsNone, TypeError, r"receipt store method ReturnsNone.persist\(\) returned None; "
                             "it must return a ProviderDispatchReceiptPutResult"),
    (CallsBase, RuntimeError, 'Tried to call pure virtual function "DurableProviderDispatchReceiptStore::persist"'),
    (zk.DurableProviderDispatchReceiptStore, RuntimeError,
     'Tried to call pure virtual function "DurableProviderDispatchReceiptStore::persist"'),
    (Raises, KeyError, "disk full"),
    (NotCallable, TypeError, "Object of type 'int' is not an instance of 'function'"),
])
def test_python_store_failures_from_an_engine_thread(cls, error, message):
    r = dispatch_receipt()
    with pytest.raises(error, match=message):
        tk.receipt_store_from_engine_thread(cls(), r, outcome_receipt(r))


@pytest.mark.asan
def test_python_store_from_an_engine_thread(store):
    r = dispatch_receipt()
    out = outcome_receipt(r)
    persisted, settled, read, state = tk.receipt_store_from_engine_thread(store, r, out)
    assert persisted == P.Stored and settled == O.Stored
    assert read.serialize_canonical() == out.serialize_canonical()
    if isinstance(store, PyStore):
        # the engine asks a Python store's own state()
        assert state == S.Succeeded and store.state(r.dispatch_id) == S.Succeeded
        assert [c[0] for c in store.calls] == ["persist", "settle"]
        assert store.calls[0][1] != threading.get_ident()
        kept = store.receipts[r.dispatch_id]
        assert kept.serialize_canonical() == r.serialize_canonical()
    else:
        assert state == S.Succeeded


def test_python_store_seen_from_python():
    base = zk.DurableProviderDispatchReceiptStore()
    with pytest.raises(RuntimeError, match="DurableProviderDispatchReceiptStore::persist"):
        base.persist(dispatch_receipt())
    assert base.state("anything") == S.Unavailable
    with pytest.raises(AttributeError):
        base.settle
    assert held(base, "anything") == (S.Unavailable, "")
    s = ClaimsSucceeded()
    assert s.state("x") == S.Succeeded
    # Without a held() of its own: its state() and no receipt id.
    assert held(s, "x") == (S.Succeeded, "")
    assert repr(s.held("x")) == "ProviderDispatchHeld(state=<ProviderDispatchState.Succeeded: 3>, receipt_id='')"
    # The engine asks the store's own state() (a routed call's walk of ids).
    assert tk.receipt_store_from_engine_thread(s, dispatch_receipt(), outcome_receipt(dispatch_receipt()))[3] == \
        S.Succeeded


@pytest.mark.asan
def test_engine_share_outlives_the_python_store():
    """The engine's share keeps the adapter, not the Python object: once the
    object has gone, calls fail cleanly instead of reaching freed memory."""
    tk.hold_receipt_store(PyStore())
    gc.collect()
    r = dispatch_receipt()
    try:
        with pytest.raises(RuntimeError, match="DurableProviderDispatchReceiptStore::persist"):
            tk.held_receipt_store_from_engine_thread(r, outcome_receipt(r))
    finally:
        tk.release_held_receipt_store()


@pytest.mark.asan
@pytest.mark.parametrize("kind", ["memory", "sqlite", "python"])
def test_concurrent_persists_from_engine_threads(kind, tmp_path):
    store = {"memory": zk.InMemoryProviderDispatchReceiptStore,
             "sqlite": lambda: zk.SQLiteProviderDispatchReceiptStore(str(tmp_path / "r.db")),
             "python": PyStore}[kind]()
    receipts = [dispatch_receipt(f"d-{i}") for i in range(200)]
    results = tk.persist_concurrently(store, receipts + receipts, 8)
    assert results.count(P.Stored) == 200 and results.count(P.AlreadyPresent) == 200
    assert all(store.state(f"d-{i}") == S.AdmittedPending for i in range(200))


def _other_receipt_row(con):
    other = dispatch_receipt("d-1", model="other")
    con.execute("UPDATE zelmarik_dispatch_receipts SET receipt_id = ?, receipt = ? WHERE dispatch_id = 'd-1'",
                (other.id, other.serialize_canonical().encode()))


@pytest.mark.parametrize("tamper, why", [
    (lambda con: con.execute("DELETE FROM zelmarik_dispatch_receipts WHERE dispatch_id = 'd-1'"),
     "an outcome without its receipt"),
    (_other_receipt_row, "the outcome is sealed for another receipt"),
])
def test_orphan_or_mismatched_outcomes_are_damaged_rows(tmp_path, tamper, why):
    """Never "Missing" (which would dispatch again) nor the outcome of another receipt."""
    path = str(tmp_path / "receipts.db")
    store = zk.SQLiteProviderDispatchReceiptStore(path)
    r = dispatch_receipt("d-1")
    store.persist(r)
    store.settle("d-1", outcome_receipt(r))
    with sqlite3.connect(path) as con:
        tamper(con)
    for op in (lambda: store.state("d-1"), lambda: store.persist(r), lambda: store.outcome("d-1", r.id),
               lambda: store.settle("d-1", outcome_receipt(r))):
        with pytest.raises(RuntimeError, match=f"damaged row in zelmarik_dispatch_outcomes: {why}"):
            op()
