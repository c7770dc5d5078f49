#pragma once
// The memory a run sets aside for what cannot fail. Running out of memory
// ends in std::bad_alloc where it happens, and the run (or step) fails with
// a memory error; the engine installs no allocation-failure handler
// (std::set_new_handler is the process's, not a library's), so a failed
// allocation anywhere else in the process fails as it would without it.
//
// Some allocations cannot fail without ending the process: the asynchronous
// runtime (asio) starts the operation a coroutine awaits inside a function
// that cannot throw, and allocates the operation there. It allocates
// operations (and the functions it posts, and coroutine frames) through a
// cache of blocks its thread keeps; so before each node runs, the run fills
// its thread's cache with blocks of the largest size the cache keeps, and
// the operations its coroutines start next take those instead of the heap.
// Freeing values allocates nothing: a JSON value's destructor empties its
// nested values in place (core/json.hpp).
#include <zelmarik/core/export.hpp>

namespace zelmarik::graph {

// Fills the calling thread's operation caches (a thread of the runtime:
// elsewhere it does nothing). Cheap when they are full; when memory is
// short it leaves them as they are. Never throws.
ZK_API void keep_memory_reserve() noexcept;

// Takes, at an engine thread's start, the per-thread data that the C++
// runtime and the engine's library make on a thread's first use of it: the
// C library ends the process when there is no memory for it, so it is
// better had while memory is there than at the first failure.
ZK_API void take_thread_memory() noexcept;

}  // namespace zelmarik::graph
