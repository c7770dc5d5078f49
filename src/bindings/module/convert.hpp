#pragma once
// Conversion between Python objects and engine values (json), bounded in depth.
#include <pybind11/pybind11.h>

#include <zelmarik/core/json.hpp>

namespace zelmarik::pybind {

namespace py = ::pybind11;

// Deepest nesting either direction converts; deeper (or self-containing)
// values raise ValueError naming the limit.
inline constexpr int kMaxConversionDepth = 1000;

// Python object -> engine value. Caller holds the interpreter lock.
json python_to_json(py::handle obj);
// Engine value -> new Python object. Caller holds the interpreter lock.
py::object json_to_python(const json& value);

}  // namespace zelmarik::pybind
