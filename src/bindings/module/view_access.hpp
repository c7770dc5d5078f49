#pragma once
// How bindings reach the record behind a Python object that may be a view,
// and when they may take a record's value instead of copying it.
//
// A Python object of a record class may be a view: it refers to a record
// stored inside another record (a list element such as `msgs[0]`, a list
// member such as `msgs[0].tool_calls`, a predicate's `children[0]`). That
// storage moves whenever its owner changes (module/lists.hpp keeps the view
// pointed at its element), and any Python code can change it: an argument's
// __index__, __iter__ or __length_hint__, a value's __str__, the conversion
// of a value to json, a list subclass converted to a list class. So:
//
//   1. No binding holds a C++ reference or pointer into a record that Python
//      can see, or a length or position read from one, across Python code.
//      A method or property setter receives such a record as ViewArg<T>
//      (matched like T, resolved later) and reads it with now() only after
//      the last Python code it runs, argument conversions included; it runs
//      no Python code from then on. now() re-finds the record where its view
//      points at that moment, and refuses a view that points nowhere. An
//      argument of a record class that can be a view (T& or const T&, self
//      included) gets the same from its caster (module/record_casters.hpp):
//      the record is found when the function is called, after every argument
//      converted, so a function runs no Python code before it reads one.
//   2. What a method hands to Python code it copies out first.
//   3. A record is moved out of a Python object only when that object owns
//      the record and nothing else can reach it (owns_alone): a view, or an
//      object the user keeps, is copied and stays as it was.
//   4. Building Python objects allocates, and an allocation may run the
//      cyclic collector and with it any __del__, which may replace the very
//      member being read. A getter builds its result from a copy of the
//      member (copied_getter with member_setter, in place of
//      def_readwrite); json_to_python and element_views build with the
//      collector paused (CollectorPaused). No Python code runs while any
//      of them reads.
#include <Python.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "module/pybind11_checked.hpp"

#include "module/convert.hpp"

namespace zelmarik::pybind {

namespace py = ::pybind11;

// A Python object passed where a T is expected, read only when used.
template <class T>
struct ViewArg {
    py::handle obj;
    // The record as it is now (pybind11's reference-cast error when the
    // object refers to none).
    T& now() const { return obj.cast<T&>(); }
};

// The cyclic collector held off for a scope (it runs at a later allocation).
// Lock held.
class CollectorPaused {
public:
    CollectorPaused() noexcept : was_enabled_(PyGC_Disable() != 0) {}
    ~CollectorPaused() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPaused(const CollectorPaused&) = delete;
    CollectorPaused& operator=(const CollectorPaused&) = delete;

private:
    bool was_enabled_;
};

// The getter of a member of T that converts to a Python container: the value
// is copied out before any Python object is built from it.
template <class T, class D>
auto copied_getter(D T::*member) {
    return [member](const T& self) -> D { return self.*member; };
}

// The setter of a member of T converted by its type's caster: the value
// converts first (Python code), then goes into the record as it is by then.
template <class T, class D>
auto member_setter(D T::*member) {
    return [member](ViewArg<T> self, D value) { self.now().*member = std::move(value); };
}

// A new Python list of views of the elements of `items`, a member of the
// record behind `owner` (each view keeps `owner` alive). Built with the
// collector paused: no finalizer can replace `items` while it is walked.
template <class T>
py::list element_views(py::handle owner, const std::vector<T>& items) {
    CollectorPaused paused;
    py::list out(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                        py::cast(&items[i], py::return_value_policy::reference_internal, owner).release().ptr());
    return out;
}

// The setter of a json member of T: the value converts first (Python code),
// then goes into the record as it is by then.
template <class T>
auto json_setter(json T::*member) {
    return [member](ViewArg<T> self, py::handle value) {
        json converted = python_to_json(value);
        self.now().*member = std::move(converted);
    };
}

// Nothing but `refs` references reach obj: no other reference, no weak
// reference. Lock held.
inline bool nobody_else_refers(PyObject* obj, Py_ssize_t refs = 1) noexcept {
    if (Py_REFCNT(obj) != refs) return false;
    const Py_ssize_t offset = Py_TYPE(obj)->tp_weaklistoffset;
    return offset <= 0 || *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset) == nullptr;
}

// obj is a bound engine object that owns its record (not a view of a record
// held elsewhere) and only `refs` references reach it: its record may be
// moved out. Lock held.
inline bool owns_alone(py::handle obj, Py_ssize_t refs = 1) {
    PyObject* p = obj.ptr();
    if (p == nullptr || !nobody_else_refers(p, refs)) return false;
    auto* instance_base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    if (!PyObject_TypeCheck(p, instance_base)) return false;
    return reinterpret_cast<py::detail::instance*>(p)->owned;
}

}  // namespace zelmarik::pybind

namespace pybind11::detail {

// Matches what T's own conversion matches (an instance of T's class), keeps
// only the handle: the record is found when the method reads it.
template <class T>
struct type_caster<zelmarik::pybind::ViewArg<T>> {
    PYBIND11_TYPE_CASTER(zelmarik::pybind::ViewArg<T>, make_caster<T>::name);

    bool load(handle src, bool) {
        if (!src || !isinstance<T>(src)) return false;
        value.obj = src;
        return true;
    }

    static handle cast(const zelmarik::pybind::ViewArg<T>& v, return_value_policy, handle) {
        return v.obj.inc_ref();
    }
};

}  // namespace pybind11::detail
