#pragma once
// The process-wide watchdog of the sandboxes (internal). The engine calls a
// sandbox's interrupt handler only every 10000 checks; a step that takes long
// in native code (a BigInt's text, a large string or sort) could so outlast a
// deadline ten thousand times over. A registered sandbox whose deadline has
// passed, or whose stop flag is set, gets its next check made at once by one
// thread that wakes at the earliest deadline and every few milliseconds.
// A sandbox may also be bounded by the CPU time of the thread that runs it
// (a compile: its own work, which a busy machine does not change); the
// watchdog reads that thread's CPU clock at every tick.
#include <atomic>
#include <chrono>
#include <cstdint>

#include <time.h>

#include <quickjs.h>

namespace zelmarik::program::detail {

struct WatchedSandbox {
    JSContext* ctx = nullptr;
    std::chrono::steady_clock::time_point deadline;
    const std::atomic<bool>* stop = nullptr;
    const std::atomic<bool>* halt = nullptr;
    // The CPU clock of the sandbox's thread and the time on it past which
    // the sandbox stops (0: no CPU limit).
    clockid_t cpu_clock{};
    std::int64_t cpu_deadline_ns = 0;
};

// Nanoseconds of CPU time the calling thread has used.
std::int64_t thread_cpu_ns() noexcept;
// Nanoseconds of CPU time on `clock` (a thread's CPU clock); 0 when it
// cannot be read.
std::int64_t cpu_clock_ns(clockid_t clock) noexcept;

// Registers `w` until unwatch(`w`); the context stays valid until then.
void watch(WatchedSandbox* w) noexcept;
void unwatch(WatchedSandbox* w) noexcept;

}  // namespace zelmarik::program::detail
