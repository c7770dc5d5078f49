// A Python Store subclass seen by the engine as a graph::Store: each operation
// takes the interpreter lock and calls the Python override, the parking way
// (module/thread_state.hpp).
#include "graph_authoring/store_adapter.hpp"

#include <pybind11/stl.h>

#include "module/convert.hpp"
#include "module/overrides.hpp"
#include "module/thread_state.hpp"

namespace zelmarik::pybind {

namespace {

// Takes the interpreter lock for one operation; an engine thread keeps its
// Python thread state between operations.
struct StoreLock {
    PythonLock lock;
};

// The Python override of `name`, or the pure-virtual error. Caller holds the
// interpreter lock.
py::function override_of(const PyStore* self, const char* name) {
    py::function fn = python_override<graph::Store>(self, name);
    if (!fn) throw std::runtime_error(std::string("Tried to call pure virtual function \"Store::") + name + "\"");
    return fn;
}

}  // namespace

PyStore::PyStore() = default;
PyStore::~PyStore() = default;

void PyStore::put(const graph::Namespace& ns, const std::string& key, const json& value) {
    StoreLock lock;
    auto fn = override_of(this, "put");
    call_parking(fn, py::cast(ns), py::str(key), json_to_python(value));
}

std::optional<graph::StoreItem> PyStore::get(const graph::Namespace& ns, const std::string& key) {
    StoreLock lock;
    auto fn = override_of(this, "get");
    const parked_object result = call_parking(fn, py::cast(ns), py::str(key));
    if (result.is_none()) return std::nullopt;
    return result.cast<graph::StoreItem>();
}

std::vector<graph::StoreItem> PyStore::search(const graph::Namespace& ns_prefix, std::int32_t limit) {
    StoreLock lock;
    auto fn = override_of(this, "search");
    const parked_object result = call_parking(fn, py::cast(ns_prefix), limit);
    return result.cast<std::vector<graph::StoreItem>>();
}

void PyStore::delete_item(const graph::Namespace& ns, const std::string& key) {
    StoreLock lock;
    auto fn = override_of(this, "delete_item");
    call_parking(fn, py::cast(ns), py::str(key));
}

std::vector<graph::Namespace> PyStore::list_namespaces(const graph::Namespace& prefix) {
    StoreLock lock;
    auto fn = override_of(this, "list_namespaces");
    const parked_object result = call_parking(fn, py::cast(prefix));
    return result.cast<std::vector<graph::Namespace>>();
}

}  // namespace zelmarik::pybind
