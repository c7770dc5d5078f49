// A failing node reaches Python as the exception of its cause, carrying the
// node's name and the number of attempts.
#include "engine/node_errors.hpp"

#include <stdexcept>
#include <string>

#include <zelmarik/core/engine/engine.hpp>

#include "engine/register.hpp"
#include "module/errors.hpp"

namespace zelmarik::pybind {

// A failed lookup also counts as taken, because it returns nonzero. For example, when an inner
// node already set node_name, the value lands on _zelmarik_node_name; when both names exist,
// nothing is written.
void set_exception_attribute_once(PyObject* exc, const char* primary, const char* fallback, PyObject* value) noexcept {
    const char* chosen = primary;
    const int has_primary = PyObject_HasAttrString(exc, primary);
    if (has_primary != 0) chosen = fallback;
    PyErr_Clear();
    const int has_chosen = PyObject_HasAttrString(exc, chosen);
    PyErr_Clear();
    if (has_chosen != 0) return;
    PyObject* name = PyUnicode_FromString(chosen);
    if (name == nullptr) {
        PyErr_Clear();
        return;
    }
    // Generic setattr writes to the instance dict without running any __setattr__ that the
    // exception type defines.
    if (PyObject_GenericSetAttr(exc, name, value) != 0) PyErr_Clear();
    Py_DECREF(name);
}

// Calling the rethrow through a cpp_function runs pybind11's registered translators, so any C++
// exception comes back as a Python error caught here as error_already_set.
py::object exception_ptr_to_python_exception(const std::exception_ptr& p) {
    py::cpp_function rethrow([p]() { std::rethrow_exception(p); });
    try {
        rethrow();
    } catch (py::error_already_set& e) {
        py::object value = e.value();
        py::object tb = e.trace();
        // The traceback is attached to the value, so raising the value later still shows where it
        // failed.
        if (tb && !tb.is_none()) {
            if (PyException_SetTraceback(value.ptr(), tb.ptr()) != 0) throw_python_failure();
        }
        return value;
    }
    throw std::logic_error("exception_ptr did not throw");
}

// Exceptions other than NodeExecutionError escape the rethrow, so pybind11 goes on to its next
// translator.
void translate_node_execution_error(std::exception_ptr p) {
    if (!p) return;
    try {
        std::rethrow_exception(p);
    } catch (const graph::NodeExecutionError& err) {
        try {
            // Without a cause, there is only the engine's message to raise, as a RuntimeError.
            if (!err.cause()) {
                PyErr_SetString(PyExc_RuntimeError, err.what());
                return;
            }
            py::object exc = exception_ptr_to_python_exception(err.cause());
            py::str name = py::reinterpret_steal<py::str>(
                PyUnicode_DecodeUTF8(err.node().data(), static_cast<Py_ssize_t>(err.node().size()), "strict"));
            if (!name) throw_python_failure();
            set_exception_attribute_once(exc.ptr(), "node_name", "_zelmarik_node_name", name.ptr());
            PyObject* attempts = PyLong_FromLong(err.attempts());
            if (attempts == nullptr) {
                if (PyErr_Occurred()) throw_python_failure();
                throw std::runtime_error("Could not allocate int object!");
            }
            set_exception_attribute_once(exc.ptr(), "attempts", "_zelmarik_attempts", attempts);
            Py_DECREF(attempts);
            // Where it happened, under the traceback: "zelmarik: node 'n'
            // failed after 2 attempts".
            add_note(exc.ptr(), err.what());
            // Raising the cause under its own type makes Python callers catch the original
            // exception class; returning normally tells pybind11 the error is set.
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        } catch (py::error_already_set& e) {
            // Any failure while building the exception becomes the pending Python error instead.
            e.restore();
        }
    }
}

// A failed host callback (a condition) reaches Python as its own exception
// (an engine-side cause as its usual translation), with where the engine
// called it as a note.
void translate_callback_error(std::exception_ptr p) {
    if (!p) return;
    try {
        std::rethrow_exception(p);
    } catch (const graph::CallbackError& err) {
        try {
            py::object exc = exception_ptr_to_python_exception(err.cause());
            add_note(exc.ptr(), err.where());
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        } catch (py::error_already_set& e) {
            e.restore();
        }
    }
}

// Each translator catches only its own engine error type, so the two do not compete.
void register_node_error_translator(py::module_& m) {
    (void)m;
    py::register_exception_translator(&translate_node_execution_error);
    py::register_exception_translator(&translate_callback_error);
}

}  // namespace zelmarik::pybind
