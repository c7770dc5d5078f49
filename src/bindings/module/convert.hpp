#pragma once
// Conversion between Python objects and engine values (json), bounded in depth.
#include <functional>

#include "module/pybind11_checked.hpp"

#include <zelmarik/core/json.hpp>

namespace zelmarik::pybind {

namespace py = ::pybind11;

// Deepest nesting either direction converts; deeper (or self-containing)
// values raise ValueError naming the limit.
inline constexpr int kMaxConversionDepth = 1000;

// Python object -> engine value. Caller holds the interpreter lock.
json python_to_json(py::handle obj);
// Engine value -> new Python object. Caller holds the interpreter lock,
// which the conversion keeps throughout.
py::object json_to_python(const json& value);
// The same for a value handed over whole (a peer's answer): each part of it is
// freed once converted, and every few thousand values `check` runs (a
// deadline: what it throws ends the conversion and propagates) and the
// interpreter lock is let go for a moment, so other threads never wait for
// the whole conversion.
// `check` may be empty; it is never defaulted, so that only a caller that
// means to hand a value over takes this path.
py::object json_to_python(json&& value, const std::function<void()>& check);

}  // namespace zelmarik::pybind
