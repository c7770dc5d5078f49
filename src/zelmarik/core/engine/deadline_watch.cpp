// DeadlineWatch: cancels a run's token at its deadline from one process-wide
// timer thread.
#include "deadline_watch.hpp"
#include "serve_context.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/engine_thread.hpp>

namespace zelmarik::graph::detail {

// One thread with an event loop of timers. It never calls into a host
// runtime and never ends: it is left running at process exit (nothing to
// join or destroy after the host has shut down), so it is made once and
// never freed. A child process made by fork() has no such thread (and may
// have copied the loop's locks held): it leaves the parent's loop alone and
// makes its own at its first deadline.
class DeadlineWatch::Watcher {
public:
    static Watcher& instance() {
        static std::once_flag registered;
        std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, [] { current.store(nullptr); }); });
        Watcher* w = current.load(std::memory_order_acquire);
        if (w != nullptr) return *w;
        static ForkSafeMutex making;  // a child never finds it held
        std::lock_guard lock(making);
        w = current.load(std::memory_order_acquire);
        if (w == nullptr) {
            w = new Watcher();
            current.store(w, std::memory_order_release);
        }
        return *w;
    }

    asio::io_context& context() noexcept { return context_; }

private:
    Watcher() : guard_(context_.get_executor()) {
        engine_thread([this] { serve_context(context_); }).detach();
    }

    static inline std::atomic<Watcher*> current{nullptr};
    asio::io_context context_{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
};

struct DeadlineWatch::Timer {
    explicit Timer(asio::io_context& context) : timer(context) {}
    asio::steady_timer timer;
};

DeadlineWatch::DeadlineWatch(std::chrono::steady_clock::time_point deadline,
                             const std::shared_ptr<CancelToken>& token)
    : watcher_(&Watcher::instance()) {
    asio::io_context& context = watcher_->context();
    timer_ = std::make_shared<Timer>(context);
    // Every operation on the timer runs on the watcher's thread.
    asio::post(context, [timer = timer_, deadline, weak = std::weak_ptr<CancelToken>(token)] {
        timer->timer.expires_at(deadline);
        timer->timer.async_wait([weak](const std::error_code& ec) {
            if (ec) return;
            if (auto t = weak.lock()) t->cancel();
        });
    });
}

DeadlineWatch::~DeadlineWatch() {
    asio::post(watcher_->context(), [timer = std::move(timer_)] { timer->timer.cancel(); });
}

}  // namespace zelmarik::graph::detail
