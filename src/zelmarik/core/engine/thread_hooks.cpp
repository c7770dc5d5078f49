// The process-wide thread hooks (thread start and exit, blocking regions,
// yields, host interrupts) that a host installs once.
#include <zelmarik/core/engine/thread_hooks.hpp>

#include <atomic>

namespace zelmarik {

namespace {

std::atomic<void (*)() noexcept> g_start{nullptr};
std::atomic<void (*)() noexcept> g_exit{nullptr};
std::atomic<void* (*)() noexcept> g_enter{nullptr};
std::atomic<void (*)(void*) noexcept> g_leave{nullptr};
std::atomic<void (*)() noexcept> g_yield{nullptr};
std::atomic<bool (*)() noexcept> g_interrupted{nullptr};
std::atomic<bool (*)(const std::exception_ptr&) noexcept> g_stops_run{nullptr};

}  // namespace

void set_thread_hooks(const ThreadHooks& hooks) noexcept {
    g_start.store(hooks.on_thread_start);
    g_exit.store(hooks.on_thread_exit);
    g_enter.store(hooks.blocking_enter);
    g_leave.store(hooks.blocking_leave);
    g_yield.store(hooks.yield_point);
    g_interrupted.store(hooks.interrupted);
    g_stops_run.store(hooks.stops_run);
}

bool host_interrupted() noexcept {
    auto fn = g_interrupted.load(std::memory_order_relaxed);
    return fn != nullptr && fn();
}

bool host_stops_run(const std::exception_ptr& failure) noexcept {
    auto fn = g_stops_run.load(std::memory_order_relaxed);
    return fn != nullptr && failure && fn(failure);
}

void yield_point() noexcept {
    if (auto fn = g_yield.load(std::memory_order_relaxed)) fn();
}

EngineThreadScope::EngineThreadScope() noexcept {
    if (auto fn = g_start.load()) fn();
}

EngineThreadScope::~EngineThreadScope() {
    if (auto fn = g_exit.load()) fn();
}

BlockingRegion::BlockingRegion() noexcept {
    if (auto fn = g_enter.load()) token_ = fn();
}

BlockingRegion::~BlockingRegion() {
    if (auto fn = g_leave.load()) fn(token_);
}

}  // namespace zelmarik
