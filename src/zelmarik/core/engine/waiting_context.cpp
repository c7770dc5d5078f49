// The contexts waiters run, kept for the process's life (see the header).
#include <zelmarik/core/engine/waiting_context.hpp>

#include <mutex>
#include <utility>
#include <vector>

#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>

namespace zelmarik {

namespace {

struct Kept {
    std::unique_ptr<asio::io_context> io;
    unsigned fork_generation = 0;
};

struct LeftContexts {
    ForkSafeMutex mu;
    std::vector<Kept> kept;
};

LeftContexts& left_contexts() {
    static auto* left = new LeftContexts;  // never destroyed: see the header
    return *left;
}

// Keeps a context whose waiter is done with it; one that still holds work is
// never run again (and never freed).
void keep(std::unique_ptr<asio::io_context> io, unsigned generation) noexcept {
    if (!io) return;
    if (!io->stopped() || generation != fork_generation()) {
        (void)io.release();
        return;
    }
    io->restart();
    try {
        LeftContexts& left = left_contexts();
        std::lock_guard lock(left.mu);
        left.kept.push_back(Kept{std::move(io), generation});
    } catch (...) {
        (void)io.release();  // no room to keep it: never freed either
    }
}

// The thread's spare: the context its last wait left, taken first. At the
// thread's exit it joins the kept ones.
struct Spare {
    Kept context;
    ~Spare() { keep(std::move(context.io), context.fork_generation); }
};

Spare& spare() {
    thread_local Spare s;
    return s;
}

}  // namespace

WaitingContext::WaitingContext() : fork_generation_(fork_generation()) {
    Kept& own = spare().context;
    if (own.io && own.fork_generation == fork_generation_) {
        io_ = std::move(own.io);
        return;
    }
    if (own.io) (void)own.io.release();  // a parent's: left alone
    {
        LeftContexts& left = left_contexts();
        std::lock_guard lock(left.mu);
        while (!left.kept.empty()) {
            Kept kept = std::move(left.kept.back());
            left.kept.pop_back();
            if (kept.fork_generation == fork_generation_) {
                io_ = std::move(kept.io);
                return;
            }
            (void)kept.io.release();  // a parent's: left alone
        }
    }
    io_ = std::make_unique<asio::io_context>(1);
}

WaitingContext::~WaitingContext() { give_back(); }

void WaitingContext::give_back() noexcept {
    if (!io_) return;
    Kept& own = spare().context;
    if (!own.io && io_->stopped() && fork_generation_ == fork_generation()) {
        io_->restart();
        own.io = std::move(io_);
        own.fork_generation = fork_generation_;
        return;
    }
    keep(std::move(io_), fork_generation_);
}

}  // namespace zelmarik
