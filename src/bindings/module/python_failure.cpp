// PythonFailure (python_failure.hpp): the text made where the error is
// fetched, the objects dropped the parking way.
#include "module/python_failure.hpp"

#include <Python.h>
#include <frameobject.h>

#include <atomic>
#include <exception>
#include <new>
#include <utility>

#include "module/thread_state.hpp"

namespace zelmarik::pybind {

namespace {

namespace py = ::pybind11;

// UTF-8 of a str (unencodable characters as backslash escapes); false with
// no error set when it cannot be had.
bool append_text(std::string& out, PyObject* text) {
    PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace");
    if (bytes == nullptr) {
        PyErr_Clear();
        return false;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    const bool ok = PyBytes_AsStringAndSize(bytes, &data, &size) == 0;
    if (ok) out.append(data, static_cast<std::size_t>(size));
    PyErr_Clear();
    Py_DECREF(bytes);
    return ok;
}

// The text of (type, value, trace) as the binding library words it. Python
// code runs in str() and the notes' lookup: called through c_call_parking.
std::string text_of(PyObject* type, PyObject* value, PyObject* trace) {
    std::string text = type != nullptr && PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type)->tp_name
                                                             : "<unknown error>";
    text += ": ";
    std::string message;
    if (value != nullptr) {
        // str() as the nearest built-in class of the error shows it: a
        // __str__ written in Python is not called here (the failure's
        // reader may ask for it, and it may call back into the engine).
        PyTypeObject* shown_as = Py_TYPE(value);
        while (shown_as->tp_base != nullptr && (shown_as->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0) {
            shown_as = shown_as->tp_base;
        }
        PyObject* shown = shown_as->tp_str != nullptr ? shown_as->tp_str(value) : PyObject_Str(value);
        if (shown == nullptr || !append_text(message, shown)) message = "<MESSAGE UNAVAILABLE DUE TO ANOTHER EXCEPTION>";
        PyErr_Clear();
        Py_XDECREF(shown);
        if (PyObject* notes = PyObject_GetAttrString(value, "__notes__")) {
            const Py_ssize_t n = PyList_Check(notes) ? PyList_GET_SIZE(notes) : -1;
            if (n >= 0) {
                message += "\n__notes__ (len=" + std::to_string(n) + "):";
                for (Py_ssize_t i = 0; i < n; ++i) {
                    message += '\n';
                    PyObject* note = PyList_GET_ITEM(notes, i);
                    if (!PyUnicode_Check(note) || !append_text(message, note)) message += "<note unavailable>";
                }
            }
            Py_DECREF(notes);
        }
        PyErr_Clear();
    } else {
        message = "<MESSAGE UNAVAILABLE>";
    }
    text += message.empty() ? "<EMPTY MESSAGE>" : message;
    if (trace != nullptr && PyTraceBack_Check(trace)) {
        auto* tb = reinterpret_cast<PyTracebackObject*>(trace);
        while (tb->tb_next != nullptr) tb = tb->tb_next;
        PyFrameObject* frame = tb->tb_frame;
        Py_XINCREF(frame);
        text += "\n\nAt:\n";
        while (frame != nullptr) {
            PyCodeObject* code = PyFrame_GetCode(frame);
            text += "  ";
            if (!append_text(text, code->co_filename)) text += "?";
            text += '(' + std::to_string(PyFrame_GetLineNumber(frame)) + "): ";
            if (!append_text(text, code->co_name)) text += "?";
            text += '\n';
            Py_DECREF(code);
            PyFrameObject* back = PyFrame_GetBack(frame);
            Py_DECREF(frame);
            frame = back;
        }
    }
    return text;
}

// Drops an error's objects with the lock held, the parking way: its last
// owner frees no object (each has the reference taken first), and the lock
// it takes is this thread's already.
void drop_held(py::error_already_set& error) noexcept {
    PyObject* held[] = {error.type().ptr(), error.value().ptr(), error.trace().ptr()};
    for (PyObject* o : held) Py_XINCREF(o);
    { const py::error_already_set gone(std::move(error)); }
    for (PyObject* o : held) drop_parking(o);
}

// Errors let go of while another C++ exception is thrown or handled on
// their thread. Python code run then (a finalizer) cannot be parked: a
// forced exit caught while an exception is handled ends the process. So
// they are dropped on the interpreter's main thread, as a pending call,
// with the lock and nothing of the engine's around them.
struct Deferred {
    py::error_already_set error;
    Deferred* next;
};
std::atomic<Deferred*> g_deferred{nullptr};
std::atomic<bool> g_drain_scheduled{false};

int drop_deferred(void*) {
    g_drain_scheduled.store(false);
    Deferred* list = g_deferred.exchange(nullptr);
    while (list != nullptr) {
        Deferred* next = list->next;
        drop_held(list->error);
        delete list;
        list = next;
    }
    return 0;
}

// Without the lock and without running Python code; false when there is no
// memory to note it (the objects are then left as they are).
bool defer(py::error_already_set&& error) noexcept {
    auto* entry = new (std::nothrow) Deferred{std::move(error), nullptr};
    if (entry == nullptr) {
        (void)new (std::nothrow) py::error_already_set(std::move(error));  // left as it is
        return false;
    }
    entry->next = g_deferred.load();
    while (!g_deferred.compare_exchange_weak(entry->next, entry)) {
    }
    if (!g_drain_scheduled.exchange(true) && Py_AddPendingCall(&drop_deferred, nullptr) != 0) {
        g_drain_scheduled.store(false);  // the queue is full: the next one schedules the drain
    }
    return true;
}

}  // namespace

PythonFailure::PythonFailure() {
    // The base fetched (and normalised) the error; none is set now.
    PyObject* type = this->type().ptr();
    PyObject* value = this->value().ptr();
    PyObject* trace = this->trace().ptr();
    stops_run_ = PyErr_GivenExceptionMatches(type, PyExc_Exception) == 0;
    text_ = c_call_parking([&] { return text_of(type, value, trace); });
}

PythonFailure::PythonFailure(const py::error_already_set& e) : py::error_already_set(e) {
    if (const auto* failure = dynamic_cast<const PythonFailure*>(&e)) {
        text_ = failure->text_;
        stops_run_ = failure->stops_run_;
        return;
    }
    stops_run_ = PyErr_GivenExceptionMatches(this->type().ptr(), PyExc_Exception) == 0;
    PyObject* type = this->type().ptr();
    PyObject* value = this->value().ptr();
    PyObject* trace = this->trace().ptr();
    text_ = c_call_parking([&] { return text_of(type, value, trace); });
}

PythonFailure::PythonFailure(PythonFailure&& other) noexcept
    : py::error_already_set(std::move(static_cast<py::error_already_set&>(other))),
      text_(std::move(other.text_)),
      stops_run_(other.stops_run_),
      holds_(std::exchange(other.holds_, false)) {}

PythonFailure::~PythonFailure() {
    if (!holds_) return;
    auto& base = static_cast<py::error_already_set&>(*this);
    if (Py_IsInitialized() == 0) {
        // No interpreter to drop them in: the objects are left as they are.
        (void)new (std::nothrow) py::error_already_set(std::move(base));
        return;
    }
    if (std::uncaught_exceptions() > 0 || std::current_exception()) {
        (void)defer(std::move(base));
        return;
    }
    PythonLock lock;  // parks the thread once the interpreter is finalising
    drop_held(base);
}

void throw_python_failure() { throw PythonFailure(); }

void rethrow_failure_or_restore(py::error_already_set& e) {
    if (dynamic_cast<PythonFailure*>(&e) != nullptr) throw;
    e.restore();
}

}  // namespace zelmarik::pybind
