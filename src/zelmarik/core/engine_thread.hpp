// Every thread the engine starts takes no signal meant for the process.
// The kernel hands a signal sent to the process (Ctrl-C, SIGTERM, a timer) to
// any thread that does not block it. Python runs its handlers on the main
// thread only, and a main thread asleep in select() or a lock wakes only when
// the signal lands on it: one taken by an engine thread goes unheard until the
// main thread wakes for another reason. So an engine thread is started with
// those signals blocked (it inherits the mask set around its start, from its
// first instruction, and so do the threads it starts, such as libcurl's
// resolver threads). Faults the thread itself causes (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGSYS, SIGABRT) and the profiler's SIGPROF stay open.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace zelmarik {

namespace engine_thread_detail {

inline sigset_t process_signals() noexcept {
    sigset_t set;
    sigfillset(&set);
    for (const int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPROF}) sigdelset(&set, own);
    return set;
}

// Blocks the process's signals on this thread until it goes out of scope.
class SignalsBlocked {
public:
    SignalsBlocked() noexcept {
        const sigset_t set = process_signals();
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t old_{};
};

}  // namespace engine_thread_detail

// A std::thread running `args...` that takes none of the process's signals.
template <class... Args>
std::thread engine_thread(Args&&... args) {
    engine_thread_detail::SignalsBlocked blocked;
    return std::thread(std::forward<Args>(args)...);
}

}  // namespace zelmarik
