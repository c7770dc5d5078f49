#pragma once
// Translators of engine exceptions into Python ones, and printable escaping of
// message bytes.
#include <Python.h>

#include <exception>
#include <string>
#include <string_view>

#include "module/pybind11_checked.hpp"

#include "module/thread_state.hpp"
#include "module/view_access.hpp"

namespace zelmarik::pybind {

// Copies printable ASCII (0x20..0x7E) and writes every other byte as \xNN.
std::string escape_non_printable(std::string_view text);
inline std::string escape_non_printable(const char* text) {
    return escape_non_printable(text ? std::string_view(text) : std::string_view());
}

// The translator that turns std::system_error into RuntimeError.
void translate_system_error(std::exception_ptr p);

// The text the system-error translator raises for a given error.
std::string system_error_text(const char* category, int code, const char* message);

// Adds a note (PEP 678) to a Python exception object: where it happened, in
// the engine's words, shown under the traceback. The exception's type,
// message and attributes stay as they are. With the interpreter lock held;
// never raises and leaves no Python error set (a note that cannot be added
// is dropped).
void add_note(PyObject* exception, const std::string& note) noexcept;

// Raises `type(message)` as the pending Python error with `note` added to it,
// and throws error_already_set. With the interpreter lock held.
[[noreturn]] void raise_with_note(PyObject* type, const std::string& message, const std::string& note);

// Text a Python callback handed to the engine (a str's UTF-8 encoding, or the
// bytes of a bytes object as they are) must be UTF-8: the engine stores it
// and reads it back as text. Otherwise raises the interpreter's
// UnicodeDecodeError for it with `note` added (which callback, what it
// returned). Lock held.
void require_utf8_text(std::string_view text, const std::string& note);

// The name of a Python object's type ("int", "NoneType"). Lock held.
std::string type_name_of(pybind11::handle object);

// obj.name, or no object when obj has no such attribute (AttributeError, as
// hasattr() answers). Any other error of the lookup (a property that raises)
// propagates: the bindings never take an attribute that fails to read for
// one that is absent. Lock held.
pybind11::object attribute_if_present(pybind11::handle obj, const char* name);

// What a Python callback returned, cast to T. A value of the wrong type fails
// with the binding library's own cast error (a RuntimeError, its text
// unchanged) carrying a note made by `note(type name of the value)`: which
// callback, what it returned and what it must return. A record is moved out
// only from an object that owns it and that nothing else reaches; a view or a
// value the callback keeps is copied (module/view_access.hpp). Lock held.
template <class T, class Note>
T cast_returned(pybind11::object returned, Note&& note) {
    // Dropped the parking way: its finalizer is Python code.
    parked_object value(std::move(returned));
    try {
        if (!owns_alone(value)) return value.template cast<T>();
        return std::move(value).template cast<T>();
    } catch (const pybind11::cast_error& e) {
        raise_with_note(PyExc_RuntimeError, e.what(), note(type_name_of(value)));
    } catch (const pybind11::reference_cast_error&) {  // None where a record must come (its text is empty)
        const std::string got = type_name_of(value);
        raise_with_note(PyExc_RuntimeError, "Unable to cast Python instance of type <class '" + got + "'> to a C++ value",
                        note(got));
    }
}

// "Type: message" of a Python error, as the last line of a traceback shows
// it: no traceback, no file paths (receipts, outcomes and program failures
// are read by others and kept). With the interpreter lock held.
std::string python_error_text(const pybind11::error_already_set& e);
// The same with its message already read (what str() of it showed).
std::string python_error_text(const pybind11::error_already_set& e, const std::string& message);

}  // namespace zelmarik::pybind
