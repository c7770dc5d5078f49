#pragma once
// Deadline: the one time limit of a network call, built once where the call
// starts and handed down by reference to every layer under it. It holds the
// time point, the limit as the caller set it (for texts), the host it names,
// what cancels the call and what a cancelled call says; check() is the
// call's cancellation point (the host's interrupt too), left() what a
// wait may still take.
#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/core/graph/cancel.hpp>
#include <zelmarik/core/errors.hpp>
#include <zelmarik/net/errors.hpp>

namespace zelmarik::net {

// The text of every network timeout: "<action> <host> timed out after
// <limit>", the limit in "N s", or "N ms" when it is not whole seconds.
inline std::string timeout_text(std::string_view action, std::string_view host, std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    const std::string after = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return std::string(action) + " " + std::string(host) + " timed out after " + after;
}

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // `seconds` from now; `cancelled` (may be empty) is polled by check().
    Deadline(int seconds, std::string host, std::function<bool()> cancelled = {},
             std::string cancel_text = "request cancelled")
        : Deadline(Clock::now() + std::chrono::seconds(seconds), std::chrono::seconds(seconds), std::move(host),
                   std::move(cancelled), std::move(cancel_text)) {}

    // Ends at `at` (Clock::time_point::max(): never); `limit` is the limit
    // the caller set, named by the timeout text.
    Deadline(Clock::time_point at, std::chrono::milliseconds limit, std::string host,
             std::function<bool()> cancelled = {}, std::string cancel_text = "request cancelled")
        : at_(at),
          limit_(limit),
          host_(std::move(host)),
          cancelled_(std::move(cancelled)),
          cancel_text_(std::move(cancel_text)) {}

    // The earlier of `latest` and `limit` from now.
    static Clock::time_point within(std::chrono::milliseconds limit,
                                    Clock::time_point latest = Clock::time_point::max()) {
        return std::min(latest, Clock::now() + limit);
    }

    Clock::time_point at() const noexcept { return at_; }
    bool bounded() const noexcept { return at_ != Clock::time_point::max(); }
    std::chrono::milliseconds limit() const noexcept { return limit_; }
    const std::string& host() const noexcept { return host_; }
    bool passed() const noexcept { return bounded() && Clock::now() >= at_; }
    bool cancelled() const { return cancelled_ && cancelled_(); }
    bool cancellable() const noexcept { return static_cast<bool>(cancelled_); }

    // Time left, never below zero; milliseconds::max() when unbounded.
    std::chrono::milliseconds left() const noexcept {
        if (!bounded()) return std::chrono::milliseconds::max();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - Clock::now());
        return std::max(left, std::chrono::milliseconds(0));
    }

    // Milliseconds for a lower layer's own limit (libcurl's) or a wait: the
    // time left rounded up, so that it never ends before the time point, at
    // least 1; 0 (no limit of its own) when unbounded.
    long limit_millis() const noexcept {
        if (!bounded()) return 0;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now()).count();
        return static_cast<long>(std::clamp<long long>(left, 1, LONG_MAX));
    }

    // The run's token behind `cancelled`, when the caller has one: the
    // transfer loop is woken by its cancel instead of asking.
    Deadline& with_token(std::shared_ptr<graph::CancelToken> token) {
        token_ = std::move(token);
        return *this;
    }
    const std::shared_ptr<graph::CancelToken>& token() const noexcept { return token_; }

    // This call's timeout text (see net::timeout_text).
    std::string timeout_text(std::string_view action = "request to") const {
        return net::timeout_text(action, host_, limit_);
    }

    [[noreturn]] void fail(std::string_view action = "request to") const { throw TimeoutError(timeout_text(action)); }

    // A cancelled call ends with graph::CancelledException(cancel text).
    [[noreturn]] void fail_cancelled() const { throw graph::CancelledException(cancel_text_); }

    // Throws graph::CancelledException(cancel_text) once the call is
    // cancelled or the host interrupts it (Ctrl-C), else
    // TimeoutError(timeout_text(action)) once the time point has passed.
    void check(std::string_view action = "request to") const {
        if (cancelled() || host_interrupted()) fail_cancelled();
        if (passed()) fail(action);
    }

private:
    Clock::time_point at_;
    std::chrono::milliseconds limit_;
    std::string host_;
    std::function<bool()> cancelled_;
    std::string cancel_text_;
    std::shared_ptr<graph::CancelToken> token_;
};

}  // namespace zelmarik::net
