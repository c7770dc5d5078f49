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
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include <zelmarik/thread_hooks.hpp>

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

template <class R>
struct Waiting {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<R> result;
    std::exception_ptr error;
};

}  // namespace signal_detail

// For an engine call that only waits (for other threads' work) and has a
// cancel of its own: wait() runs without the interpreter lock. On the main
// thread it runs on a helper thread while the main thread waits, looking for
// signals every kInterruptPoll; when a handler raises, cancel() is called (it
// must not block), the call is given kCancelGrace to end, and the handler's
// exception is raised; a call still running ends on its own thread, so wait
// and cancel must own what they use. Elsewhere wait() runs right here.
template <class Wait, class Cancel>
auto wait_answering_signals(Wait wait, Cancel cancel) -> decltype(wait()) {
    using R = decltype(wait());
    if (!signal_detail::on_main_thread()) {
        LockReleased release;
        return wait();
    }
    auto shared = std::make_shared<signal_detail::Waiting<R>>();
    SignalScope scope;
    {
        LockReleased release;
        std::thread([shared, wait = std::move(wait)]() mutable {
            std::optional<R> result;
            std::exception_ptr error;
            try {
                result.emplace(wait());
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(shared->m);
            shared->result = std::move(result);
            shared->error = std::move(error);
            shared->done = true;
            shared->cv.notify_all();
        }).detach();
        std::unique_lock lock(shared->m);
        std::optional<std::chrono::steady_clock::time_point> give_up;
        while (!shared->done) {
            if (shared->cv.wait_for(lock, kInterruptPoll, [&] { return shared->done; })) break;
            if (give_up) {
                if (std::chrono::steady_clock::now() >= *give_up) break;
                continue;
            }
            lock.unlock();
            const bool raised = signal_raised();
            if (raised) cancel();
            lock.lock();
            if (raised) give_up = std::chrono::steady_clock::now() + signal_detail::kCancelGrace;
        }
    }
    raise_kept_signal();
    std::lock_guard lock(shared->m);
    if (shared->error) std::rethrow_exception(shared->error);
    return std::move(*shared->result);
}

}  // namespace zelmarik::pybind
