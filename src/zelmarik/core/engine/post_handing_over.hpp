#pragma once
// How another thread resumes a waiting coroutine: the waker holds a tracked
// executor of the waiter's context (the context must not run out of work
// while it waits) and hands that work over to the handler it posts. Once
// posted, the waking thread holds nothing of the context: the context's
// last work is let go on the context's own thread, after the handler ran. A
// waker that let go of its tracked copy after posting could be the one to
// end the context's work, inside a context whose owner may already have
// freed it (a synchronous run's context goes with its thread).
#include <utility>

#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace zelmarik::graph {

// Posts fn to work's context, moving `work` (a tracked executor) into the
// posted handler; `work` is empty afterwards. Call it once per tracked copy.
template <class Executor, class Fn>
void post_handing_over(Executor& work, Fn&& fn) {
    auto target = asio::prefer(work, asio::execution::outstanding_work.untracked);
    asio::post(target, [held = std::move(work), fn = std::forward<Fn>(fn)]() mutable {
        const auto keep = std::move(held);  // let go after fn, on this thread
        std::move(fn)();
    });
}

}  // namespace zelmarik::graph
