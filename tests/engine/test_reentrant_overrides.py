"""Python subclasses whose methods re-enter the same object: a provider whose
complete() runs a graph that uses it, a checkpoint store whose save() or
load_latest() runs the engine that uses it, a receipt store whose persist()
journals a dispatch into itself. The inner call reaches the Python method
again; a super() call from the method still answers with the base's
behaviour (no endless recursion)."""

import pytest

import zelmarik_engine as zk
from engine_helpers import chain, compile_graph, node_type, write
from resume_helpers import ListStore, compile_with, new_thread

pytestmark = pytest.mark.tsan

LLM_GRAPH = {"schema_version": 1, "name": "g", "nodes": [{"name": "ask", "type": "llm_call"}],
             "edges": [{"from": "__start__", "to": "ask"}, {"from": "ask", "to": "__end__"}],
             "channels": {"messages": {"reducer": "append", "default": []}}}


def answer(text):
    c = zk.ChatCompletion()
    c.message = zk.ChatMessage("assistant", text)
    return c


class NestingProvider(zk.Provider):
    """Its first complete() runs a graph that calls it again."""

    def __init__(self):
        super().__init__()
        self.depth = 0

    def complete(self, params):
        self.depth += 1
        try:
            if self.depth == 1:
                inner = zk.GraphEngine.compile(LLM_GRAPH, zk.NodeContext(provider=self, model="m"))
                out = inner.run(zk.RunConfig(input={"messages": [{"role": "user", "content": "inner"}]}))
                return answer("outer(" + out.output["messages"][-1]["content"] + ")")
            return answer("inner")
        finally:
            self.depth -= 1

    def get_name(self):
        return "nesting"


def provider_reenters():
    p = NestingProvider()
    engine = zk.GraphEngine.compile(LLM_GRAPH, zk.NodeContext(provider=p, model="m"))
    out = engine.run(zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]}))
    return out.output["messages"][-1]["content"]


def provider_called_directly_reenters():
    return NestingProvider().complete(zk.CompletionParams()).message.content


class SavingStore(ListStore):
    """Its first save() runs another thread of the same engine into itself."""

    engine = None

    def save(self, checkpoint):
        super().save(checkpoint)
        if checkpoint.thread_id == "outer" and not any(c.thread_id == "inner" for c in self.saved):
            self.engine.run(zk.RunConfig("inner"))


def store_save_reenters():
    store = SavingStore()
    a = node_type(lambda n, i: [write("x", 1)])
    engine = compile_with(chain(a, channels={"x": {"default": 0}}), store)
    store.engine = engine
    engine.run(zk.RunConfig("outer"))
    return sorted({c.thread_id for c in store.saved})


class StateReadingStore(ListStore):
    """load_latest() asks the engine for the state, which loads again."""

    engine = None
    reading = False

    def load_latest(self, thread_id):
        if not self.reading and thread_id == "t":
            self.reading = True
            try:
                self.engine.get_state(thread_id)
            finally:
                self.reading = False
        return super().load_latest(thread_id)


def store_load_reenters():
    store = StateReadingStore()
    a = node_type(lambda n, i: [write("x", 1)])
    engine = compile_with(chain(a, channels={"x": {"default": 0}}), store)
    store.engine = engine
    engine.run(zk.RunConfig("t"))
    return engine.get_state("t")["channels"]["x"]["value"]


def journal_parts():
    d = zk.ContextEpochData()
    d.run_id, d.sequence, d.feed_id = "run", 1, "feed"
    p = zk.CompletionParams()
    p.model = "m"
    p.messages.append(zk.ChatMessage("user", "hello"))
    return zk.RuntimeTurnAssembler(zk.InMemoryContextStore()).assemble("owner", zk.ContextEpoch.create(d), p)


class ReceiptStore(zk.DurableProviderDispatchReceiptStore):
    """persist() of the first dispatch journals a second one into itself."""

    def __init__(self):
        super().__init__()
        self.receipts, self.outcomes, self.cp = {}, {}, None

    def persist(self, receipt):
        self.receipts[receipt.dispatch_id] = receipt
        if receipt.dispatch_id == "d-1":
            params, assembly = journal_parts()
            self.cp.dispatch("d-2", assembly, params)
        return zk.ProviderDispatchReceiptPutResult.Stored

    def settle(self, dispatch_id, outcome):
        self.outcomes[dispatch_id] = outcome
        return zk.ProviderDispatchOutcomePutResult.Stored

    def outcome(self, dispatch_id, receipt_id):
        return self.outcomes.get(dispatch_id)


def receipt_store_reenters():
    store = ReceiptStore()
    store.cp = zk.ControlledProvider(NestingProvider(), store, "binding")
    params, assembly = journal_parts()
    store.cp.dispatch("d-1", assembly, params)
    return sorted(store.outcomes)


CASES = {
    "provider complete() runs a graph using it": (provider_reenters, "outer(inner)"),
    "provider complete() called from Python runs a graph using it": (provider_called_directly_reenters, "outer(inner)"),
    "checkpoint store save() runs the engine saving into it": (store_save_reenters, ["inner", "outer"]),
    "checkpoint store load_latest() calls get_state": (store_load_reenters, 1),
    "receipt store persist() journals a dispatch into itself": (receipt_store_reenters, ["d-1", "d-2"]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_reentrant_call_reaches_the_python_method_again(case):
    body, expected = CASES[case]
    assert body() == expected


class SuperProvider(zk.Provider):
    def complete(self, params):
        return super().complete(params)

    def get_name(self):
        return super().get_name()


class SuperStore(ListStore):
    def save(self, checkpoint):
        super(ListStore, self).save(checkpoint)


class SuperItemStore(zk.Store):
    def get(self, ns, key):
        return zk.Store.get(self, ns, key)


class SuperReceiptStore(ReceiptStore):
    def persist(self, receipt):
        return zk.ProviderDispatchReceiptStore.persist(self, receipt)


SUPER_CASES = {
    "Provider.complete": (lambda: SuperProvider().complete(zk.CompletionParams()), "does not implement complete()"),
    "Provider.get_name": (lambda: SuperProvider().get_name(), 'pure virtual function "zelmarik::Provider::get_name"'),
    "CheckpointStore.save": (
        lambda: compile_with(chain(node_type(lambda n, i: [])), SuperStore()).run(zk.RunConfig(new_thread())),
        'pure virtual function "CheckpointStore::save"'),
    "Store.get": (lambda: SuperItemStore().get(["ns"], "k"), 'pure virtual function "Store::get"'),
    "DurableProviderDispatchReceiptStore.persist": (
        lambda: zk.ControlledProvider(NestingProvider(), SuperReceiptStore(), "b").dispatch("d", *journal_parts()[::-1]),
        'pure virtual function "DurableProviderDispatchReceiptStore::persist"'),
}


@pytest.mark.parametrize("case", list(SUPER_CASES))
def test_a_super_call_from_the_override_answers_with_the_base(case):
    body, text = SUPER_CASES[case]
    with pytest.raises(RuntimeError, match=text):
        body()


def unreadable(cls, name):
    """An instance of a subclass of cls whose attribute `name` raises when read."""

    def __getattribute__(self, attr):
        if attr == name:
            raise LookupError(f"cannot read {name}")
        return object.__getattribute__(self, attr)

    return type(f"Unreadable{cls.__name__}", (cls,), {"__getattribute__": __getattribute__})()


UNREADABLE_CASES = {
    "CheckpointStore.save": lambda: compile_with(chain(node_type(lambda n, i: [])), unreadable(ListStore, "save"))
    .run(zk.RunConfig(new_thread())),
    "Provider.complete": lambda: zk.GraphEngine.compile(
        LLM_GRAPH, zk.NodeContext(provider=unreadable(NestingProvider, "complete"), model="m"))
    .run(zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]})),
    "DurableProviderDispatchReceiptStore.persist": lambda: zk.ControlledProvider(
        NestingProvider(), unreadable(ReceiptStore, "persist"), "b").dispatch("d", *journal_parts()[::-1]),
}


@pytest.mark.parametrize("case", list(UNREADABLE_CASES))
def test_an_override_whose_lookup_raises_fails_with_that_error(case):
    # Taken for a missing override, the lookup's error became the base's
    # "pure virtual" error, or the base's own behaviour ran in its place.
    with pytest.raises(LookupError, match="cannot read"):
        UNREADABLE_CASES[case]()
