#pragma once
// Run deadlines kept by one process-wide thread, so that a deadline cancels
// the run's token on time even while the run's own thread is busy in a node
// (a node polling its cancel token then sees it).
#include <chrono>
#include <memory>

#include <zelmarik/core/graph/cancel.hpp>

namespace zelmarik::graph::detail {

class DeadlineWatch {
public:
    // Cancels token at deadline unless this watch is destroyed first. Holds
    // the token weakly: a token that is gone by then is left alone.
    DeadlineWatch(std::chrono::steady_clock::time_point deadline, const std::shared_ptr<CancelToken>& token);
    ~DeadlineWatch();
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;

private:
    class Watcher;
    struct Timer;
    Watcher* watcher_;  // the loop this watch was made on
    std::shared_ptr<Timer> timer_;
};

}  // namespace zelmarik::graph::detail
