#pragma once
// What the rest of the engine bindings need from the checkpoint bindings.
#include <memory>

#include "module/pybind11_checked.hpp"

#include <zelmarik/core/graph/checkpoint.hpp>

namespace zelmarik::pybind {

namespace py = ::pybind11;

// Loads a Python CheckpointStore (a built-in store or a Python subclass) as
// the shared pointer the engine keeps; None gives an empty pointer. For a
// Python subclass the pointer also keeps the Python object alive (its last
// release drops the reference under the interpreter lock), so the store's
// methods stay reachable for as long as the engine holds it. Anything else
// raises the binding library's cast error. Caller holds the interpreter lock.
std::shared_ptr<graph::CheckpointStore> checkpoint_store_from_python(py::handle store);

// True for the database stores (SQLite, PostgreSQL), whose operations wait on
// disk or network: calls from Python into them, directly or through the
// engine's state calls, let the interpreter lock go while they wait. The
// in-memory store (microseconds per call) and stores written in Python (whose
// adapter calls back into Python) are called with the lock held. False for an
// empty pointer.
bool store_waits_on_io(const graph::CheckpointStore* store) noexcept;

}  // namespace zelmarik::pybind
