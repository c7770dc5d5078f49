#pragma once
// How the engine side of a Python subclass finds the methods the subclass
// defines: the one lookup every adapter (providers, checkpoint stores,
// receipt stores, graph stores) uses.
//
// Unlike pybind11's get_override it never looks at the caller's Python frame,
// so a call that re-enters the same object from inside one of its own methods
// (a provider whose complete() runs a graph that uses it, a checkpoint store
// whose save() runs the engine that saves into it) reaches the method again.
// A super() call from an override comes in through the base class's own
// Python method instead, called from a frame of the same method on the same
// object: that method marks the call (BaseMethodCall), and the adapter then
// finds no override and answers with the base's behaviour. The base's method
// called from anywhere else reaches the override, as the engine would.
#include <cstring>
#include <typeinfo>
#include <utility>

#include "module/pybind11_checked.hpp"

#include "module/errors.hpp"

namespace zelmarik::pybind {

namespace py = ::pybind11;

namespace override_detail {
struct Mark {
    const void* self = nullptr;
    const char* name = nullptr;
};
Mark& current_mark() noexcept;
// The first argument of the Python frame running on this thread when that
// frame is one of a method called `name`; else none. Interpreter lock held.
py::handle method_frame_self(const char* name) noexcept;
}  // namespace override_detail

// Held by the base class's Python method `name` around its call of the
// engine's virtual method on `self` (same thread, interpreter lock held at
// construction): when that method was called from the Python method `name`
// of the same object (a super() call), the adapter's next lookup of `name` on
// `self` finds nothing.
class BaseMethodCall {
public:
    template <class T>
    BaseMethodCall(const T& self, const char* name) noexcept : saved_(override_detail::current_mark()) {
        py::handle caller = override_detail::method_frame_self(name);
        if (!caller) return;
        py::detail::make_caster<T> same;
        if (!same.load(caller, false) || same.value == nullptr) return;
        const void* object = dynamic_cast<const void*>(&self);
        if (dynamic_cast<const void*>(static_cast<const T*>(same.value)) == object) {
            override_detail::current_mark() = {object, name};
        }
    }
    ~BaseMethodCall() { override_detail::current_mark() = saved_; }
    BaseMethodCall(const BaseMethodCall&) = delete;
    BaseMethodCall& operator=(const BaseMethodCall&) = delete;

private:
    override_detail::Mark saved_;
};

// The method `name` as the Python instance that owns `self` defines it, or
// none: no such instance any more, no such attribute, only the binding's own
// method, or a call that came from the base class's Python method (see
// BaseMethodCall). A lookup that fails otherwise (a property or
// __getattribute__ that raises) raises that error.
// Interpreter lock held.
template <class Base>
py::function python_override(const Base* self, const char* name) {
    override_detail::Mark& mark = override_detail::current_mark();
    if (mark.self != nullptr && mark.self == dynamic_cast<const void*>(self) && std::strcmp(mark.name, name) == 0) {
        mark = {};  // used up: what the base's behaviour calls in turn finds the overrides again
        return {};
    }
    const py::detail::type_info* info = py::detail::get_type_info(typeid(Base));
    if (info == nullptr) return {};
    py::handle owner = py::detail::get_object_handle(self, info);
    if (!owner) return {};
    py::object found = attribute_if_present(owner, name);  // a lookup that raises propagates
    if (!found) return {};
    py::function method(std::move(found));  // TypeError naming the type when not callable
    if (method.is_cpp_function()) return {};  // the base's own binding: not overridden
    return method;
}

}  // namespace zelmarik::pybind
