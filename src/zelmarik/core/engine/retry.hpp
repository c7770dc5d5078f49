#pragma once
// Back-off between the attempts of a failing node (docs/engine.md §8).
#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>

#include <zelmarik/core/graph/context.hpp>
#include <zelmarik/core/engine/topology.hpp>

namespace zelmarik::graph::detail {

// Attempts a policy allows: 1 + max_retries (negative counts as 0), at most
// the largest 32-bit count.
std::int32_t max_attempts(const RetryPolicy& policy) noexcept;

// The delay before retry number `retry` (1 for the first):
// min(initial_delay_ms * backoff_multiplier^(retry-1), max_delay_ms), scaled
// by a uniform factor in [1 - jitter_pct, 1 + jitter_pct] (jitter_pct taken
// within [0, 1]). Negative delays count as 0; a growth that is not a number
// gives max_delay_ms.
std::chrono::milliseconds retry_delay(const RetryPolicy& policy, std::int32_t retry);

// Throws std::invalid_argument naming operation when backoff_multiplier or
// jitter_pct is not a finite number (such a policy has no meaningful delay).
void require_finite(const RetryPolicy& policy, const char* operation);

// Waits delay on the calling coroutine's executor without blocking its
// thread. Returns early, within a few milliseconds, once the run is
// cancelled, and at its deadline; the caller's next cancellation check then
// throws.
asio::awaitable<void> retry_wait(std::chrono::milliseconds delay, const RunContext& ctx);

}  // namespace zelmarik::graph::detail
