// The engine's thread hooks bound to the interpreter: engine threads keep a Python
// thread state, blocking regions let go of the lock, runs yield at their switch points.
#include "engine/thread_state.hpp"

#include <cstdint>
#include <ctime>

#include <Python.h>

#include <zelmarik/core/engine/thread_hooks.hpp>

#include "module/keepalive.hpp"
#include "module/outside_calls.hpp"
#include "module/signal_checks.hpp"
#include "module/thread_state.hpp"

namespace zelmarik::pybind {

namespace {

// The state is given up when the thread ends (module/thread_state.hpp), not
// here: the engine's exit hook runs before the thread's body has let go of
// what it holds.
void on_thread_start() noexcept { keep_thread_state(); }

// A blocking wait on a thread that serves queued work is a call out of the
// engine, and a wait of its own (module/outside_calls.hpp): work queued
// meanwhile finds another thread.
void* blocking_enter() noexcept {
    enter_engine_wait();
    return let_go_of_lock();
}

void blocking_leave(void* token) noexcept {
    retake_lock(static_cast<PyThreadState*>(token));
    leave_engine_wait();
}

// A run that keeps the lock lets other Python threads in at its yield points,
// at most once per switch interval of the interpreter (5 ms by default). The
// coarse monotonic clock (a few ms of resolution) is read: the cheapest, and
// fine enough for a 5 ms interval.
void yield_point() noexcept {
    thread_local std::int64_t last_ms = 0;
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return;
    const std::int64_t now_ms = static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
    if (now_ms - last_ms < 5) return;
    last_ms = now_ms;
    retake_lock(let_go_of_lock());
}

bool interrupted() noexcept { return signal_raised(); }

// KeyboardInterrupt, SystemExit and every other exception that is not an
// Exception end the run: never retried. Asked inside the engine's catch
// blocks, where taking the lock cannot be parked (a forced exit caught while
// an exception is handled ends the process): a PythonFailure tells it
// without the lock.
bool stops_run(const std::exception_ptr& failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (const PythonFailure& e) {
        return e.stops_run();
    } catch (py::error_already_set& e) {
        if (!interpreter_alive()) return true;
        PythonLock lock;  // parks the thread once the interpreter is finalising
        return e.matches(PyExc_BaseException) && !e.matches(PyExc_Exception);
    } catch (...) {
        return false;
    }
}

}  // namespace

void install_engine_thread_hooks() {
    init_thread_states();
    py::module_::import("atexit").attr("register")(py::cpp_function([] { close_thread_states(); }));
    init_signal_checks();
    ThreadHooks hooks;
    hooks.on_thread_start = &on_thread_start;
    hooks.blocking_enter = &blocking_enter;
    hooks.blocking_leave = &blocking_leave;
    hooks.yield_point = &yield_point;
    hooks.interrupted = &interrupted;
    hooks.stops_run = &stops_run;
    set_thread_hooks(hooks);
}

}  // namespace zelmarik::pybind
