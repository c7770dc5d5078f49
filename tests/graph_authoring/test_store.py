"""Long-term store: StoreItem, InMemoryStore, Store subclasses written in Python."""
import gc
import threading
import time

import pytest

import zelmarik_engine as zk
from zelmarik_engine import _zelmarik_testkit as tk


def now_ms():
    return int(time.time() * 1000)


class DictStore(zk.Store):
    """A Store written in Python, ordered like the reference store."""

    def __init__(self):
        super().__init__()
        self.items = {}
        self.threads = set()
        self.received = []

    def _seen(self):
        self.threads.add(threading.get_ident())

    def put(self, ns, key, value):
        self._seen()
        self.received.append(value)
        old = self.items.get((tuple(ns), key))
        item = zk.StoreItem()
        item.ns, item.key, item.value = ns, key, value
        item.created_at = old.created_at if old else now_ms()
        item.updated_at = now_ms()
        self.items[(tuple(ns), key)] = item

    def get(self, ns, key):
        self._seen()
        return self.items.get((tuple(ns), key))

    def search(self, ns_prefix, limit):
        self._seen()
        n = len(ns_prefix)
        hits = [self.items[k] for k in sorted(self.items) if list(k[0][:n]) == ns_prefix]
        return hits[:limit]

    def delete_item(self, ns, key):
        self._seen()
        self.items.pop((tuple(ns), key), None)

    def list_namespaces(self, prefix):
        self._seen()
        n = len(prefix)
        return [list(ns) for ns in sorted({k[0] for k in self.items}) if list(ns[:n]) == prefix]


def direct(store, op, *args):
    return getattr(store, op)(*args)


def base_call(store, op, *args):
    # Through the Store class's own methods: for a Python subclass that is the adapter.
    return getattr(zk.Store, op)(store, *args)


def on_thread(store, op, *args):
    return tk.store_call_on_thread(store, op, *args)


def summary(item):
    return None if item is None else (item.ns, item.key, item.value)


def scenario(store, call):
    t0 = now_ms()
    call(store, "put", ["users", "u1", "prefs"], "theme", {"dark": True})
    call(store, "put", ("users", "u1"), "name", "Ann")
    call(store, "put", ["users", "u2"], "name", "Bob")
    call(store, "put", ["users2"], "x", 1)
    call(store, "put", [], "root", None)
    call(store, "put", ["users", "u2"], "name", "Bobby")
    got = call(store, "get", ["users", "u1", "prefs"], "theme")
    assert isinstance(got, zk.StoreItem)
    assert t0 - 1 <= got.created_at <= got.updated_at <= now_ms() + 1
    out = {
        "get": summary(got),
        "missing": call(store, "get", ["users", "u1"], "nope"),
        "null": summary(call(store, "get", [], "root")),
        "overwritten": summary(call(store, "get", ["users", "u2"], "name")),
        "search_users": [summary(i) for i in call(store, "search", ["users"])],
        "search_limit": [summary(i) for i in call(store, "search", ["users"], 2)],
        "search_zero": call(store, "search", ["users"], 0),
        "search_all": len(call(store, "search", [])),
        "namespaces": call(store, "list_namespaces"),
        "ns_users": call(store, "list_namespaces", ["users"]),
    }
    call(store, "delete_item", ["users", "u1"], "name")
    call(store, "delete_item", ["users", "u1"], "name")  # nothing there: no error
    call(store, "delete_item", ["nobody"], "k")
    out["after_delete"] = call(store, "list_namespaces", ["users"])
    out["deleted"] = call(store, "get", ["users", "u1"], "name")
    return out


EXPECTED = {
    "get": (["users", "u1", "prefs"], "theme", {"dark": True}),
    "missing": None,
    "null": ([], "root", None),
    "overwritten": (["users", "u2"], "name", "Bobby"),
    "search_users": [
        (["users", "u1"], "name", "Ann"),
        (["users", "u1", "prefs"], "theme", {"dark": True}),
        (["users", "u2"], "name", "Bobby"),
    ],
    "search_limit": [(["users", "u1"], "name", "Ann"), (["users", "u1", "prefs"], "theme", {"dark": True})],
    "search_zero": [],
    "search_all": 5,
    "namespaces": [[], ["users", "u1"], ["users", "u1", "prefs"], ["users", "u2"], ["users2"]],
    "ns_users": [["users", "u1"], ["users", "u1", "prefs"], ["users", "u2"]],
    "after_delete": [["users", "u1", "prefs"], ["users", "u2"]],
    "deleted": None,
}


@pytest.mark.parametrize(
    "make, call",
    [(zk.InMemoryStore, direct), (zk.InMemoryStore, base_call), (DictStore, base_call)],
    ids=["memory-method", "memory-base_method", "python-adapter"],
)
def test_stores_behave_alike(make, call):
    assert scenario(make(), call) == EXPECTED


@pytest.mark.asan
@pytest.mark.parametrize("make", [zk.InMemoryStore, DictStore], ids=["memory", "python"])
def test_stores_behave_alike_from_an_engine_thread(make):
    store = make()
    assert scenario(store, on_thread) == EXPECTED
    if isinstance(store, DictStore):
        assert threading.get_ident() not in store.threads and len(store.threads) >= 1


def test_in_memory_store_timestamps_and_len():
    s = zk.InMemoryStore()
    assert len(s) == 0 and not s
    s.put(["a"], "k", 1)
    first = s.get(["a"], "k")
    time.sleep(0.01)
    s.put(["a"], "k", 2)
    second = s.get(["a"], "k")
    assert second.created_at == first.created_at and second.updated_at >= first.updated_at
    assert second.value == 2 and len(s) == 1 and s
    s.delete_item(["a"], "k")
    assert len(s) == 0 and s.list_namespaces() == []
    assert isinstance(s, zk.Store)


def test_in_memory_store_items_are_copies():
    s = zk.InMemoryStore()
    s.put(["a"], "k", {"x": [1]})
    item = s.get(["a"], "k")
    item.value = "changed"
    item.ns = ["b"]
    assert s.get(["a"], "k").value == {"x": [1]}


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.put("users", "k", 1),
        lambda s: s.put(["a"], 5, 1),
        lambda s: s.search(["a"], 2**31),
        lambda s: s.search(["a"], 1.5),
        lambda s: s.get(None, "k"),
        lambda s: s.list_namespaces(b"ab"),
    ],
)
def test_argument_type_errors(call):
    class Base:  # the Store methods that reach a Python store through the adapter
        def __getattr__(self, op):
            return lambda *a: getattr(zk.Store, op)(self.store, *a)

    via_base = Base()
    via_base.store = DictStore()
    for s in (zk.InMemoryStore(), via_base):
        with pytest.raises(TypeError):
            call(s)
    assert via_base.store.items == {}


def test_negative_limit_refused():
    with pytest.raises(ValueError, match="limit"):
        zk.InMemoryStore().search([], -1)


def test_unconvertible_value_leaves_store_unchanged():
    x = []
    x.append(x)
    for s in (zk.InMemoryStore(), DictStore()):
        with pytest.raises(ValueError):
            zk.Store.put(s, ["a"], "k", x)
        assert zk.Store.get(s, ["a"], "k") is None


@pytest.mark.parametrize("op, args", [
    ("put", (["a"], "k", 1)), ("get", (["a"], "k")), ("search", (["a"],)),
    ("delete_item", (["a"], "k")), ("list_namespaces", ()),
])
def test_base_store_is_pure_virtual(op, args):
    msg = 'Tried to call pure virtual function "Store::%s"' % op
    with pytest.raises(RuntimeError, match="^" + msg.replace("(", r"\(") + "$"):
        getattr(zk.Store(), op)(*args)
    with pytest.raises(RuntimeError, match=msg):
        tk.store_call_on_thread(zk.Store(), op, *args)


def test_partial_subclass_and_super_call():
    class OnlyGet(zk.Store):
        def get(self, ns, key):
            item = zk.StoreItem()
            item.key = key
            return item

    class SuperGet(zk.Store):
        def get(self, ns, key):
            return super().get(ns, key)

    s = OnlyGet()
    assert zk.Store.get(s, ["a"], "k").key == "k"
    for op, args in [("put", (["a"], "k", 1)), ("search", (["a"],)), ("delete_item", (["a"], "k")),
                     ("list_namespaces", ())]:
        with pytest.raises(RuntimeError, match='"Store::%s"' % op):
            getattr(zk.Store, op)(s, *args)
    with pytest.raises(RuntimeError, match='^Tried to call pure virtual function "Store::get"$'):
        SuperGet().get(["a"], "k")


def test_values_reach_python_json_normalised():
    s = DictStore()
    zk.Store.put(s, ["a"], "k", (1, 2))
    zk.Store.put(s, ["a"], "k", {1: "x"})
    zk.Store.put(s, ["a"], "k", None)
    assert s.received == [[1, 2], {"1": "x"}, None]


def test_search_defaults_and_result_shapes():
    seen = {}

    class Shapes(zk.Store):
        def __init__(self, result):
            super().__init__()
            self.result = result

        def search(self, ns_prefix, limit):
            seen["limit"] = limit
            return self.result

        def list_namespaces(self, prefix):
            seen["prefix"] = prefix
            return self.result

    item = zk.StoreItem()
    item.key = "k"
    assert [i.key for i in zk.Store.search(Shapes((i for i in [item, item])), ["a"])] == ["k", "k"]
    assert seen["limit"] == 100
    assert zk.Store.list_namespaces(Shapes([["a"], ("b", "c")])) == [["a"], ["b", "c"]]
    assert seen["prefix"] == []
    for bad in (None, "str", [1], [item, 5]):
        with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
            zk.Store.search(Shapes(bad), ["a"])
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        zk.Store.list_namespaces(Shapes(["a", "b"]))


def test_get_result_shapes():
    class G(zk.Store):
        def __init__(self, result):
            super().__init__()
            self.result = result

        def get(self, ns, key):
            return self.result

    null_item = zk.StoreItem()
    got = zk.Store.get(G(null_item), [], "k")
    assert got is not None and got.value is None and got is not null_item
    assert zk.Store.get(G(None), [], "k") is None
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance of type <class 'int'> to C\+\+ type"):
        zk.Store.get(G(5), [], "k")


def test_python_errors_propagate_unchanged():
    class Boom(zk.Store):
        def put(self, ns, key, value):
            raise KeyError("inside put")

    with pytest.raises(KeyError, match="inside put"):
        zk.Store.put(Boom(), ["a"], "k", 1)
    with pytest.raises(KeyError, match="inside put"):
        tk.store_call_on_thread(Boom(), "put", ["a"], "k", 1)


def test_subclass_without_base_init_refused():
    class NoInit(zk.Store):
        def __init__(self):
            pass

    with pytest.raises(TypeError):
        NoInit()


def test_run_context_store_is_the_installed_object():
    s = DictStore()
    assert tk.lend_node_input(lambda inp: inp.ctx.store, None, {"store": s})[0] is s


@pytest.mark.asan
def test_engine_holder_outliving_the_python_store():
    s = DictStore()
    holder = tk.StoreHolder(s)
    holder.call("put", ["a"], "k", 1)
    assert s.items[(("a",), "k")].value == 1
    del s
    gc.collect()
    # The Python object is gone: the adapter behaves as if nothing were overridden.
    with pytest.raises(RuntimeError, match='^Tried to call pure virtual function "Store::get"$'):
        holder.call("get", ["a"], "k")
    mem = tk.StoreHolder(zk.InMemoryStore())
    gc.collect()
    mem.call("put", ["a"], "k", 2)
    assert mem.call("get", ["a"], "k").value == 2


def test_store_item():
    i = zk.StoreItem()
    assert (i.ns, i.key, i.value, i.created_at, i.updated_at) == ([], "", None, 0, 0)
    assert repr(i) == "<StoreItem />"
    i.key = "prefs"
    assert repr(i) == "<StoreItem /prefs>"
    i.ns = ("users", "u1")
    assert i.ns == ["users", "u1"] and repr(i) == "<StoreItem /users/u1/prefs>"
    i.ns.append("x")
    i.value = {"a": 1}
    i.value["b"] = 2
    assert i.ns == ["users", "u1"] and i.value == {"a": 1}
    with pytest.raises(TypeError):
        i.ns = "users"
    i.created_at = -(2**63)
    with pytest.raises(TypeError):
        i.updated_at = 2**63
    assert zk.StoreItem.__doc__ == "One item in the Store: its namespace, its key, its value, and when it was written."
    assert zk.TOPOLOGY_SCHEMA_VERSION == 1
