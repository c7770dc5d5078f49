// PythonFailure (python_failure.hpp): the text made where the error is
// fetched, the objects dropped the parking way.
#include "module/python_failure.hpp"

#include <Python.h>
#include <frameobject.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <utility>

#include "module/thread_state.hpp"

namespace zelmarik::pybind {

namespace {

namespace py = ::pybind11;

// UTF-8 of a str (unencodable characters as backslash escapes), at most
// `room` bytes of it, cut on a character boundary; false with no error set
// when it cannot be had. Only the start of a long str is encoded.
bool append_text(std::string& out, PyObject* text, std::size_t room = std::string::npos, bool* was_cut = nullptr) {
    if (!PyUnicode_Check(text)) return false;
    const Py_ssize_t length = PyUnicode_GetLength(text);
    const bool cut = room != std::string::npos && length > static_cast<Py_ssize_t>(room);
    PyObject* start = cut ? PyUnicode_Substring(text, 0, static_cast<Py_ssize_t>(room)) : nullptr;
    if (cut && start == nullptr) {
        PyErr_Clear();
        return false;
    }
    PyObject* bytes = PyUnicode_AsEncodedString(cut ? start : text, "utf-8", "backslashreplace");
    Py_XDECREF(start);
    if (bytes == nullptr) {
        PyErr_Clear();
        return false;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    const bool ok = PyBytes_AsStringAndSize(bytes, &data, &size) == 0;
    if (ok) {
        std::size_t n = static_cast<std::size_t>(size);
        if (n > room) {
            n = room;
            while (n > 0 && (static_cast<unsigned char>(data[n]) & 0xC0) == 0x80) --n;  // a character's start
        }
        out.append(data, n);
        if (n < static_cast<std::size_t>(size) || cut) out += "...";
        if (was_cut != nullptr) *was_cut = n < static_cast<std::size_t>(size) || cut;
    }
    PyErr_Clear();
    Py_DECREF(bytes);
    return ok;
}

// A type's name (`type.__name__`, or `__qualname__`), read from the type
// object itself.
std::string name_of_type(PyObject* type, bool qualified) {
    if (type == nullptr || !PyType_Check(type)) return "<unknown error>";
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    PyObject* name = qualified ? PyType_GetQualName(t) : PyType_GetName(t);
    std::string text;
    if (name == nullptr || !append_text(text, name, kMaxShownBytes)) text = t->tp_name;
    PyErr_Clear();
    Py_XDECREF(name);
    return text;
}

}  // namespace

// The texts of the error held: "Type: message" as Python words it (str() of
// the error, its own __str__ included), the notes, and the frames. Python
// code runs in str(), in the drop of what it gave, and in the notes' lookup:
// called through c_call_parking.
void PythonFailure::describe(const std::string* read) {
    PyObject* type = this->type().ptr();
    PyObject* value = this->value().ptr();
    PyObject* trace = this->trace().ptr();
    stops_run_ = PyErr_GivenExceptionMatches(type, PyExc_Exception) == 0;
    name_ = name_of_type(type, false);
    std::string text = name_of_type(type, true) + ": ";
    if (read != nullptr) {
        std::size_t n = std::min(read->size(), kMaxShownBytes);
        while (n < read->size() && n > 0 && (static_cast<unsigned char>((*read)[n]) & 0xC0) == 0x80) --n;
        message_ = read->substr(0, n);
        whole_ = n == read->size();
        if (!whole_) message_ += "...";
    } else if (value != nullptr) {
        PyObject* shown = PyObject_Str(value);  // a new reference to a str, or null with an error set
        bool cut = false;
        if (shown == nullptr || !append_text(message_, shown, kMaxShownBytes, &cut)) {
            message_ = kUnreadableMessage;
        } else {
            whole_ = !cut;
        }
        PyErr_Clear();
        Py_XDECREF(shown);
    }
    if (value != nullptr) {
        std::string notes_text;
        if (PyObject* notes = PyObject_GetAttrString(value, "__notes__")) {
            const Py_ssize_t n = PyList_Check(notes) ? PyList_GET_SIZE(notes) : -1;
            if (n >= 0) {
                notes_text = "\n__notes__ (len=" + std::to_string(n) + "):";
                for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(notes); ++i) {
                    if (notes_text.size() >= kMaxShownBytes) {
                        notes_text += "\n...";
                        break;
                    }
                    notes_text += '\n';
                    PyObject* note = PyList_GET_ITEM(notes, i);
                    Py_INCREF(note);
                    if (!append_text(notes_text, note, kMaxShownBytes - notes_text.size())) {
                        notes_text += "<note unavailable>";
                    }
                    Py_DECREF(note);
                }
            }
            Py_DECREF(notes);
        }
        PyErr_Clear();
        text += message_.empty() ? "<EMPTY MESSAGE>" : message_;
        text += notes_text;
    } else {
        text += "<MESSAGE UNAVAILABLE>";
    }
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
    text_ = std::move(text);
}

namespace {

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
// they are dropped later, with the lock and nothing of the engine's around
// them: before the next call into Python that a thread makes through the
// engine, or on the interpreter's main thread as a pending call, whichever
// comes first. Threads that let go of such errors in a loop thus drop them
// themselves: the main thread alone, which gets the lock in turn with them,
// would fall behind and run nothing but their finalizers.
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

void drop_deferred_failures() noexcept {
    if (g_deferred.load(std::memory_order_relaxed) == nullptr) return;
    if (std::uncaught_exceptions() > 0 || std::current_exception()) return;  // as when they were let go of
    (void)drop_deferred(nullptr);
}

PythonFailure::PythonFailure() {
    // The base fetched (and normalised) the error; none is set now.
    c_call_parking([this] {
        describe();
        return 0;
    });
}

PythonFailure::PythonFailure(const py::error_already_set& e) : py::error_already_set(e) {
    if (const auto* failure = dynamic_cast<const PythonFailure*>(&e)) {
        text_ = failure->text_;
        name_ = failure->name_;
        message_ = failure->message_;
        whole_ = failure->whole_;
        stops_run_ = failure->stops_run_;
        return;
    }
    c_call_parking([this] {
        describe();
        return 0;
    });
}

PythonFailure::PythonFailure(PythonFailure&& other) noexcept
    : py::error_already_set(std::move(static_cast<py::error_already_set&>(other))),
      text_(std::move(other.text_)),
      name_(std::move(other.name_)),
      message_(std::move(other.message_)),
      whole_(other.whole_),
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

PythonFailure::PythonFailure(std::string message) {
    c_call_parking([&] {
        describe(&message);
        return 0;
    });
}

void throw_python_failure() { throw PythonFailure(); }

void rethrow_failure_or_restore(py::error_already_set& e) {
    if (dynamic_cast<PythonFailure*>(&e) != nullptr) throw;
    e.restore();
}

}  // namespace zelmarik::pybind
