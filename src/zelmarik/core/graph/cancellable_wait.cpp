// cancellable_sleep: a timer wait that a token's cancel ends at once.
#include <zelmarik/core/graph/cancellable_wait.hpp>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zelmarik::graph {

asio::awaitable<bool> cancellable_sleep(std::shared_ptr<CancelToken> token,
                                        std::chrono::steady_clock::duration duration) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, duration);
    if (!token) {
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_return true;
    }
    if (token->is_cancelled()) co_return false;
    // A child of its own: the token's one signal slot may serve another wait.
    // Bound to this executor before it is linked, so that a cancel at any
    // moment from here on posts its emission here; that runs after this step
    // has connected the timer's handler below.
    auto waker = std::make_shared<CancelToken>();
    waker->bind_executor(executor);
    token->add_child(waker);
    co_await timer.async_wait(asio::bind_cancellation_slot(
        waker->cancellation_slot(), asio::experimental::as_tuple(asio::use_awaitable)));
    // The timer may have expired while a cancel was on its way (a deadline
    // that ends the sleep and cancels the run at the same moment): the
    // emission, queued on this executor, must find no handler that refers to
    // the timer, which goes with this frame.
    waker->cancellation_slot().clear();
    waker->unbind_executor();
    co_return !token->is_cancelled();
}

}  // namespace zelmarik::graph
