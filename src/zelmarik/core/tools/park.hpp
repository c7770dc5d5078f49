#pragma once
// Suspends the calling coroutine until someone calls the waker it hands out.
#include <functional>
#include <memory>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace zelmarik::detail {

// A waker resumes the parked coroutine on its own executor (never inline).
// Call it exactly once, from any thread. Until then the coroutine's executor
// counts it as outstanding work, so a run that waits on it does not end.
using Waker = std::function<void()>;

// Calls enqueue(waker) on the calling thread and suspends until the waker has
// been called; enqueue may call it right away.
template <class Enqueue>
asio::awaitable<void> park(Enqueue&& enqueue) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&enqueue](auto handler) {
            auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            enqueue(Waker([shared = std::move(shared), work]() mutable {
                asio::post(work, [h = std::move(shared)]() mutable { (*h)(); });
            }));
        },
        asio::use_awaitable);
}

}  // namespace zelmarik::detail
