#pragma once
// unlocked(): one engine call made with the interpreter lock let go.
#include <utility>

#include "module/pybind11_checked.hpp"

#include "module/signal_checks.hpp"
#include "module/thread_state.hpp"

namespace zelmarik::pybind {

// Runs one engine call with the interpreter lock released and returns its
// result once the lock is held again (also when the call throws); on the
// main thread its waits answer Ctrl-C (module/signal_checks.hpp). Arguments
// must already be engine values: f must not touch Python objects.
template <class F>
auto unlocked(F&& f) {
    return answering_signals([&] {
        LockReleased release;  // parks rather than unwind once the interpreter exits
        return std::forward<F>(f)();
    });
}

}  // namespace zelmarik::pybind
