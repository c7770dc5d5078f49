#pragma once
// Signal checks while waiting: how every call from Python that blocks the
// calling thread with the interpreter lock released answers Ctrl-C.
//
// Python runs signal handlers on the main thread only, between bytecodes; a
// thread waiting in engine code runs none. So the waits look for them: on the
// main thread, inside a call scope (answering_signals, wait_answering_signals),
// the engine's waits ask the host at least every kInterruptPoll
// (zelmarik::host_interrupted, answered by signal_raised below). When a
// handler raises (KeyboardInterrupt, or whatever a handler of the program's
// raises), its exception is kept, the wait cancels what it waits for through
// the engine's own cancellation, and the call scope raises the exception once
// the engine call is back.
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "module/pybind11_checked.hpp"

#include <zelmarik/core/engine/thread_hooks.hpp>

#include "module/thread_state.hpp"

namespace zelmarik::pybind {

namespace py = ::pybind11;

// Remembers the interpreter's main thread; with the lock held, at module
// initialisation.
void init_signal_checks();

// Runs the signal handlers when the calling thread is the interpreter's main
// thread (taking the lock for the check when it does not hold it, then at
// most every few milliseconds). True once a handler has raised: inside a call
// scope its exception is kept for the scope to raise, and later calls answer
// true without running the handlers again. Outside any scope there is no one
// to raise it: a KeyboardInterrupt is delivered again as a signal (Python
// raises it once the main thread runs Python code again), anything else is
// reported as unraisable; the answer is true all the same. Never throws.
bool signal_raised() noexcept;

// With the lock held: raises (as error_already_set) the exception a handler
// raised during the innermost call scope of this thread, if any.
void raise_kept_signal();

// For Python code the engine calls on the main thread inside a call scope
// (a run_stream callback), whose own exceptions the engine swallows: when e
// is a KeyboardInterrupt that Ctrl-C raised there (not a raise statement of
// the code), keeps it as signal_raised keeps a handler's exception (the wait
// cancels the run and the scope raises it) and returns true. The lock held.
bool keep_interrupt_from_signal(py::error_already_set& e);

// A call scope (the lock held where it begins and ends).
class SignalScope {
public:
    SignalScope() noexcept;
    ~SignalScope();
    SignalScope(const SignalScope&) = delete;
    SignalScope& operator=(const SignalScope&) = delete;
};

// Runs call() (an engine call that lets go of the lock itself, or is run
// with LockReleased inside) as a call scope: a signal handler's exception
// raised during it is raised once it is back, instead of its result or its
// error.
template <class F>
auto answering_signals(F&& call) -> decltype(std::forward<F>(call)()) {
    SignalScope scope;
    try {
        if constexpr (std::is_void_v<decltype(std::forward<F>(call)())>) {
            std::forward<F>(call)();
            raise_kept_signal();
        } else {
            auto result = std::forward<F>(call)();
            raise_kept_signal();
            return result;
        }
    } catch (...) {
        raise_kept_signal();
        throw;
    }
}

namespace signal_detail {

// True when the calling thread is the interpreter's main thread.
bool on_main_thread() noexcept;

// How long a cancelled wait waits for its call to end before leaving it to
// end on its own thread.
inline constexpr std::chrono::milliseconds kCancelGrace{200};

}  // namespace signal_detail

// For a wait on other threads' work that has a cancel of its own:
// wait_for(timeout) waits at most that long and returns the result or an
// empty optional; it runs without the interpreter lock. On the main thread
// the wait is cut into kInterruptPoll slices with a signal check between
// them; when a handler raises, cancel() is called (it must not block), the
// work is given kCancelGrace to end, and the handler's exception is raised.
// Elsewhere it waits in one piece.
template <class WaitFor, class Cancel>
auto wait_answering_signals(WaitFor wait_for, Cancel cancel)
    -> typename decltype(wait_for(kInterruptPoll))::value_type {
    if (!signal_detail::on_main_thread()) {
        LockReleased release;
        for (;;) {
            if (auto r = wait_for(std::chrono::hours(24))) return std::move(*r);
        }
    }
    SignalScope scope;
    decltype(wait_for(kInterruptPoll)) result;
    {
        LockReleased release;
        std::optional<std::chrono::steady_clock::time_point> give_up;
        while (!(result = wait_for(kInterruptPoll))) {
            if (give_up) {
                if (std::chrono::steady_clock::now() >= *give_up) break;
                continue;
            }
            if (signal_raised()) {
                cancel();
                give_up = std::chrono::steady_clock::now() + signal_detail::kCancelGrace;
            }
        }
    }
    raise_kept_signal();
    if (!result) throw std::runtime_error("zelmarik: the wait was interrupted before its result was ready");
    return std::move(*result);
}

}  // namespace zelmarik::pybind
