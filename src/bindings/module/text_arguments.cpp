// The check of arguments that must be UTF-8 text (module/text_arguments.hpp).
#include "module/text_arguments.hpp"

#include <string_view>

#include <zelmarik/core/canonical.hpp>

namespace zelmarik::pybind {

namespace {

[[noreturn]] void refuse(const char* name, const std::string& got) {
    PyErr_SetString(PyExc_ValueError, (std::string(name) + " must be UTF-8 text; got " + got).c_str());
    throw_python_failure();
}

}  // namespace

bool load_utf8_argument(py::handle value, const char* name, std::string& out) {
    PyObject* o = value.ptr();
    if (PyUnicode_Check(o)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(o, &size);  // no Python code: a str subclass's data
        if (text == nullptr) {
            // A lone surrogate (from a file name or a bytes decode with
            // surrogateescape): where it is says what is wrong.
            Py_ssize_t at = -1;
            const Py_ssize_t length = PyUnicode_GET_LENGTH(o);
            for (Py_ssize_t i = 0; i < length && at < 0; ++i) {
                const Py_UCS4 c = PyUnicode_READ_CHAR(o, i);
                if (c >= 0xD800 && c <= 0xDFFF) at = i;
            }
            PyErr_Clear();
            refuse(name, at >= 0 ? "a str with a lone surrogate at index " + std::to_string(at)
                                 : std::string("a str that cannot be encoded as UTF-8"));
        }
        out.assign(text, static_cast<std::size_t>(size));
        return true;
    }
    if (PyBytes_Check(o)) {
        const std::string_view bytes(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
        const std::size_t at = canonical::utf8_error_at(bytes);
        if (at != std::string_view::npos) {
            refuse(name, "bytes that are not UTF-8 (at byte " + std::to_string(at) + ")");
        }
        out.assign(bytes);
        return true;
    }
    return false;
}

}  // namespace zelmarik::pybind
