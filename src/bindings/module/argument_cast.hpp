#pragma once
// Arguments declared `object` whose body needs an instance of a bound class
// (a NodeContext for compile's ctx, a RunMetadata for run's metadata): the
// common mistake of passing something else, a dict most often, is told as
// what was expected.
#include <string>

#include "module/pybind11_checked.hpp"

namespace zelmarik::pybind {

namespace py = ::pybind11;

// Raises the error for a value that is not the expected class: the binding
// library's cast text ("Unable to cast Python instance of type <class
// 'dict'> to C++ type ..."), naming the expected class and where it was
// expected. Its class derives from both TypeError (a wrong argument type)
// and RuntimeError (the class the library's cast error has).
[[noreturn]] void raise_argument_type(py::handle value, const char* expected, const char* where);

// value.cast<T>() (T a reference to a bound class, or its holder), with
// raise_argument_type for a value that is not one.
template <class T>
T cast_argument(py::handle value, const char* expected, const char* where) {
    try {
        return value.cast<T>();
    } catch (const py::cast_error&) {
        raise_argument_type(value, expected, where);
    } catch (const py::reference_cast_error&) {
        raise_argument_type(value, expected, where);
    }
}

}  // namespace zelmarik::pybind
