#pragma once
// Engine failures as Python exceptions: the translator for node errors and the
// helpers that attach causes and tracebacks. Callers hold the interpreter lock.
#include <exception>

#include "module/pybind11_checked.hpp"

namespace zelmarik::pybind {

namespace py = ::pybind11;

// The Python exception object that the module's translators raise for p,
// with its traceback attached. Caller holds the interpreter lock; p must not
// be empty.
py::object exception_ptr_to_python_exception(const std::exception_ptr& p);

// Sets exc.<primary> = value, or exc.<fallback> when primary is taken; never
// overwrites, never raises, leaves no error set.
void set_exception_attribute_once(PyObject* exc, const char* primary, const char* fallback, PyObject* value) noexcept;

// The translator of graph::NodeExecutionError.
void translate_node_execution_error(std::exception_ptr p);

}  // namespace zelmarik::pybind
