// The error text a dispatch outcome keeps for a Python error: "Type: message"
// as the last line of a traceback shows it, never the traceback itself.
#include <zelmarik/core/runtime_context/dispatch_errors.hpp>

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

}  // namespace

void register_dispatch_error_text() { set_foreign_error_describer(&describe_python_error); }

}  // namespace zelmarik::pybind
