#pragma once
// Shared handles that keep Python objects alive from engine threads, safe to
// drop on any thread and after interpreter shutdown.
#include <memory>

#include <pybind11/pybind11.h>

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

}  // namespace zelmarik::pybind
