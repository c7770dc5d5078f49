#pragma once
// WorkerPool: the engine-owned threads that run the tasks of a step.
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <zelmarik/core/export.hpp>

namespace zelmarik::graph {

// A fixed set of engine-owned threads running one io_context. Each thread
// runs the process-wide thread hooks at start and exit. Destruction abandons
// queued work, joins the threads (inside a BlockingRegion) and then destroys
// what is left on the context.
//
// A child process made by fork() has none of the pool's threads, and may have
// copied the context's locks held: there the pool is stale. A stale pool is
// never used again (the engine makes a fresh one at its next run) and its
// destruction leaves its threads and context alone (they are never joined or
// freed).
class ZK_API WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    asio::io_context::executor_type executor() noexcept { return parts_->context.get_executor(); }
    std::size_t size() const noexcept { return size_; }

    // True in a forked child of the process that made the pool.
    bool stale() const noexcept;

    // True on a thread of any engine's pool.
    static bool on_worker_thread() noexcept;

private:
    struct Parts {
        explicit Parts(std::size_t threads) : context(static_cast<int>(threads)) {}
        asio::io_context context;
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
        std::vector<std::thread> threads;
    };
    std::unique_ptr<Parts> parts_;
    std::size_t size_;
    unsigned generation_;
};

}  // namespace zelmarik::graph
