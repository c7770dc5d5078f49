#pragma once
// The memory held back for a failure's unwinding. Running out of memory
// ends in std::bad_alloc where it happens; the destructors that run while
// that failure unwinds may allocate themselves (a JSON value's destructor
// does, for its nested values), and one that throws there ends the
// process. So the engine holds address space back, in blocks: an
// allocation that fails lets one block go and fails as usual
// (std::bad_alloc); one that fails while a failure is cleaned up (while it
// unwinds, or on its thread within 100 ms after it) lets a block go and is
// retried (once the blocks are spent, for up to 2 s while other failing
// runs free theirs). The run (or step) then fails with a memory error and
// the process goes on. The blocks are taken back, when they can be had,
// before each node runs.
#include <cstddef>

#include <zelmarik/core/export.hpp>

namespace zelmarik::graph {

inline constexpr std::size_t kMemoryReserveBlocks = 16;
inline constexpr std::size_t kMemoryReserveBlockBytes = 2u << 20;

// Installs the allocation-failure handler (once; an earlier handler is
// called where this one lets the failure stand) and takes back the blocks
// that are not held.
// Cheap when it is held. Never throws.
ZK_API void keep_memory_reserve() noexcept;

}  // namespace zelmarik::graph
