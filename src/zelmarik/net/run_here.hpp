#pragma once
// run_here: a blocking caller's way into the network's awaitable calls. The
// call runs on a context the caller's thread runs (what it reads is handled
// there, as a blocking call's would be): a waiting context, as a synchronous
// run's is, never freed, since the transfer loop lets go of its hold on the
// context after it woke the call, and the call may have returned by then.
// The thread waits for the transfer loop's wake-ups and, at least every
// kInterruptPoll, asks the call's cancel and the host's interrupt (Ctrl-C),
// the engine's one way of waiting with signal checks. On either, the call is
// cancelled through its cancellation slot, and it ends as a cancelled call
// does.
#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/core/engine/waiting_context.hpp>
#include <zelmarik/net/deadline.hpp>

namespace zelmarik::net {

template <class T>
T run_here(asio::awaitable<T> call, const Deadline& deadline) {
    WaitingContext context;
    asio::io_context& here = *context;
    asio::cancellation_signal cancel;
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(here, std::move(call),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, T value) {
                       done = true;
                       error = e;
                       if (!e) result.emplace(std::move(value));
                   }));
    bool cancelled = false;
    while (!done) {
        here.run_for(kInterruptPoll);
        if (done) break;
        if (here.stopped()) here.restart();
        if (!cancelled && (deadline.cancelled() || host_interrupted())) {
            cancelled = true;
            cancel.emit(asio::cancellation_type::terminal);
        }
    }
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

}  // namespace zelmarik::net
