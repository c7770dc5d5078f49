#pragma once
// The shared state behind a run's handles (internal): the result once there
// is one, the stop flag and the deadline the scheduler's watchdog keeps.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/core/graph/cancel.hpp>
#include <zelmarik/program/handle.hpp>
#include <zelmarik/program/results.hpp>

namespace zelmarik::program {

using Clock = std::chrono::steady_clock;

struct ProgramHandle::State {
    std::string run_id;
    std::string version_id;
    std::uint64_t attempt = 0;
    // Held only to set or read what it guards (a fork takes it).
    mutable ForkSafeMutex m;
    mutable std::condition_variable cv;
    // The process whose threads run it: in a child made by fork() a run
    // still going at the fork never ends (see ProgramHandle::wait).
    const unsigned generation = fork_generation();
    std::optional<ProgramResult> result;
    std::atomic<bool> stop{false};
    std::shared_ptr<graph::CancelToken> token = std::make_shared<graph::CancelToken>();
    Clock::time_point deadline = Clock::time_point::max();
    // Builds a terminal result from the run's usage so far (set by the job).
    std::function<ProgramResult(ProgramTerminalStatus, ProgramFailure)> terminal;
    // A core graph whose node types declare effects is running.
    std::atomic<int> effectful{0};
    std::string effectful_graph;  // under m

    bool finish(ProgramResult r) {
        {
            std::lock_guard lock(m);
            if (result) return false;
            result = std::move(r);
        }
        cv.notify_all();
        return true;
    }
    bool finished() const {
        std::lock_guard lock(m);
        return result.has_value();
    }
    // Stops the run's thread at its next check.
    void halt() {
        stop.store(true, std::memory_order_release);
        token->cancel();
    }
};

}  // namespace zelmarik::program
