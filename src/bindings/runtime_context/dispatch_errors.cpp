// The error text a dispatch outcome keeps for a Python error: "Type: message"
// as the last line of a traceback shows it, never the traceback itself.
#include <zelmarik/core/runtime_context/dispatch_errors.hpp>

#include <zelmarik/core/redact.hpp>

#include "module/errors.hpp"
#include "module/thread_state.hpp"
#include "runtime_context/register.hpp"

namespace zelmarik::pybind {

namespace {

bool describe_python_error(const std::exception& error, std::string& text) noexcept {
    const auto* e = dynamic_cast<const py::error_already_set*>(&error);
    if (e == nullptr) return false;
    try {
        if (Py_IsInitialized()) {
            PythonLock lock;  // parks the thread once the interpreter is finalising
            text = python_error_text(*e);
            return true;
        }
    } catch (...) {
    }
    // Nothing to ask: the message up to the traceback the binding library
    // appends to it.
    try {
        const std::string what = e->what();
        text = what.substr(0, what.find("\n\nAt:\n"));
        return true;
    } catch (...) {
        return false;
    }
}

// Masks the secrets in the texts a Python error shows: its string
// arguments (what str() of most exceptions is made of) and its notes.
bool mask_python_error(const std::exception& error, const std::vector<std::string>& secrets) noexcept {
    const auto* e = dynamic_cast<const py::error_already_set*>(&error);
    if (e == nullptr) return false;
    if (!Py_IsInitialized()) return true;
    try {
        PythonLock lock;  // parks the thread once the interpreter is finalising
        try {
            auto mask = [&](py::handle item, bool& changed) -> py::object {
                if (!py::isinstance<py::str>(item)) return py::reinterpret_borrow<py::object>(item);
                const std::string text = py::str(item).cast<std::string>();
                std::string masked = text;
                for (const auto& s : secrets) masked = redact(std::move(masked), s);
                if (masked == text) return py::reinterpret_borrow<py::object>(item);
                changed = true;
                return py::str(masked);
            };
            py::object value = e->value();
            for (const char* member : {"args", "__notes__"}) {
                if (!py::hasattr(value, member)) continue;
                py::object items = value.attr(member);
                if (!py::isinstance<py::tuple>(items) && !py::isinstance<py::list>(items)) continue;
                bool changed = false;
                py::list out;
                for (py::handle item : items) out.append(mask(item, changed));
                if (!changed) continue;
                if (py::isinstance<py::tuple>(items)) {
                    value.attr(member) = py::tuple(out);
                } else {
                    value.attr(member) = out;
                }
            }
        } catch (py::error_already_set&) {
            // A text that cannot be read is left as it is.
        }
    } catch (...) {
    }
    return true;
}

}  // namespace

void register_dispatch_error_text() {
    set_foreign_error_describer(&describe_python_error);
    set_foreign_error_masker(&mask_python_error);
}

}  // namespace zelmarik::pybind
