#pragma once
// pybind11 as every binding file includes it. pybind11 copies a function's
// names and signature with strdup() and reads the copy without looking at
// it: with memory out, a py::cpp_function made then (an awaitable run's done
// callback, an error's rethrow) read a null pointer and ended the process.
// Here its copies fail with std::bad_alloc instead, which pybind11 cleans up
// after and raises as MemoryError. Nothing else of pybind11 changes.
#include <cstdlib>
#include <cstring>
#include <new>

namespace zelmarik::pybind::detail {

inline char* checked_strdup(const char* text) {
    char* copy = ::strdup(text);
    if (copy == nullptr) throw std::bad_alloc();
    return copy;
}

}  // namespace zelmarik::pybind::detail

#define strdup(text) ::zelmarik::pybind::detail::checked_strdup(text)
#include <pybind11/pybind11.h>
#undef strdup

// A Python error is raised into C++ as a PythonFailure, never the library's
// bare error_already_set (module/python_failure.hpp).
#include "module/python_failure.hpp"
