#pragma once
// The process-wide watchdog of the sandboxes (internal). The engine calls a
// sandbox's interrupt handler only every 10000 checks; a step that takes long
// in native code (a BigInt's text, a large string or sort) could so outlast a
// deadline ten thousand times over. A registered sandbox whose deadline has
// passed, or whose stop flag is set, gets its next check made at once by one
// thread that wakes at the earliest deadline and every few milliseconds.
#include <atomic>
#include <chrono>

#include <quickjs.h>

namespace zelmarik::program::detail {

struct WatchedSandbox {
    JSContext* ctx = nullptr;
    std::chrono::steady_clock::time_point deadline;
    const std::atomic<bool>* stop = nullptr;
    const std::atomic<bool>* halt = nullptr;
};

// Registers `w` until unwatch(`w`); the context stays valid until then.
void watch(WatchedSandbox* w) noexcept;
void unwatch(WatchedSandbox* w) noexcept;

}  // namespace zelmarik::program::detail
