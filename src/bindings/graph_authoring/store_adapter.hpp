#pragma once
// The adapter through which the engine calls a Store written in Python.
#include "module/pybind11_checked.hpp"

#include <zelmarik/core/graph/store.hpp>

namespace zelmarik::pybind {

namespace py = ::pybind11;

// A Store whose operations call the methods of the Python subclass instance
// that owns it, found through pybind11's registry of live instances (the
// adapter holds no reference to it). Every operation takes the interpreter
// lock itself, so engine threads may call it. An operation the Python class
// does not define (or a call from the override itself through super()) fails
// with "Tried to call pure virtual function \"Store::<name>\"".
class PyStore : public graph::Store {
public:
    PyStore();
    ~PyStore() override;

    void put(const graph::Namespace& ns, const std::string& key, const json& value) override;
    std::optional<graph::StoreItem> get(const graph::Namespace& ns, const std::string& key) override;
    std::vector<graph::StoreItem> search(const graph::Namespace& ns_prefix, std::int32_t limit) override;
    void delete_item(const graph::Namespace& ns, const std::string& key) override;
    std::vector<graph::Namespace> list_namespaces(const graph::Namespace& prefix) override;
};

}  // namespace zelmarik::pybind
