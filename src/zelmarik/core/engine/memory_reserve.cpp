// The reserve blocks and the new-handler that lets them go
// (memory_reserve.hpp). The blocks are mappings of their own, never
// touched: they cost address space, not memory, and unmapping one gives
// its address space back at once.
#include "memory_reserve.hpp"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

namespace zelmarik::graph {

namespace {

std::array<std::atomic<void*>, kMemoryReserveBlocks> g_blocks{};
std::new_handler g_previous = nullptr;

// How long an allocation made while a failure unwinds waits for memory
// (other failing runs free theirs) once the blocks are spent.
constexpr auto kUnwindWait = std::chrono::seconds(2);
constexpr auto kUnwindRetry = std::chrono::milliseconds(1);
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

void on_out_of_memory() {
    // An allocation that fails while a failure is cleaned up (the
    // destructors of its unwinding, and those run by the library code that
    // catches and rethrows it) is most often a destructor's, which cannot
    // fail without ending the process: it is retried, with a block let go,
    // or after a moment. Any other fails (std::bad_alloc), and lets a block
    // go, so that its own clean-up finds memory.
    thread_local std::chrono::steady_clock::time_point thrown, first, last;
    const auto now = std::chrono::steady_clock::now();
    const bool cleaning_up = std::uncaught_exceptions() > 0 || now - thrown < kCleanUpTime;
    if (cleaning_up) {
        if (let_one_go()) return;
        if (now - last > 10 * kUnwindRetry) first = now;
        last = now;
        if (now - first < kUnwindWait) {
            std::this_thread::sleep_for(kUnwindRetry);
            return;
        }
    } else {
        let_one_go();
    }
    thrown = std::chrono::steady_clock::now();
    if (g_previous != nullptr) {
        g_previous();
        return;
    }
    throw std::bad_alloc();
}

}  // namespace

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
