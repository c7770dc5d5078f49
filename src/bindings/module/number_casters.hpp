#pragma once
// The conversion of a Python number argument to a C++ integer or floating
// point value: pybind11's, with the Python code it may run made the parking
// way.
//
// Converting an object that is not a plain int or float runs its Python code
// (__index__, __int__, __float__). Should the interpreter begin to exit
// meanwhile, a daemon thread inside that code is ended by a forced unwind,
// which must not pass through the binding library's frames (their cleanups
// drop references without the interpreter lock): module/thread_state.hpp's
// rule. These casters accept exactly what pybind11's accept (no float for an
// integer, __index__ always, __int__ / __float__ in the converting pass) and
// make each C API call that may run Python code through c_call_parking.
//
// Included by module/sequence_casters.hpp, which every binding file sees
// first, so each number type has this caster everywhere.
#include <Python.h>

#include <type_traits>

#include "module/pybind11_checked.hpp"

#include "module/thread_state.hpp"

PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)
namespace detail {

template <class T>
struct parking_number_caster {
    using py_long = std::conditional_t<sizeof(T) <= sizeof(long), long, long long>;
    using py_integral = std::conditional_t<std::is_signed_v<T>, py_long, std::make_unsigned_t<py_long>>;
    using py_type = std::conditional_t<std::is_floating_point_v<T>, double, py_integral>;

    bool load(handle src, bool convert) {
        if (!src) return false;
        PyObject* o = src.ptr();
        py_type py_value;
        if constexpr (std::is_floating_point_v<T>) {
            if (!(convert || PyFloat_Check(o) || PyLong_Check(o))) return false;
            py_value = zelmarik::pybind::c_call_parking([o] { return PyFloat_AsDouble(o); });
        } else {
            // No float becomes an integer, not even in the converting pass.
            if (PyFloat_Check(o) || !(convert || PyLong_Check(o) || PyIndex_Check(o))) return false;
            if constexpr (std::is_unsigned_v<py_type>) {
                py_value = zelmarik::pybind::c_call_parking([o] { return as_unsigned<py_type>(o); });
            } else if constexpr (sizeof(T) <= sizeof(long)) {
                py_value = zelmarik::pybind::c_call_parking([o] { return PyLong_AsLong(o); });
            } else {
                py_value = zelmarik::pybind::c_call_parking([o] { return PyLong_AsLongLong(o); });
            }
        }
        const bool py_err = PyErr_Occurred() != nullptr;
        bool out_of_range = false;
        if constexpr (std::is_integral_v<T>) {
            out_of_range = sizeof(py_type) != sizeof(T) && py_value != static_cast<py_type>(static_cast<T>(py_value));
        }
        if (py_err || out_of_range) {
            PyErr_Clear();
            if (py_err && convert && PyNumber_Check(o) != 0) {
                // __int__ / __float__, then the plain number it gave.
                zelmarik::pybind::parked_object plain(reinterpret_steal<object>(zelmarik::pybind::c_call_parking([o] {
                    return std::is_floating_point_v<T> ? PyNumber_Float(o) : PyNumber_Long(o);
                })));
                PyErr_Clear();
                return load(plain, false);
            }
            return false;
        }
        value = static_cast<T>(py_value);
        return true;
    }

    static handle cast(T src, return_value_policy /*policy*/, handle /*parent*/) {
        if constexpr (std::is_floating_point_v<T>) {
            return PyFloat_FromDouble(static_cast<double>(src));
        } else if constexpr (std::is_signed_v<T>) {
            return PyLong_FromLongLong(static_cast<long long>(src));
        } else {
            return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(src));
        }
    }

    PYBIND11_TYPE_CASTER(T, io_name<std::is_integral<T>::value>("typing.SupportsInt | typing.SupportsIndex", "int",
                                                                "typing.SupportsFloat | typing.SupportsIndex",
                                                                "float"));
};

#define ZELMARIK_PARKING_NUMBER_CASTER(type) \
    template <>                              \
    class type_caster<type> : public parking_number_caster<type> {}

ZELMARIK_PARKING_NUMBER_CASTER(signed char);
ZELMARIK_PARKING_NUMBER_CASTER(unsigned char);
ZELMARIK_PARKING_NUMBER_CASTER(short);
ZELMARIK_PARKING_NUMBER_CASTER(unsigned short);
ZELMARIK_PARKING_NUMBER_CASTER(int);
ZELMARIK_PARKING_NUMBER_CASTER(unsigned int);
ZELMARIK_PARKING_NUMBER_CASTER(long);
ZELMARIK_PARKING_NUMBER_CASTER(unsigned long);
ZELMARIK_PARKING_NUMBER_CASTER(long long);
ZELMARIK_PARKING_NUMBER_CASTER(unsigned long long);
ZELMARIK_PARKING_NUMBER_CASTER(float);
ZELMARIK_PARKING_NUMBER_CASTER(double);

#undef ZELMARIK_PARKING_NUMBER_CASTER

}  // namespace detail
PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)
