#pragma once
// The memory held back for a failure's clean-up. Running out of memory ends
// in std::bad_alloc where it happens, and the run (or step) fails with a
// memory error. The clean-up of that failure may allocate itself (the error
// it makes, its note, the outcome handed back), and some allocations cannot
// fail without ending the process: the asynchronous runtime (asio) starts
// each operation a coroutine awaits inside a function that cannot throw. So
// the engine holds address space back, in blocks, for them.
// Freeing values allocates nothing: a JSON value's destructor empties its
// nested values in place (core/json.hpp).
//
// The contract of the allocation-failure handler (std::set_new_handler):
// - One that fails while a failure is cleaned up (the thread is unwinding,
//   or a failure was thrown on this thread within the last 100 ms: the
//   asynchronous runtime carries a failure as a value and hands it back
//   after the unwinding) lets one block go and is retried; once the blocks
//   are spent it is retried for up to half a second, yielding the processor
//   (the other clean-ups free what they hold as they end), then fails
//   (std::bad_alloc), and where that cannot throw the process ends.
// - Any other may have two blocks while more than 4 are held (the
//   allocations that cannot fail are rarely large); one that still fails is
//   a large one: it fails (std::bad_alloc), and leaves the rest for its
//   clean-up. Which allocation is the same one is told by time: tried again
//   on its thread within a millisecond of its last block.
// - It never waits for another thread or takes a lock (it may run on a
//   thread that holds the Python interpreter lock), and uses no
//   thread-local storage (which the C library makes on first use, ending
//   the process when it cannot).
// - The blocks are taken back, when the address space can be had, before
//   each node runs.
// What is not guaranteed: memory let go is free for any thread, so many
// runs failing at once may spend the blocks before their clean-ups are
// done; allocations made by code outside the engine's reach (the C
// library's per-thread data, a thread's start) fail as they do.
#include <cstddef>

#include <zelmarik/core/export.hpp>

namespace zelmarik::graph {

inline constexpr std::size_t kMemoryReserveBlocks = 32;
inline constexpr std::size_t kMemoryReserveBlockBytes = 2u << 20;

// Installs the allocation-failure handler (once; an earlier handler is
// called where this one lets the failure stand) and takes back the blocks
// that are not held.
// Cheap when it is held. Never throws.
ZK_API void keep_memory_reserve() noexcept;

// Takes, at an engine thread's start, the per-thread data that the C++
// runtime and the engine's library make on a thread's first use of it: the
// C library ends the process when there is no memory for it, so it is
// better had while memory is there than at the first failure.
ZK_API void take_thread_memory() noexcept;

}  // namespace zelmarik::graph
