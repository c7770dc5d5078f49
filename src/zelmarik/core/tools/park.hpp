#pragma once
// Suspends the calling coroutine until someone calls the waker it hands out,
// or, for park_unless_cancelled, until a token is cancelled.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <zelmarik/core/graph/cancel.hpp>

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

// While it lives, calls on_cancel() once `stop` is cancelled (at once if it
// already is), posted to `executor`, never inline. Made and destroyed on that
// executor, which must not run two handlers at once (a strand or a context
// run by one thread): then on_cancel never runs after the watch is gone. An
// empty stop watches nothing.
class CancelWatch {
public:
    CancelWatch(const std::shared_ptr<graph::CancelToken>& stop, asio::any_io_executor executor,
                std::function<void()> on_cancel) {
        if (!stop) return;
        // A child of its own: the token's one signal slot may serve another wait.
        child_ = std::make_shared<graph::CancelToken>();
        child_->bind_executor(std::move(executor));
        child_->cancellation_slot().assign([fn = std::move(on_cancel)](asio::cancellation_type) { fn(); });
        stop->add_child(child_);
    }
    ~CancelWatch() {
        if (!child_) return;
        // An emission still queued finds no handler.
        child_->cancellation_slot().clear();
        child_->unbind_executor();
    }
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

private:
    std::shared_ptr<graph::CancelToken> child_;
};

// park() that `stop` ends too. enqueue(waker) registers the wait; once stop
// is cancelled, withdraw() runs on the awaiting executor and says whether it
// took the wait's entry back before anyone called the waker (which then is
// never called): the wait ends with false. When it could not (the waker has
// been called or is being called), the wait ends with true, as if no cancel
// had come. With an empty stop it is park(), ending with true. The awaiting
// executor must be as CancelWatch requires.
template <class Enqueue, class Withdraw>
asio::awaitable<bool> park_unless_cancelled(std::shared_ptr<graph::CancelToken> stop, Enqueue enqueue,
                                            Withdraw withdraw) {
    if (!stop) {
        co_await park(enqueue);
        co_return true;
    }
    auto executor = co_await asio::this_coro::executor;
    std::optional<CancelWatch> watch;
    const bool woken = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [&](auto handler) {
            auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            // Called once: by the waker, or by the watch once withdraw took
            // the entry back (the waker is then gone).
            auto resume = [shared = std::move(shared), work](bool woken) {
                asio::post(work, [shared, woken]() mutable { (*shared)(woken); });
            };
            enqueue(Waker([resume] { resume(true); }));
            watch.emplace(stop, executor, [resume, &withdraw] {
                if (withdraw()) resume(false);
            });
        },
        asio::use_awaitable);
    watch.reset();
    co_return woken;
}

}  // namespace zelmarik::detail
