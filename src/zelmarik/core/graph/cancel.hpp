#pragma once
// CancelToken: cooperative cancellation of runs, calls and waits.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>

#include <zelmarik/core/export.hpp>

namespace zelmarik::graph {

// Cooperative cancellation handle of a run, always owned through a shared
// pointer (Python wrappers, run configurations, run contexts, tool adapters
// share one token).
//
// cancel() sets the flag once, posts the emission of the cancellation signal
// onto the bound executor (never inline, so a signal handler never runs under
// a lock the caller of cancel() holds, the interpreter lock included), and
// then cancels every live child token. is_cancelled() is one acquire load.
//
// Engine side:
//  - bind_executor() attaches the executor on which the run's asynchronous
//    operations run; unbind it (bind an empty executor) before that executor's
//    context is destroyed. Handlers are connected to cancellation_slot() and
//    the signal is emitted only from work posted to the bound executor, so
//    connect handlers from that executor too (bind a strand when the context
//    runs on several threads).
//  - add_child()/make_child() link tokens; a cancel spreads to live children.
class ZK_API CancelToken : public std::enable_shared_from_this<CancelToken> {
public:
    CancelToken() noexcept;
    ~CancelToken();
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    // Lock-free polling read of the cancel flag.
    bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

    // Requests cancellation. Thread-safe and idempotent: only the first call
    // does anything beyond one atomic exchange. Never calls into Python.
    void cancel() noexcept;

    // Attaches (or, with an empty executor, detaches) the executor on which
    // the signal is emitted. Throws std::logic_error for a token that is not
    // owned by a shared pointer, since a posted emission must keep it alive.
    void bind_executor(asio::any_io_executor executor);
    void unbind_executor() noexcept;
    asio::any_io_executor executor() const;

    // The slot that asynchronous operations of the run connect their
    // cancellation handlers to. Use it from the bound executor only.
    asio::cancellation_slot cancellation_slot() noexcept { return signal_.slot(); }

    // Links child so that cancelling this token cancels it. A child linked to
    // an already cancelled token is cancelled at once. Expired entries are
    // pruned here (cancel() itself never changes the list).
    void add_child(const std::shared_ptr<CancelToken>& child);
    // A new token linked as a child of this one.
    std::shared_ptr<CancelToken> make_child();
    // Number of entries in the child list, expired ones included.
    std::size_t child_count() const;

private:
    void emit_signal() noexcept;

    std::atomic<bool> cancelled_{false};
    mutable std::mutex executor_mutex_;
    asio::any_io_executor executor_;
    asio::cancellation_signal signal_;
    mutable std::mutex children_mutex_;
    std::vector<std::weak_ptr<CancelToken>> children_;
};

}  // namespace zelmarik::graph
