#pragma once
// The conversion of a Python sequence (or iterable) argument to a std::vector
// of values: pybind11's list conversion, with its Python code run the
// parking way.
//
// Converting a sequence runs the Python code of the object given (__len__,
// __iter__, __getitem__, a generator's body). Should the interpreter begin
// to exit meanwhile, a daemon thread inside that code is ended by a forced
// unwind, which must not pass through the binding library's frames (their
// cleanups drop references without the interpreter lock):
// module/thread_state.hpp's rule. This caster accepts exactly what
// pybind11's does (any sequence but str and bytes; in the converting pass
// also sets, generators, dict views, map and zip objects, consumed into a
// tuple first) and makes each of those calls through c_call_parking.
//
// It replaces pybind11's for every std::vector that is not a bound class (the
// record lists keep theirs, module/record_casters.hpp), and the check of a
// py::iterable argument (which asks for an iterator) is made the same way. This header is part
// of every binding file (the targets' precompiled headers, and
// module/lists.hpp), so each vector type has the same caster everywhere.
#include <Python.h>

#include <memory>
#include <vector>

#include "module/pybind11_checked.hpp"
#include <pybind11/stl.h>

#include "module/number_casters.hpp"
#include "module/thread_state.hpp"

PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)
namespace detail {

template <class Vector, class Value>
struct parking_list_caster {
    using value_conv = make_caster<Value>;

    bool load(handle src, bool convert) {
        // Type checks only: no Python code.
        if (!object_is_convertible_to_std_vector(src)) return false;
        if (PySequence_Check(src.ptr()) != 0) return convert_elements(src, convert);
        if (!convert) return false;
        // As tuple(src) from Python: a generator is consumed whole first.
        PyObject* items = zelmarik::pybind::c_call_parking([&] { return PySequence_Tuple(src.ptr()); });
        if (items == nullptr) ::zelmarik::pybind::throw_python_failure();
        const zelmarik::pybind::parked_object tuple(reinterpret_steal<object>(items));
        return convert_elements(tuple, convert);
    }

    template <class T>
    static handle cast(T&& src, return_value_policy policy, handle parent) {
        if (!std::is_lvalue_reference<T>::value) policy = return_value_policy_override<Value>::policy(policy);
        list l(src.size());
        ssize_t index = 0;
        for (auto&& value : src) {
            auto value_ = reinterpret_steal<object>(value_conv::cast(detail::forward_like<T>(value), policy, parent));
            if (!value_) return handle();
            PyList_SET_ITEM(l.ptr(), index++, value_.release().ptr());  // steals a reference
        }
        return l.release();
    }

    PYBIND11_TYPE_CASTER(Vector, io_name("collections.abc.Sequence", "list") + const_name("[") + value_conv::name +
                                     const_name("]"));

private:
    bool convert_elements(handle seq, bool convert) {
        value.clear();
        const Py_ssize_t size = zelmarik::pybind::c_call_parking([&] { return PySequence_Size(seq.ptr()); });
        if (size < 0) ::zelmarik::pybind::throw_python_failure();
        value.reserve(static_cast<std::size_t>(size));
        PyObject* it = zelmarik::pybind::c_call_parking([&] { return PyObject_GetIter(seq.ptr()); });
        if (it == nullptr) ::zelmarik::pybind::throw_python_failure();
        // The iterator and each item are dropped the parking way too: their
        // finalizers (__del__) are Python code.
        const zelmarik::pybind::parked_object iter(reinterpret_steal<object>(it));
        while (PyObject* next = zelmarik::pybind::c_call_parking([&] { return PyIter_Next(it); })) {
            const zelmarik::pybind::parked_object item(reinterpret_steal<object>(next));
            value_conv conv;
            if (!conv.load(item, convert)) return false;  // the rest is not asked for, as in pybind11's
            value.push_back(cast_op<Value&&>(std::move(conv)));
        }
        if (PyErr_Occurred() != nullptr) ::zelmarik::pybind::throw_python_failure();
        return true;
    }
};

// A py::iterable argument: pybind11 tells one by asking the object for an
// iterator (Python code: __iter__); so does this caster, the parking way.
template <>
class type_caster<iterable> : public pyobject_caster<iterable> {
public:
    bool load(handle src, bool /*convert*/) {
        if (!src) return false;
        PyObject* it = zelmarik::pybind::c_call_parking([&] { return PyObject_GetIter(src.ptr()); });
        if (it == nullptr) {
            PyErr_Clear();
            return false;
        }
        zelmarik::pybind::drop_parking(it);  // may run the iterator's finalizer
        value = reinterpret_borrow<iterable>(src);
        return true;
    }
};

// More specialised than pybind11's std::vector<Type, Alloc>; a bound vector
// class (a full specialisation) still takes precedence.
template <class Value>
struct type_caster<std::vector<Value, std::allocator<Value>>>
    : parking_list_caster<std::vector<Value, std::allocator<Value>>, Value> {};

}  // namespace detail
PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)
