#include <zelmarik/graph/worker_pool.hpp>

#include <zelmarik/thread_hooks.hpp>

namespace zelmarik::graph {

namespace {
thread_local bool t_worker = false;
}

bool WorkerPool::on_worker_thread() noexcept { return t_worker; }

WorkerPool::WorkerPool(std::size_t threads) : context_(static_cast<int>(threads)) {
    guard_.emplace(context_.get_executor());
    threads_.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this] {
                EngineThreadScope scope;
                t_worker = true;
                context_.run();
            });
        }
    } catch (...) {
        guard_.reset();
        context_.stop();
        BlockingRegion region;
        for (auto& t : threads_) t.join();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    guard_.reset();
    context_.stop();
    BlockingRegion region;
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

}  // namespace zelmarik::graph
