// The Reaper's schedule: enrolment of open clients' servers, the grace,
// SIGTERM and SIGKILL steps for dropped ones, and the hurry at exit.
#include "reaper.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/core/engine_thread.hpp>

namespace zelmarik::mcp {

namespace {

// How long a dropped client's server gets to exit after its input is
// closed, and after SIGTERM, before it is killed.
constexpr auto kExitGrace = std::chrono::milliseconds(2000);
constexpr auto kTermGrace = std::chrono::milliseconds(2000);
// How long the process, at exit, waits for such servers before SIGKILL.
constexpr auto kExitHurry = std::chrono::milliseconds(200);

}  // namespace

Reaper::Reaper() : generation_(fork_generation()) {}

Reaper& Reaper::instance() {
    std::lock_guard lock(made_mu());
    Reaper*& r = current();
    if (r == nullptr || r->generation_ != fork_generation()) {
        // Never destroyed: its thread may still run while the process exits.
        r = new Reaper();
        engine_thread([r] { r->run(); }).detach();
        static const bool at_exit = std::atexit(&hurry_current) == 0;
        (void)at_exit;
    }
    return *r;
}

void Reaper::enroll(pid_t pid) {
    std::lock_guard lock(mu_);
    live_.push_back(pid);
}

std::optional<int> Reaper::reap_if_ended(pid_t pid) {
    std::lock_guard lock(mu_);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
    std::erase(live_, pid);
    return status;
}

void Reaper::adopt(pid_t pid) {
    {
        std::lock_guard lock(mu_);
        std::erase(live_, pid);
        children_.push_back({pid, 0, Clock::now() + kExitGrace});
    }
    cv_.notify_one();
}

ForkSafeMutex& Reaper::made_mu() {
    static ForkSafeMutex mu;
    return mu;
}
Reaper*& Reaper::current() {
    static Reaper* r = nullptr;
    return r;
}
void Reaper::hurry_current() {
    Reaper* r = nullptr;
    {
        std::lock_guard lock(made_mu());
        r = current();
    }
    if (r != nullptr && r->generation_ == fork_generation()) r->hurry();
}

void Reaper::run() {
    std::unique_lock lock(mu_);
    while (true) {
        cv_.wait(lock, [&] { return !children_.empty(); });
        const auto now = Clock::now();
        for (auto it = children_.begin(); it != children_.end();) {
            int status = 0;
            // Reaping and forgetting happen under one lock, so no signal
            // is ever sent to a pid that was reaped and reused.
            const pid_t r = ::waitpid(it->pid, &status, WNOHANG);
            if (r == it->pid || (r < 0 && errno == ECHILD)) {
                it = children_.erase(it);
                continue;
            }
            if (now >= it->next_step && it->signals_sent < 2) {
                ::kill(it->pid, it->signals_sent == 0 ? SIGTERM : SIGKILL);
                ++it->signals_sent;
                it->next_step = now + kTermGrace;
            }
            ++it;
        }
        if (!children_.empty()) cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
}

void Reaper::hurry() {
    std::lock_guard lock(mu_);
    for (const pid_t pid : live_) children_.push_back({pid, 0, Clock::now()});
    live_.clear();
    for (const auto& c : children_) ::kill(c.pid, c.signals_sent == 0 ? SIGTERM : SIGKILL);
    const auto until = Clock::now() + kExitHurry;
    while (true) {
        std::erase_if(children_, [](const Child& c) {
            int status = 0;
            const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
            return r == c.pid || (r < 0 && errno == ECHILD);
        });
        if (children_.empty() || Clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const auto& c : children_) {
        ::kill(c.pid, SIGKILL);
        int status = 0;
        while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    children_.clear();
}

}  // namespace zelmarik::mcp
