// Long-term store: StoreItem, the Python-subclassable Store and the engine's
// InMemoryStore.
#include <pybind11/stl.h>

#include <zelmarik/core/graph/store.hpp>

#include "module/overrides.hpp"
#include "graph_authoring/register.hpp"
#include "graph_authoring/store_adapter.hpp"
#include "module/convert.hpp"
#include "module/text_arguments.hpp"

namespace zelmarik::pybind {

namespace {

using graph::InMemoryStore;
using graph::Namespace;
using graph::Store;
using graph::StoreItem;

// Keys and namespaces are UTF-8 text, refused where they enter
// (module/text_arguments.hpp).
using KeyArg = Utf8Arg<"key">;
using NsArg = Utf8ListArg<"ns">;

// Docstring of the Python Store class. Store() from Python builds a PyStore, which calls the
// instance's Python overrides, so a subclass that overrides nothing gets the pure-virtual error
// from its first operation.
constexpr const char* kGraphStoreDoc =
    "Cross-thread long-term memory, namespaced key/value.\n"
    "\n"
    "Where a checkpoint remembers one conversation, a Store remembers the user across all of "
    "them. Install one with ``engine.set_store(store)``; node bodies then reach it through "
    "``input.ctx.store``.\n"
    "\n"
    "Abstract \u2014 use InMemoryStore, or subclass this to back it with a database.";

// Puts a '/' before each namespace part and before the key: ns ["users", "u1"] with key "k" gives
// <StoreItem /users/u1/k>, and an empty namespace gives <StoreItem /k>.
std::string store_item_repr(const StoreItem& item) {
    std::string out = "<StoreItem ";
    for (const auto& part : item.ns) {
        out += '/';
        out += part;
    }
    out += '/';
    out += item.key;
    out += '>';
    return out;
}

// A miss becomes None, so Python sees absence as a value and not an exception; a present item is
// moved into a new Python StoreItem.
py::object optional_item(std::optional<StoreItem> item) {
    if (!item) return py::none();
    return py::cast(std::move(*item));
}

// The ns and key setters take the UTF-8 argument types, so assigning text that is not UTF-8
// raises. value is converted between Python and JSON on every read and every write.
void register_store_item(py::module_& m) {
    py::class_<StoreItem>(m, "StoreItem",
                          "One item in the Store: its namespace, its key, its value, and when it was written.")
        .def(py::init<>())
        .def_property(
            "ns", [](const StoreItem& item) { return item.ns; },
            [](StoreItem& item, NsArg ns) { item.ns = std::move(ns.value); },
            "Hierarchical namespace, e.g. [\"users\", \"u1\", \"prefs\"].")
        .def_property(
            "key", [](const StoreItem& item) { return item.key; },
            [](StoreItem& item, KeyArg key) { item.key = std::move(key.value); })
        .def_property(
            "value", [](const StoreItem& item) { return json_to_python(item.value); },
            [](StoreItem& item, py::handle value) { item.value = python_to_json(value); })
        .def_readwrite("created_at", &StoreItem::created_at, "Unix epoch milliseconds.")
        .def_readwrite("updated_at", &StoreItem::updated_at, "Unix epoch milliseconds.")
        .def("__repr__", &store_item_repr);
}

// put from Python: the value is converted before the store is touched.
template <class S>
void put_value(S& self, const NsArg& ns, const KeyArg& key, py::handle value) {
    const json converted = python_to_json(value);
    // Marks this as the base call while put runs. When the call comes from a Python subclass's
    // super().put(), PyStore::put then finds no override to call back and raises the pure-virtual
    // error instead of recursing.
    BaseMethodCall base(self, "put");
    self.put(ns, key, converted);
}

// A base Store method as Python sees it: marked, so a super() call from a
// Python subclass's override finds no override again.
template <auto Method, class... Args>
auto store_base(const char* name) {
    // The lambda's parameter list, Args, sets the argument types that pybind11 converts from
    // Python (the UTF-8 wrappers or int32). Each argument is forwarded to the member function
    // Method on self.
    return [name](Store& self, Args... args) {
        BaseMethodCall base(self, name);
        return (self.*Method)(std::forward<Args>(args)...);
    };
}

void register_store(py::module_& m) {
    // py::init_alias constructs a PyStore for every Store created from Python, subclass instances
    // included, so engine calls through the C++ interface reach the Python overrides.
    py::class_<Store, PyStore, std::shared_ptr<Store>>(m, "Store", kGraphStoreDoc)
        .def(py::init_alias<>())
        .def("put", &put_value<Store>, py::arg("ns"), py::arg("key"), py::arg("value"))
        .def("get", store_base<&Store::get, const NsArg&, const KeyArg&>("get"), py::arg("ns"), py::arg("key"))
        .def("search", store_base<&Store::search, const Utf8ListArg<"ns_prefix">&, std::int32_t>("search"), py::arg("ns_prefix"),
             py::arg("limit") = 100)
        .def("delete_item", store_base<&Store::delete_item, const NsArg&, const KeyArg&>("delete_item"),
             py::arg("ns"), py::arg("key"))
        .def("list_namespaces", store_base<&Store::list_namespaces, const Utf8ListArg<"prefix">&>("list_namespaces"),
             py::arg("prefix") = py::list());

    // InMemoryStore binds its own get, search, delete_item and list_namespaces, which call the C++
    // methods without the base-call marker. put still goes through put_value, so it converts first
    // and marks the call.
    py::class_<InMemoryStore, Store, std::shared_ptr<InMemoryStore>>(
        m, "InMemoryStore", "Reference Store: everything in a process-lifetime map, thread-safe.")
        .def(py::init<>())
        .def("put", &put_value<InMemoryStore>, py::arg("ns"), py::arg("key"), py::arg("value"),
             "Write a value. Overwrites whatever was there.")
        .def(
            "get",
            [](InMemoryStore& self, const NsArg& ns, const KeyArg& key) {
                return optional_item(self.get(ns, key));
            },
            py::arg("ns"), py::arg("key"),
            "Read a value. Returns None when there is nothing there \u2014 absence is an answer, not an error.")
        .def(
            "search",
            [](InMemoryStore& self, const Utf8ListArg<"ns_prefix">& ns_prefix, std::int32_t limit) {
                // limit is passed through as given, and the binding checks no range on it.
                return self.search(ns_prefix, limit);
            },
            py::arg("ns_prefix"), py::arg("limit") = 100,
             "Every item whose namespace starts with this prefix. ``search([\"users\"])`` finds everything "
             "under every user.")
        .def(
            "delete_item", [](InMemoryStore& self, const NsArg& ns, const KeyArg& key) { self.delete_item(ns, key); },
            py::arg("ns"), py::arg("key"))
        .def(
            "list_namespaces",
            [](InMemoryStore& self, const Utf8ListArg<"prefix">& prefix) { return self.list_namespaces(prefix); },
            py::arg("prefix") = py::list(),
             "Namespaces that currently hold at least one item.")
        .def("__len__", &InMemoryStore::size);
}

}  // namespace

// StoreItem is registered ahead of the Store classes whose get and search return it.
// TOPOLOGY_SCHEMA_VERSION is set on the module as the integer 1.
void init_store(py::module_& m) {
    m.attr("TOPOLOGY_SCHEMA_VERSION") = 1;
    register_store_item(m);
    register_store(m);
    // Adds Diagnostic, ValidationReport, validate and upgrade_topology from validation.cpp to this
    // same module.
    register_validation(m);
}

}  // namespace zelmarik::pybind
