// Signal checks while the engine waits: the main thread runs Python's signal
// handlers (Ctrl-C) and keeps their exception for the caller.
#include "module/signal_checks.hpp"

#include <atomic>
#include <optional>
#include <string_view>

#include "module/keepalive.hpp"

namespace zelmarik::pybind {

namespace {

std::atomic<unsigned long> g_main_thread{0};

// A wait that must take the lock to look at the signals does so at most this
// often; one that holds it looks every time it asks.
constexpr std::chrono::milliseconds kLockedCheckSpacing{10};

// Only the main thread keeps or raises a handler's exception; per thread, so
// that a thread that forks and becomes the child's main thread brings its own.
thread_local int t_scopes = 0;
thread_local PyObject* t_type = nullptr;
thread_local PyObject* t_value = nullptr;
thread_local PyObject* t_traceback = nullptr;
thread_local std::chrono::steady_clock::time_point t_next_check{};

unsigned long main_thread_ident() {
    return py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
}

bool kept() noexcept { return t_type != nullptr || t_value != nullptr; }

// A handler's exception that no call scope will raise (called with the
// Python error set and the lock held).
void hand_back_unclaimed() noexcept {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        PyErr_Clear();
        PyErr_SetInterrupt();
    } else {
        PyErr_WriteUnraisable(nullptr);
    }
}

}  // namespace

void init_signal_checks() {
    g_main_thread.store(main_thread_ident());
    // A fork from another thread makes that thread the child's main thread.
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function([] { g_main_thread.store(main_thread_ident()); }));
}

namespace signal_detail {

bool on_main_thread() noexcept {
    const unsigned long main = g_main_thread.load(std::memory_order_relaxed);
    return main != 0 && PyThread_get_thread_ident() == main;
}

}  // namespace signal_detail

bool signal_raised() noexcept {
    if (!signal_detail::on_main_thread() || !interpreter_alive()) return false;
    if (t_scopes > 0 && kept()) return true;
    const bool held = PyGILState_Check() != 0;
    if (!held) {
        const auto now = std::chrono::steady_clock::now();
        if (now < t_next_check) return false;
        t_next_check = now + kLockedCheckSpacing;
    }
    try {
        std::optional<PythonLock> lock;
        if (!held) lock.emplace();  // parks the thread once the interpreter is finalising
        if (PyErr_CheckSignals() == 0) return false;
        if (t_scopes == 0) {
            hand_back_unclaimed();
            return true;
        }
        PyErr_Fetch(&t_type, &t_value, &t_traceback);
        return true;
    } catch (...) {
        return false;
    }
}

void raise_kept_signal() {
    if (!signal_detail::on_main_thread() || !kept()) return;
    PyErr_Restore(t_type, t_value, t_traceback);
    t_type = t_value = t_traceback = nullptr;
    throw_python_failure();
}

namespace {

// The interpreter runs signal handlers only at a call, a backward jump or a
// function's start, never at a raise: an exception first raised at a raise
// instruction came from a raise statement.
bool raised_by_statement(py::error_already_set& e) {
    py::object tb = py::reinterpret_borrow<py::object>(e.trace());
    if (!tb || tb.is_none()) tb = e.value().attr("__traceback__");
    if (tb.is_none()) return true;  // raised from C code outside any frame: not a handler's
    while (!tb.attr("tb_next").is_none()) tb = tb.attr("tb_next");
    static const int raise_op = py::module_::import("dis").attr("opmap")["RAISE_VARARGS"].cast<int>();
    const py::bytes code = tb.attr("tb_frame").attr("f_code").attr("co_code");
    const auto at = tb.attr("tb_lasti").cast<Py_ssize_t>();
    const std::string_view bytes = code;
    return at >= 0 && static_cast<std::size_t>(at) < bytes.size() &&
           static_cast<unsigned char>(bytes[static_cast<std::size_t>(at)]) == raise_op;
}

}  // namespace

bool keep_interrupt_from_signal(py::error_already_set& e) {
    if (!signal_detail::on_main_thread() || t_scopes == 0 || kept()) return false;
    if (!e.matches(PyExc_KeyboardInterrupt)) return false;
    try {
        if (raised_by_statement(e)) return false;
    } catch (py::error_already_set&) {
        return false;
    }
    e.restore();
    PyErr_Fetch(&t_type, &t_value, &t_traceback);
    return true;
}

SignalScope::SignalScope() noexcept {
    if (signal_detail::on_main_thread()) ++t_scopes;
}

SignalScope::~SignalScope() {
    if (!signal_detail::on_main_thread()) return;
    if (--t_scopes == 0 && kept()) {
        // Left by a scope whose call went without raising it (an exception
        // of the scope's own on the way out): delivered as unclaimed.
        PyErr_Restore(t_type, t_value, t_traceback);
        t_type = t_value = t_traceback = nullptr;
        hand_back_unclaimed();
    }
}

}  // namespace zelmarik::pybind
