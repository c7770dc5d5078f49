#pragma once
#include <utility>

#include <pybind11/pybind11.h>

namespace zelmarik::pybind {

// Runs one engine call with the interpreter lock released and returns its
// result once the lock is held again (also when the call throws). Arguments
// must already be engine values: f must not touch Python objects.
template <class F>
auto unlocked(F&& f) {
    ::pybind11::gil_scoped_release release;
    return std::forward<F>(f)();
}

}  // namespace zelmarik::pybind
