// The reserve blocks and the new-handler that lets them go
// (memory_reserve.hpp). The blocks are mappings of their own, never
// touched: they cost address space, not memory, and unmapping one gives
// its address space back at once.
#include "memory_reserve.hpp"

#include <pthread.h>
#include <sched.h>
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
// A clean-up that finds the blocks spent tries again for this long, giving
// the processor to the others meanwhile: they free memory as they end. A
// failing allocation tried again within kRetryGap of the last try is the
// same one.
constexpr std::int64_t kRetryFor = 500;
constexpr std::int64_t kRetryGap = 50;
// Any other allocation may have kBlocksPerAllocation blocks while more than
// kKeptForCleanUp are held: some allocations end the process when they fail,
// whether or not a failure is being cleaned up (the asynchronous runtime
// starts each operation a coroutine awaits inside a function that cannot
// throw), and they are rarely large; one that still
// fails after that is a large one, and fails. A thread's allocation tried
// again within kSameAllocationMicros of its last block is the same one.
constexpr std::size_t kKeptForCleanUp = 4;
constexpr std::int64_t kBlocksPerAllocation = 2;
constexpr std::int64_t kSameAllocationMicros = 1000;

// Lets one block go, while more than `keep` are held.
bool let_one_go(std::size_t keep = 0) noexcept {
    if (keep > 0) {
        std::size_t held = 0;
        for (auto& slot : g_blocks) held += slot.load(std::memory_order_relaxed) != nullptr;
        if (held <= keep) return false;
    }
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
    std::atomic<std::uintptr_t> retrying{0};  // the thread whose clean-up tries again
    std::atomic<std::int64_t> retry_since{0};
    std::atomic<std::int64_t> retried_at{0};
    std::atomic<std::uintptr_t> granted_to{0};  // the thread whose allocation had blocks
    std::atomic<std::int64_t> granted_at{0};    // microseconds
    std::atomic<std::int64_t> granted{0};       // blocks it had
};
std::array<Failed, 256> g_failed{};

Failed& failed_of(std::uintptr_t thread) noexcept {
    return g_failed[(thread ^ (thread >> 12) ^ (thread >> 20)) % g_failed.size()];
}

std::int64_t micros() noexcept {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether an allocation outside a clean-up may have a block.
bool may_have_one(Failed& failed, std::uintptr_t self) noexcept {
    const std::int64_t now = micros();
    std::int64_t granted = 0;
    if (failed.granted_to.load(std::memory_order_relaxed) == self &&
        now - failed.granted_at.load(std::memory_order_relaxed) < kSameAllocationMicros)
        granted = failed.granted.load(std::memory_order_relaxed);
    if (granted >= kBlocksPerAllocation || !let_one_go(kKeptForCleanUp)) return false;
    failed.granted_to.store(self, std::memory_order_relaxed);
    failed.granted_at.store(micros(), std::memory_order_relaxed);
    failed.granted.store(granted + 1, std::memory_order_relaxed);
    return true;
}

std::int64_t ticks() noexcept {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Never waits for another thread or locks (the header says why).
void on_out_of_memory() {
    const auto self = static_cast<std::uintptr_t>(::pthread_self());
    Failed& failed = failed_of(self);
    const std::int64_t now = ticks();
    const bool cleaning_up = std::uncaught_exceptions() > 0 ||
                             (failed.thread.load(std::memory_order_relaxed) == self &&
                              now - failed.at.load(std::memory_order_relaxed) < kCleanUpTime.count());
    // Retried by operator new with the space let go.
    if (cleaning_up ? let_one_go() : may_have_one(failed, self)) return;
    if (cleaning_up) {
        // The blocks are spent by other clean-ups: they free what they hold
        // as they end, so this one tries again for a while.
        std::int64_t since = failed.retry_since.load(std::memory_order_relaxed);
        if (failed.retrying.load(std::memory_order_relaxed) != self ||
            now - failed.retried_at.load(std::memory_order_relaxed) > kRetryGap) {
            since = now;
            failed.retrying.store(self, std::memory_order_relaxed);
            failed.retry_since.store(now, std::memory_order_relaxed);
        }
        if (now - since < kRetryFor) {
            failed.retried_at.store(now, std::memory_order_relaxed);
            ::sched_yield();
            return;
        }
    }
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
