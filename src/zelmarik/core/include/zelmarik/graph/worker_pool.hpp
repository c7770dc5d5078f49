#pragma once
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <zelmarik/export.hpp>

namespace zelmarik::graph {

// A fixed set of engine-owned threads running one io_context. Each thread
// runs the process-wide thread hooks at start and exit. Destruction abandons
// queued work, joins the threads (inside a BlockingRegion) and then destroys
// what is left on the context.
class ZK_API WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    asio::io_context::executor_type executor() noexcept { return context_.get_executor(); }
    std::size_t size() const noexcept { return threads_.size(); }

    // True on a thread of any engine's pool.
    static bool on_worker_thread() noexcept;

private:
    asio::io_context context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace zelmarik::graph
