#pragma once
// What the event callback of a streaming run (run_stream, run_stream_async)
// must be: a plain function. The engine calls it once per event and never
// awaits what it returns, so an `async def` callback would drop every event.
#include <string>

#include "module/pybind11_checked.hpp"

#include "module/thread_state.hpp"

namespace zelmarik::pybind {

namespace py = ::pybind11;

namespace stream_callbacks {

inline bool is_async_function(const py::module_& inspect, py::handle f) {
    return inspect.attr("iscoroutinefunction")(f).cast<bool>() || inspect.attr("isasyncgenfunction")(f).cast<bool>();
}

inline std::string name_of(py::handle callback) {
    PyObject* name = PyObject_GetAttrString(callback.ptr(), "__qualname__");
    if (name == nullptr) {
        PyErr_Clear();
        name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(callback.ptr())), "__qualname__");
    }
    if (name == nullptr) throw_python_failure();
    return py::str(py::reinterpret_steal<py::object>(name)).cast<std::string>();
}

}  // namespace stream_callbacks

// Refuses, before the run starts, a callback that is an `async def` (or
// async generator) function, or an object whose __call__ is one: TypeError
// naming the method and the callback. Lock held.
inline void refuse_async_stream_callback(py::handle callback, const char* method) {
    using namespace stream_callbacks;
    const py::module_ inspect = py::module_::import("inspect");
    bool async = is_async_function(inspect, callback);
    if (!async && !PyFunction_Check(callback.ptr()) && !PyMethod_Check(callback.ptr())) {
        PyObject* call = PyObject_GetAttrString(callback.ptr(), "__call__");
        if (call == nullptr) throw_python_failure();
        async = is_async_function(inspect, py::reinterpret_steal<py::object>(call));
    }
    if (!async) return;
    throw py::type_error("zelmarik: GraphEngine." + std::string(method) + "(): the callback '" + name_of(callback) +
                         "' is an async def function; the engine calls it once per event and never awaits it, so "
                         "every event would be dropped. Pass a plain function");
}

// What one call of the callback returned: a coroutine (a callback that only
// looked plain, such as a lambda around an async def function) is closed,
// so it never runs later and never warns, and the call fails with TypeError
// naming the method, reported as the callback's own errors are. Lock held.
inline void refuse_coroutine_result(py::handle result, const char* method) {
    using namespace stream_callbacks;
    if (PyCoro_CheckExact(result.ptr()) == 0) return;
    const std::string name = name_of(result);
    call_method_parking(result, "close");
    const std::string text = "zelmarik: the callback of GraphEngine." + std::string(method) +
                             "() returned the coroutine '" + name +
                             "', which is not awaited (it was closed): stream callbacks must be plain functions";
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw_python_failure();  // as the callback's own errors are
}

}  // namespace zelmarik::pybind
