// The call threads: an idle one takes a call at once, else a new one is
// started while fewer than kMaxCallThreads run; idle ones end after
// kIdleLife. Where no thread can be started and none runs, the call runs on
// the caller's thread.
#include <zelmarik/net/call_threads.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <zelmarik/core/engine/thread_hooks.hpp>

namespace zelmarik::net {

namespace {

constexpr auto kIdleLife = std::chrono::seconds(10);

class CallThreads {
public:
    explicit CallThreads(unsigned generation) : generation_(generation) {}

    unsigned generation() const noexcept { return generation_; }

    void run(std::function<void()> call) {
        bool start = false;
        {
            std::lock_guard lock(mu_);
            queue_.push_back(std::move(call));
            if (idle_ < queue_.size() && threads_ < kMaxCallThreads) {
                ++threads_;
                start = true;
            }
        }
        if (!start) {
            cv_.notify_one();
            return;
        }
        try {
            std::thread([this] { serve(); }).detach();
            return;
        } catch (...) {
        }
        // No thread to be had now: the call waits for a running one, or,
        // when none runs, the calls waiting run here (late, never lost).
        std::deque<std::function<void()>> orphans;
        {
            std::lock_guard lock(mu_);
            if (--threads_ == 0) orphans.swap(queue_);
        }
        for (auto& c : orphans) {
            try {
                c();
            } catch (...) {
            }
        }
    }

private:
    void serve() {
        std::unique_lock lock(mu_);
        while (true) {
            ++idle_;
            const bool woke = cv_.wait_for(lock, kIdleLife, [&] { return !queue_.empty(); });
            --idle_;
            if (!woke) {
                --threads_;
                return;
            }
            std::function<void()> call = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                call();
            } catch (...) {
            }
            call = nullptr;  // what it holds goes before the thread waits again
            lock.lock();
        }
    }

    const unsigned generation_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

}  // namespace

void run_call(std::function<void()> call) {
    // Never destroyed: calls still running at exit must not be joined. A
    // forked child has none of its parent's threads: it starts anew. No lock
    // guards the choice: one held by another thread at the fork would stay
    // held in the child for ever.
    static std::atomic<CallThreads*> current{nullptr};
    const unsigned generation = fork_generation();
    CallThreads* threads = current.load(std::memory_order_acquire);
    while (threads == nullptr || threads->generation() != generation) {
        auto* made = new CallThreads(generation);
        if (current.compare_exchange_strong(threads, made, std::memory_order_acq_rel)) {
            threads = made;
            break;
        }
        delete made;  // another caller's won; `threads` now holds it
    }
    threads->run(std::move(call));
}

}  // namespace zelmarik::net
