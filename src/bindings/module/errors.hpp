#pragma once
// Translators of engine exceptions into Python ones, and printable escaping of
// message bytes.
#include <Python.h>

#include <exception>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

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

// "Type: message" of a Python error, as the last line of a traceback shows
// it: no traceback, no file paths (receipts, outcomes and program failures
// are read by others and kept). With the interpreter lock held.
std::string python_error_text(const pybind11::error_already_set& e);

}  // namespace zelmarik::pybind
