// Python errors crossing a dispatch: the text its outcome keeps ("Type:
// message" as the last line of a traceback shows it, never the traceback
// itself), their masking, and their chaining to the error they were raised
// while handling.
#include <zelmarik/core/runtime_context/dispatch_errors.hpp>

#include <zelmarik/core/redact.hpp>

#include "engine/node_errors.hpp"
#include "module/errors.hpp"
#include "module/python_failure.hpp"
#include "module/thread_state.hpp"
#include "runtime_context/python_error_masking.hpp"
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

// Masks the secrets in what a Python error shows (python_error_masking.hpp)
// and, asked for it, says what it shows: its message is looked at once. An
// error that could not be masked in place is replaced by its masked copy,
// raised with the original's traceback. The C++ error's own text (what(),
// made where the error was fetched, from the exception as it was then) is
// made again from the masked exception: an error whose text showed a secret
// is replaced by one holding the same, masked, exception.
//
// The engine calls this while it handles the exception, where a forced exit
// of the thread cannot be parked: with no secret to mask, a failure's texts
// made where it was fetched are all it reads, and no Python code runs; the
// replacement's text is made from the message the masking read.
bool mask_python_error(const std::exception& error, const std::vector<std::string>& secrets, std::string* text,
                       std::exception_ptr* replaced) noexcept {
    const auto* e = dynamic_cast<const py::error_already_set*>(&error);
    if (e == nullptr) return false;
    const auto* failure = dynamic_cast<const PythonFailure*>(e);
    bool any_secret = false;
    for (const std::string& s : secrets) any_secret = any_secret || !s.empty();
    if (failure != nullptr && !any_secret) {
        try {
            if (text != nullptr) *text = python_error_text(*failure);
        } catch (...) {
        }
        return true;
    }
    if (!Py_IsInitialized()) return text == nullptr || describe_python_error(error, *text);
    try {
        // A binding library's own error makes its text when first asked,
        // from the exception as masking leaves it; a PythonFailure's is
        // read without the lock.
        const bool stale = failure != nullptr && mask_secrets(failure->what(), secrets) != failure->what();
        PythonLock lock;  // parks the thread once the interpreter is finalising
        std::string message = kUnreadableMessage;
        parked_object copy;  // its drop may be the last: Python code
        try {
            // str() as it was read where the error was caught, if it was:
            // asked again only when it shows a secret.
            copy = mask_python_exception(e->value(), secrets, &message,
                                         failure != nullptr ? failure->whole_message() : nullptr);
        } catch (py::error_already_set&) {
            // A text that cannot be read is left as it is.
        }
        if (replaced != nullptr && (copy || stale)) {
            py::object value = copy ? py::object(copy) : e->value();
            PyObject* traceback = PyException_GetTraceback(value.ptr());  // new reference, or null
            if (traceback == nullptr && !copy) traceback = py::object(e->trace()).release().ptr();
            PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
            Py_INCREF(type);
            PyErr_Restore(type, value.release().ptr(), traceback);  // steals all three
            PythonFailure raised(message);  // the masked exception, with the message the masking read
            if (text != nullptr) *text = python_error_text(raised, message);
            *replaced = std::make_exception_ptr(std::move(raised));
            return true;
        }
        if (text != nullptr) *text = python_error_text(*e, message);
    } catch (...) {
    }
    return true;
}

// A Python error raised while `cause` was handled (a receipt store's that
// could not record a failed call) gets `cause` as its __context__, unless
// it has one: a printed traceback shows both.
bool chain_python_error(const std::exception& error, std::exception_ptr cause) noexcept {
    const auto* e = dynamic_cast<const py::error_already_set*>(&error);
    if (e == nullptr) return false;
    if (!Py_IsInitialized() || !cause) return true;
    try {
        PythonLock lock;
        try {
            py::object value = e->value();
            py::object context = exception_ptr_to_python_exception(cause);
            PyObject* existing = PyException_GetContext(value.ptr());
            Py_XDECREF(existing);
            if (existing != nullptr || context.ptr() == value.ptr()) return true;
            // Never a cycle: the cause's own chain must not hold the error.
            for (py::handle link = context; link && !link.is_none();) {
                if (link.ptr() == value.ptr()) return true;
                PyObject* next = PyException_GetContext(link.ptr());
                Py_XDECREF(next);  // still referenced by link
                link = next;
            }
            PyException_SetContext(value.ptr(), context.release().ptr());  // steals
        } catch (py::error_already_set&) {
        }
    } catch (...) {
    }
    return true;
}

}  // namespace

void register_dispatch_error_text() {
    set_foreign_error_describer(&describe_python_error);
    set_foreign_error_masker(&mask_python_error);
    set_foreign_error_chainer(&chain_python_error);
}

}  // namespace zelmarik::pybind
