// The reserve blocks and the new-handler that lets them go
// (memory_reserve.hpp). The blocks are mappings of their own, never
// touched: they cost address space, not memory, and unmapping one gives
// its address space back at once.
#include "memory_reserve.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>

namespace zelmarik::graph {

namespace {

std::array<std::atomic<void*>, kMemoryReserveBlocks> g_blocks{};
std::new_handler g_previous = nullptr;

// A failure's clean-up on its thread is taken to follow it within this.
constexpr auto kCleanUpTime = std::chrono::milliseconds(100);

bool let_one_go() noexcept {
    for (auto& slot : g_blocks) {
        if (void* block = slot.exchange(nullptr, std::memory_order_acq_rel)) {
            ::munmap(block, kMemoryReserveBlockBytes);
            return true;
        }
    }
    return false;
}

// When each thread last failed an allocation, kept without thread-local
// storage: the C library makes a module's thread-local storage on a
// thread's first use of it, and ends the process when there is no memory
// for it. Threads that share a slot may take one another's time: the
// handler's choice is a guess either way.
struct Failed {
    std::atomic<std::uintptr_t> thread{0};
    std::atomic<std::int64_t> at{0};
};
std::array<Failed, 256> g_failed{};

Failed& failed_of(std::uintptr_t thread) noexcept {
    return g_failed[(thread ^ (thread >> 12) ^ (thread >> 20)) % g_failed.size()];
}

std::int64_t ticks() noexcept {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Never sleeps, waits or locks (the header says why).
void on_out_of_memory() {
    const auto self = static_cast<std::uintptr_t>(::pthread_self());
    Failed& failed = failed_of(self);
    const std::int64_t now = ticks();
    const bool cleaning_up = std::uncaught_exceptions() > 0 ||
                             (failed.thread.load(std::memory_order_relaxed) == self &&
                              now - failed.at.load(std::memory_order_relaxed) < kCleanUpTime.count());
    // Retried by operator new with the space let go.
    if (cleaning_up && let_one_go()) return;
    failed.thread.store(self, std::memory_order_relaxed);
    failed.at.store(now, std::memory_order_relaxed);
    if (g_previous != nullptr) {
        g_previous();
        return;
    }
    throw std::bad_alloc();
}

}  // namespace

// Touched by take_thread_memory().
thread_local volatile bool t_taken = false;

void take_thread_memory() noexcept {
    // The C++ runtime's (its exception records) and this library's.
    t_taken = std::uncaught_exceptions() >= 0;
}

void keep_memory_reserve() noexcept {
    static std::once_flag installed;
    try {
        std::call_once(installed, [] { g_previous = std::set_new_handler(&on_out_of_memory); });
    } catch (...) {
        return;
    }
    for (auto& slot : g_blocks) {
        if (slot.load(std::memory_order_acquire) != nullptr) continue;
        void* block = ::mmap(nullptr, kMemoryReserveBlockBytes, PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (block == MAP_FAILED) return;  // not now: memory is short
        void* none = nullptr;
        if (!slot.compare_exchange_strong(none, block, std::memory_order_acq_rel))
            ::munmap(block, kMemoryReserveBlockBytes);
    }
}

}  // namespace zelmarik::graph
