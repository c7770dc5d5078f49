// WorkerPool: the engine's threads running one io_context; a pool made before
// fork() is left alone in the child.
#include <zelmarik/core/engine_thread.hpp>
#include <zelmarik/core/engine/worker_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <pthread.h>

#include <zelmarik/core/engine/thread_hooks.hpp>

#include "serve_context.hpp"

namespace zelmarik::graph {

namespace {

thread_local bool t_worker = false;

}  // namespace

bool WorkerPool::on_worker_thread() noexcept { return t_worker; }

WorkerPool::WorkerPool(std::size_t threads)
    : parts_(std::make_unique<Parts>(threads)), size_(threads), generation_(fork_generation()) {
    Parts& p = *parts_;
    p.guard.emplace(p.context.get_executor());
    p.threads.reserve(threads);
    // The constructor returns once every thread has started (its thread hook
    // has run): a fork right after never copies a thread half-way through
    // its start, holding some lock of the thread machinery.
    std::mutex started_mutex;
    std::condition_variable started_cv;
    std::size_t started = 0;
    try {
        for (std::size_t i = 0; i < threads; ++i) {
            p.threads.push_back(engine_thread([&p, &started_mutex, &started_cv, &started] {
                EngineThreadScope scope;
                t_worker = true;
                {
                    // Signalled under the lock: the constructor returns (and
                    // the condition variable dies with its frame) only after
                    // the last thread has let go of it.
                    std::lock_guard lock(started_mutex);
                    ++started;
                    started_cv.notify_all();
                }
                serve_context(p.context);
            }));
        }
        // Waited for with a host lock held, if any: a thread's start hook
        // never takes it.
        std::unique_lock lock(started_mutex);
        started_cv.wait(lock, [&] { return started == threads; });
    } catch (...) {
        p.guard.reset();
        p.context.stop();
        BlockingRegion region;
        for (auto& t : p.threads) t.join();
        throw;
    }
}

// Pools made before a fork() belong to the parent.
bool WorkerPool::stale() const noexcept { return generation_ != fork_generation(); }

WorkerPool::~WorkerPool() {
    if (stale()) {
        (void)parts_.release();  // the parent's: nothing here to join, nothing safe to free
        return;
    }
    Parts& p = *parts_;
    p.guard.reset();
    p.context.stop();
    BlockingRegion region;
    for (auto& t : p.threads) {
        if (t.joinable()) t.join();
    }
}

}  // namespace zelmarik::graph
