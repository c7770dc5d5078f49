// Retry policies: attempt counts, back-off delays with jitter, and the waits
// between attempts that end at once on a cancel.
#include "retry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <zelmarik/core/graph/cancellable_wait.hpp>

namespace zelmarik::graph::detail {

namespace {

// How often a waiting retry looks at the run's cancel tokens.
constexpr std::chrono::milliseconds kRetryCancelPoll{5};

}  // namespace

std::int32_t max_attempts(const RetryPolicy& policy) noexcept {
    if (policy.max_retries <= 0) return 1;
    if (policy.max_retries == std::numeric_limits<std::int32_t>::max()) return policy.max_retries;
    return policy.max_retries + 1;
}

void require_finite(const RetryPolicy& policy, const char* operation) {
    const auto check = [operation](float value, const char* field) {
        if (std::isfinite(value)) return;
        const std::string text = std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
        throw std::invalid_argument(std::string("zelmarik: ") + operation + ": RetryPolicy." + field +
                                    " must be a finite number, got " + text);
    };
    check(policy.backoff_multiplier, "backoff_multiplier");
    check(policy.jitter_pct, "jitter_pct");
}

std::chrono::milliseconds retry_delay(const RetryPolicy& policy, std::int32_t retry) {
    const double initial = std::max(0, policy.initial_delay_ms);
    const double cap = std::max(0, policy.max_delay_ms);
    double delay = 0;
    if (initial > 0) {
        delay = initial * std::pow(static_cast<double>(policy.backoff_multiplier), std::max(0, retry - 1));
        if (!(delay <= cap)) delay = cap;  // also when the growth is not a number
    }
    if (policy.jitter_pct > 0.0f) {
        thread_local std::mt19937 rng{std::random_device{}()};
        const double j = std::min(1.0, static_cast<double>(policy.jitter_pct));
        delay *= std::uniform_real_distribution<double>(1.0 - j, 1.0 + j)(rng);
    }
    if (!std::isfinite(delay) || delay < 0) delay = 0;
    return std::chrono::milliseconds(static_cast<std::int64_t>(delay));
}

asio::awaitable<void> retry_wait(std::chrono::milliseconds delay, const RunContext& ctx) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point end = Clock::now() + delay;
    if (ctx.deadline && *ctx.deadline < end) end = *ctx.deadline;
    if (ctx.run_token) {
        // The run's token hears every cancel (and the deadline): one timer
        // that its signal ends.
        co_await cancellable_sleep(ctx.run_token, end - Clock::now());
        co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (Clock::time_point now = Clock::now(); now < end && !ctx.cancelled(); now = Clock::now()) {
        timer.expires_at(std::min(end, now + kRetryCancelPoll));
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
}

}  // namespace zelmarik::graph::detail
