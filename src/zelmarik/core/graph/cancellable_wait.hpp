#pragma once
// Waits that a cancel ends early.
#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/graph/cancel.hpp>

namespace zelmarik::graph {

// Sleeps for `duration` on the awaiting coroutine's executor, ending early
// once `token` is cancelled; an empty token makes it a plain sleep. Returns
// true when the whole duration passed, false when a cancel ended the wait (or
// the token was already cancelled, in which case it does not wait at all).
//
// The wake-up is a cancellation signal of a child token bound to the awaiting
// executor, so that executor must not run two handlers at once (a
// single-threaded context or a strand), as every run of the engine ensures.
ZK_API asio::awaitable<bool> cancellable_sleep(std::shared_ptr<CancelToken> token,
                                               std::chrono::steady_clock::duration duration);

}  // namespace zelmarik::graph
