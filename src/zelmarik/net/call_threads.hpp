#pragma once
// The threads on which blocking network calls made for awaiting callers run
// (an MCP HTTP request, a provider's model call), so the awaiting executor
// stays free. A call starts at once on an idle thread or a new one: a slow
// server never holds up calls to another, and a call's time is its own. Up
// to kMaxCallThreads run at once; calls beyond that wait for one to end (and
// where no thread can be started while none runs, a call runs on the
// caller's thread: late, never lost). Idle threads end after a while. A
// forked child gets threads of its own.
#include <cstddef>
#include <functional>

#include <zelmarik/core/export.hpp>

namespace zelmarik::net {

inline constexpr std::size_t kMaxCallThreads = 1024;

// Runs `call` on a call thread. `call` must not throw (what it throws is
// dropped); it carries its own deadline, set before it was handed over.
ZK_API void run_call(std::function<void()> call);

}  // namespace zelmarik::net
