#include "deadline_watch.hpp"

#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace zelmarik::graph::detail {

namespace {

// One thread with an event loop of timers. It never calls into a host
// runtime and never ends: it is left running at process exit (nothing to
// join or destroy after the host has shut down), so it is made once and
// never freed.
class Watcher {
public:
    static Watcher& instance() {
        static Watcher* const watcher = new Watcher();
        return *watcher;
    }

    asio::io_context& context() noexcept { return context_; }

private:
    Watcher() : guard_(context_.get_executor()) {
        std::thread([this] { context_.run(); }).detach();
    }

    asio::io_context context_{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
};

}  // namespace

struct DeadlineWatch::Timer {
    explicit Timer(asio::io_context& context) : timer(context) {}
    asio::steady_timer timer;
};

DeadlineWatch::DeadlineWatch(std::chrono::steady_clock::time_point deadline,
                             const std::shared_ptr<CancelToken>& token) {
    asio::io_context& context = Watcher::instance().context();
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
    asio::post(Watcher::instance().context(), [timer = std::move(timer_)] { timer->timer.cancel(); });
}

}  // namespace zelmarik::graph::detail
