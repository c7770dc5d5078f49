// The operation memory a run sets aside on its thread (memory_reserve.hpp):
// the runtime's own per-thread cache, filled with blocks of the largest
// size it keeps.
#include "memory_reserve.hpp"

#include <climits>
#include <cstddef>
#include <exception>
#include <new>

#include <asio/detail/thread_context.hpp>
#include <asio/detail/thread_info_base.hpp>

namespace zelmarik::graph {

namespace {

using asio::detail::thread_info_base;

// The largest block the cache keeps (a larger one is freed, never kept):
// UCHAR_MAX chunks of 4 bytes (8 with io_uring, which this build does not
// use; the blocks are then kept all the same).
constexpr std::size_t kBlockBytes = 4 * UCHAR_MAX;

// Takes every block of `Purpose` out of the cache (a cached one when it is
// large enough, a new one otherwise) and puts them back: the cache then
// holds only blocks of kBlockBytes. Stops where memory is short: what it
// took goes back all the same.
template <class Purpose>
void fill(thread_info_base* thread) noexcept {
    constexpr int kSlots = Purpose::end_mem_index - Purpose::begin_mem_index;
    void* taken[kSlots] = {};
    int n = 0;
    try {
        for (; n < kSlots; ++n) taken[n] = thread_info_base::allocate(Purpose(), thread, kBlockBytes);
    } catch (const std::bad_alloc&) {
    }
    while (n > 0) thread_info_base::deallocate(Purpose(), thread, taken[--n], kBlockBytes);
}

}  // namespace

void keep_memory_reserve() noexcept {
    thread_info_base* thread = asio::detail::thread_context::top_of_thread_call_stack();
    if (thread == nullptr) return;
    fill<thread_info_base::default_tag>(thread);
    fill<thread_info_base::executor_function_tag>(thread);
    fill<thread_info_base::awaitable_frame_tag>(thread);
}

// Touched by take_thread_memory().
thread_local volatile bool t_taken = false;

void take_thread_memory() noexcept {
    // The C++ runtime's (its exception records) and this library's.
    t_taken = std::uncaught_exceptions() >= 0;
}

}  // namespace zelmarik::graph
