// The process-wide thread hooks (thread start and exit, blocking regions,
// yields, host interrupts) that a host installs once.
#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/core/engine/memory_reserve.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include <poll.h>
#include <pthread.h>

namespace zelmarik {

namespace {

// Each hook sits in its own atomic, so a hook can be read without a lock. The six stores in
// set_thread_hooks are separate, so a reader running while it installs may see a mix of old and
// new hooks.
std::atomic<void (*)() noexcept> g_start{nullptr};
std::atomic<void* (*)() noexcept> g_enter{nullptr};
std::atomic<void (*)(void*) noexcept> g_leave{nullptr};
std::atomic<void (*)() noexcept> g_yield{nullptr};
std::atomic<bool (*)() noexcept> g_interrupted{nullptr};
std::atomic<bool (*)(const std::exception_ptr&) noexcept> g_stops_run{nullptr};

}  // namespace

void set_thread_hooks(const ThreadHooks& hooks) noexcept {
    g_start.store(hooks.on_thread_start);
    g_enter.store(hooks.blocking_enter);
    g_leave.store(hooks.blocking_leave);
    g_yield.store(hooks.yield_point);
    g_interrupted.store(hooks.interrupted);
    g_stops_run.store(hooks.stops_run);
}

namespace {
// Points at the innermost CancelWaits check on this thread. It is null outside any scope.
thread_local const std::function<bool()>* t_cancel_waits = nullptr;
}  // namespace

bool host_interrupted() noexcept {
    auto fn = g_interrupted.load(std::memory_order_relaxed);
    if (fn != nullptr && fn()) return true;
    // An empty std::function counts as not cancelled. A check that throws counts as false, because
    // this function is noexcept.
    if (t_cancel_waits == nullptr || !*t_cancel_waits) return false;
    try {
        return (*t_cancel_waits)();
    } catch (...) {
        return false;
    }
}

// The previous pointer is saved and restored by the destructor, so nested scopes unwind in reverse
// order.
CancelWaits::CancelWaits(const std::function<bool()>* cancelled) noexcept : previous_(t_cancel_waits) {
    t_cancel_waits = cancelled;
}

CancelWaits::~CancelWaits() { t_cancel_waits = previous_; }

FdWait wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) noexcept {
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return FdWait::timed_out;
        // Each poll waits at most the time left, rounded up to whole milliseconds and capped at
        // kInterruptPoll. For example, with 120 ms left it polls for 50, 50 and then 20, and the
        // next pass returns timed_out. EINTR and a slice that ends with nothing ready both fall
        // through to the interrupt check and loop.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min(left, kInterruptPoll).count()));
        if (rc > 0) return FdWait::ready;
        if (rc < 0 && errno != EINTR) return FdWait::ready;  // the caller's next call reports the fault
        if (host_interrupted()) return FdWait::interrupted;
    }
}

namespace {
std::atomic<unsigned> g_fork_generation{0};
}  // namespace

unsigned fork_generation() noexcept {
    // A function-local static (a guard byte read per call, where call_once
    // reaches for thread-local state every time).
    static const bool registered = [] {
        // The third pthread_atfork argument runs only in the child, so only the child's count
        // rises. Because the handler is registered on the first call, counting starts from then.
        pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    return g_fork_generation.load(std::memory_order_relaxed);
}

bool host_stops_run(const std::exception_ptr& failure) noexcept {
    auto fn = g_stops_run.load(std::memory_order_relaxed);
    // With no hook installed, or with a null exception_ptr, it returns false without calling the
    // hook.
    return fn != nullptr && failure && fn(failure);
}

void yield_point() noexcept {
    if (auto fn = g_yield.load(std::memory_order_relaxed)) fn();
}

EngineThreadScope::EngineThreadScope() noexcept {
    // The thread takes its memory before the host's start hook runs.
    graph::take_thread_memory();
    if (auto fn = g_start.load()) fn();
}

namespace {
thread_local std::uint64_t t_regions_entered = 0;
}

std::uint64_t blocking_regions_entered() noexcept { return t_regions_entered; }

BlockingRegion::BlockingRegion() noexcept {
    // The count rises even when no enter hook is installed. The token stays null in that case and
    // is still handed to leave if a leave hook is installed.
    ++t_regions_entered;
    if (auto fn = g_enter.load()) token_ = fn();
}

BlockingRegion::~BlockingRegion() {
    if (auto fn = g_leave.load()) fn(token_);
}

}  // namespace zelmarik
