// The context a thread runs while it waits for the engine's work (a
// synchronous run, a blocking network call): taken on construction, handed
// back on destruction or by give_back().
//
// A context is never freed. A waker on another thread (the transfer loop, a
// pool thread) lets go of its hold on the context (asio's post, the release of
// its tracked work) after it resumed the waiter, and the waiter may by then
// have seen its work done and left: a freed context would be written to by
// that late release. So a context a waiter leaves is kept for a later one: as
// this thread's spare, or for any thread; the number kept is the most waiters
// that ever waited at once. One that still holds work when it is handed back
// is never run again. A context is never taken across a fork (a child must not
// share the parent's reactor): a child leaves its parent's alone.
#pragma once

#include <memory>

#include <asio/io_context.hpp>

#include <zelmarik/core/export.hpp>

namespace zelmarik {

class ZK_API WaitingContext {
public:
    WaitingContext();
    ~WaitingContext();
    WaitingContext(const WaitingContext&) = delete;
    WaitingContext& operator=(const WaitingContext&) = delete;

    asio::io_context& operator*() const { return *io_; }
    asio::io_context* operator->() const { return io_.get(); }

    // Hands the context back now (once its waiter is done with it).
    void give_back() noexcept;

private:
    std::unique_ptr<asio::io_context> io_;
    unsigned fork_generation_ = 0;
};

}  // namespace zelmarik
