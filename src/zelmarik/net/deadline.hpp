#pragma once
// Deadline: the one time limit of a network call. It holds the time point,
// the limit in seconds as the caller set it, the host it names and what
// cancels the call; check() is the call's cancellation point.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <zelmarik/core/errors.hpp>
#include <zelmarik/net/errors.hpp>

namespace zelmarik::net {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // `seconds` from now; `cancelled` (may be empty) is polled by check().
    Deadline(int seconds, std::string host, std::function<bool()> cancelled = {},
             std::string cancel_text = "request cancelled")
        : at_(Clock::now() + std::chrono::seconds(seconds)),
          seconds_(seconds),
          host_(std::move(host)),
          cancelled_(std::move(cancelled)),
          cancel_text_(std::move(cancel_text)) {}

    Clock::time_point at() const noexcept { return at_; }
    int seconds() const noexcept { return seconds_; }
    const std::string& host() const noexcept { return host_; }
    bool passed() const noexcept { return Clock::now() >= at_; }
    bool cancelled() const { return cancelled_ && cancelled_(); }

    // Throws graph::CancelledException(cancel_text) once the call is
    // cancelled, else TimeoutError("<action> <host> timed out after <seconds>
    // s") once the time point has passed.
    void check(std::string_view action = "request to") const {
        if (cancelled()) throw graph::CancelledException(cancel_text_);
        if (passed()) {
            throw TimeoutError(std::string(action) + " " + host_ + " timed out after " + std::to_string(seconds_) +
                               " s");
        }
    }

private:
    Clock::time_point at_;
    int seconds_;
    std::string host_;
    std::function<bool()> cancelled_;
    std::string cancel_text_;
};

}  // namespace zelmarik::net
