#pragma once
// Shared handles that keep Python objects alive from engine threads, safe to
// drop on any thread and after interpreter shutdown.
#include <memory>

#include "module/pybind11_checked.hpp"

namespace zelmarik::pybind {

namespace py = ::pybind11;

// True while Python objects may still be touched from any thread: the
// interpreter is initialised and not finalising.
bool interpreter_alive() noexcept;

// Release functions of the shared handles below: they drop the Python
// reference with the interpreter lock held, on whatever thread runs them, and
// abandon it (freeing only the cell) once the interpreter is gone.
void release_held_py_object(py::object* cell) noexcept;
void release_py_function(py::function* cell) noexcept;

// Keep-alive handle: a shared pointer to one Python reference whose last
// release takes the interpreter lock. Copies may be made and dropped on any
// thread without the lock.
using PyHandle = std::shared_ptr<py::object>;
using PyFunctionHandle = std::shared_ptr<py::function>;

// Moves obj's reference into a new handle. Caller holds the interpreter lock.
PyHandle hold_py(py::object obj);
PyFunctionHandle hold_py_function(py::function fn);

// `held` (the engine side of the Python object `owner`, an instance of a
// Python subclass whose adapter finds its methods through that object) as a
// shared pointer that also keeps `owner` alive: whoever keeps a copy (a run
// that took the engine's attachments when it started) can still call it
// after the engine has let go of `owner`. Caller holds the interpreter lock.
template <class T>
std::shared_ptr<T> keeping_owner(std::shared_ptr<T> held, py::handle owner) {
    struct Kept {
        std::shared_ptr<T> held;
        PyHandle owner;
    };
    T* const engine_side = held.get();
    auto kept = std::make_shared<Kept>(Kept{std::move(held), hold_py(py::reinterpret_borrow<py::object>(owner))});
    return std::shared_ptr<T>(std::move(kept), engine_side);
}

}  // namespace zelmarik::pybind
