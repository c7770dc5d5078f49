// Exception translation for engine errors that have no area of their own
// (system errors), the escaping of bytes shown in messages, and the notes
// and texts of Python errors.
#include "module/errors.hpp"
#include "module/python_failure.hpp"
#include "module/thread_state.hpp"

#include <cstring>
#include <system_error>

#include "module/pybind11_checked.hpp"

#include <zelmarik/core/canonical.hpp>

namespace zelmarik::pybind {

std::string escape_non_printable(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 0x20 && c <= 0x7E) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('\\');
            out.push_back('x');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

std::string system_error_text(const char* category, int code, const char* message) {
    std::string text = "system error [category=";
    text += escape_non_printable(category);
    text += ", code=";
    text += std::to_string(code);
    text += "]: ";
    text += escape_non_printable(message);
    return text;
}

void translate_system_error(std::exception_ptr p) {
    if (!p) return;
    try {
        std::rethrow_exception(p);
    } catch (const std::system_error& e) {
        const std::string text =
            system_error_text(e.code().category().name(), e.code().value(), e.what());
        PyErr_SetString(PyExc_RuntimeError, text.c_str());
    }
}

void add_note(PyObject* exception, const std::string& note) noexcept {
    if (exception == nullptr) return;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);  // a pending error is kept as it is
    PyObject* text = PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace");
    if (text != nullptr) {
        // The same exception translated again (the engine hands one error
        // to several waiters) gets its note once.
        PyObject* notes = PyObject_GetAttrString(exception, "__notes__");
        const int present = notes != nullptr && PyList_Check(notes) ? PySequence_Contains(notes, text) : 0;
        Py_XDECREF(notes);
        PyErr_Clear();
        if (present != 1) {
            PyObject* done = PyObject_CallMethod(exception, "add_note", "O", text);
            Py_XDECREF(done);
        }
        Py_DECREF(text);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

void raise_with_note(PyObject* type, const std::string& message, const std::string& note) {
    namespace py = pybind11;
    py::object error = py::reinterpret_borrow<py::object>(type)(py::str(message));
    add_note(error.ptr(), note);
    PyErr_SetObject(type, error.ptr());
    throw_python_failure();
}

void require_utf8_text(std::string_view text, const std::string& note) {
    namespace py = pybind11;
    const std::size_t at = canonical::utf8_error_at(text);
    if (at == std::string_view::npos) return;
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (decoded != nullptr) {
        // The interpreter's decoder let through what the engine's readers
        // refuse: the same error, made by hand.
        Py_DECREF(decoded);
        PyObject* error = PyUnicodeDecodeError_Create("utf-8", text.data(), static_cast<Py_ssize_t>(text.size()),
                                                      static_cast<Py_ssize_t>(at), static_cast<Py_ssize_t>(at) + 1,
                                                      "invalid UTF-8");
        if (error == nullptr) throw_python_failure();
        PyErr_SetObject(PyExc_UnicodeDecodeError, error);
        Py_DECREF(error);
    }
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    add_note(value, note);
    PyErr_Restore(type, value, traceback);
    throw_python_failure();
}

std::string type_name_of(pybind11::handle object) {
    const char* name = Py_TYPE(object.ptr())->tp_name;
    const char* dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}

pybind11::object attribute_if_present(pybind11::handle obj, const char* name) {
    // A property's getter is Python code: the parking way (module/thread_state.hpp).
    PyObject* got = c_call_parking([&] { return PyObject_GetAttrString(obj.ptr(), name); });
    if (got != nullptr) return pybind11::reinterpret_steal<pybind11::object>(got);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) ::zelmarik::pybind::throw_python_failure();
    PyErr_Clear();
    return pybind11::object();
}

std::string python_error_text(const pybind11::error_already_set& e) {
    // A failure's message was read once, where it was fetched; the binding
    // library's own error is made one (its texts made the parking way).
    if (const auto* failure = dynamic_cast<const PythonFailure*>(&e)) {
        return python_error_text(*failure, failure->message());
    }
    const PythonFailure failure(e);
    return python_error_text(failure, failure.message());
}

std::string python_error_text(const pybind11::error_already_set& e, const std::string& message) {
    if (const auto* failure = dynamic_cast<const PythonFailure*>(&e)) {
        return message.empty() ? failure->type_name() : failure->type_name() + ": " + message;
    }
    const PythonFailure failure(e);
    return python_error_text(failure, message);
}

}  // namespace zelmarik::pybind
