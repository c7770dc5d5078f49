// The sandboxes' watchdog thread: see watchdog.hpp.
#include "watchdog.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

#include <zelmarik/core/engine_thread.hpp>

extern "C" void JS_ZkRequestInterrupt(JSContext* ctx);

namespace zelmarik::program::detail {
namespace {

using Clock = std::chrono::steady_clock;
// How often stop flags (cancel, the host going away) are looked at.
constexpr auto kTick = std::chrono::milliseconds(10);

struct Watchdog {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<WatchedSandbox*> watched;
    // This process has the thread; a forked child has none (the fork
    // handler clears it there) and starts its own.
    bool running = false;

    void ensure_thread() {
        if (running) return;
        running = true;
        // Never joined: it lives as long as the process (the watchdog itself
        // is never destroyed, so interpreter exit never waits for it).
        try {
            engine_thread([this] { loop(); }).detach();
        } catch (...) {
            running = false;  // no thread now: deadlines fall back to the engine's own checks
        }
    }

    void loop() {
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            const auto now = Clock::now();
            auto wake = now + kTick;
            bool any = false;
            for (WatchedSandbox* w : watched) {
                any = true;
                const bool flagged = (w->stop && w->stop->load(std::memory_order_acquire)) ||
                                     (w->halt && w->halt->load(std::memory_order_acquire));
                if (flagged || now >= w->deadline) {
                    JS_ZkRequestInterrupt(w->ctx);
                } else {
                    wake = std::min(wake, w->deadline);
                }
            }
            if (any) {
                cv.wait_until(lock, wake);
            } else {
                cv.wait(lock);
            }
        }
    }
};

Watchdog& instance() {
    static Watchdog* dog = [] {
        auto* d = new Watchdog;
        // A fork copies the lock in whatever state the watchdog's thread left
        // it: hold it across the fork, start over in the child.
        pthread_atfork([] { instance().mu.lock(); }, [] { instance().mu.unlock(); },
                       [] {
                           Watchdog& w = instance();
                           new (&w.mu) std::mutex();
                           new (&w.cv) std::condition_variable();
                           w.watched.clear();
                           w.running = false;
                       });
        return d;
    }();
    return *dog;
}

}  // namespace

void watch(WatchedSandbox* w) noexcept {
    Watchdog& dog = instance();
    {
        std::lock_guard<std::mutex> lock(dog.mu);
        dog.ensure_thread();
        try {
            dog.watched.push_back(w);
        } catch (...) {
            return;  // unwatched: the engine's own checks still stop it
        }
    }
    dog.cv.notify_one();
}

void unwatch(WatchedSandbox* w) noexcept {
    Watchdog& dog = instance();
    std::lock_guard<std::mutex> lock(dog.mu);
    auto& v = dog.watched;
    v.erase(std::remove(v.begin(), v.end(), w), v.end());
}

}  // namespace zelmarik::program::detail
