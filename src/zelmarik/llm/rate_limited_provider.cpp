#include <zelmarik/llm/rate_limited_provider.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <stdexcept>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <zelmarik/errors.hpp>
#include <zelmarik/graph/cancel.hpp>

namespace zelmarik::llm {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kCancelPoll = std::chrono::milliseconds(50);

[[noreturn]] void wait_cancelled() { throw graph::CancelledException("rate-limit wait cancelled"); }

bool cancelled(const std::shared_ptr<graph::CancelToken>& token) { return token && token->is_cancelled(); }

void sleep_cancellable(int seconds, const std::shared_ptr<graph::CancelToken>& token) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
        if (cancelled(token)) wait_cancelled();
        std::this_thread::sleep_for(std::min<Clock::duration>(kCancelPoll, until - now));
    }
    if (cancelled(token)) wait_cancelled();
}

asio::awaitable<void> sleep_cancellable_async(int seconds, std::shared_ptr<graph::CancelToken> token) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
        if (cancelled(token)) wait_cancelled();
        timer.expires_after(std::min<Clock::duration>(kCancelPoll, until - now));
        co_await timer.async_wait(asio::use_awaitable);
    }
    if (cancelled(token)) wait_cancelled();
}

// Forwards chunks and remembers that one went out: a call that has streamed
// anything is not repeated, or the caller would see the text twice.
struct ChunkGuard {
    std::atomic<bool> delivered{false};
    ChunkCallback wrapped;
    explicit ChunkGuard(const ChunkCallback& on_chunk) {
        if (on_chunk)
            wrapped = [this, &on_chunk](const std::string& piece) {
                delivered.store(true, std::memory_order_relaxed);
                on_chunk(piece);
            };
    }
};

// The error a call gives up with: the last rate-limit error, saying how many
// times the call was retried when it was. Called inside its catch block.
std::exception_ptr giving_up(const RateLimitError& e, int retries) {
    if (retries == 0) return std::current_exception();
    return std::make_exception_ptr(RateLimitError(std::string(e.what()) + " (gave up after " +
                                                      std::to_string(retries) + (retries == 1 ? " retry)" : " retries)"),
                                                  e.retry_after_seconds()));
}

}  // namespace

std::unique_ptr<RateLimitedProvider> RateLimitedProvider::create(std::shared_ptr<Provider> inner, Config config) {
    if (!inner) throw std::invalid_argument("RateLimitedProvider needs a provider to wrap, got None");
    if (config.max_retries < 0) throw std::invalid_argument("max_retries must not be negative");
    if (config.default_wait_seconds < 0) throw std::invalid_argument("default_wait_seconds must not be negative");
    if (config.max_wait_seconds < 0) throw std::invalid_argument("max_wait_seconds must not be negative");
    if (config.max_total_wait_seconds < 0) throw std::invalid_argument("max_total_wait_seconds must not be negative");
    return std::unique_ptr<RateLimitedProvider>(new RateLimitedProvider(std::move(inner), config));
}

RateLimitedProvider::RateLimitedProvider(std::shared_ptr<Provider> inner, Config config)
    : inner_(std::move(inner)), config_(config) {}

RateLimitedProvider::~RateLimitedProvider() = default;

int RateLimitedProvider::next_wait(const RateLimitError& error, int retries_done, std::int64_t& waited) const {
    if (retries_done >= config_.max_retries) return -1;
    std::int64_t wait = error.retry_after_seconds() >= 0 ? error.retry_after_seconds() : config_.default_wait_seconds;
    wait = std::min<std::int64_t>(wait, config_.max_wait_seconds);
    if (config_.max_total_wait_seconds > 0 && waited + wait > config_.max_total_wait_seconds) return -1;
    waited += wait;
    return static_cast<int>(wait);
}

ChatCompletion RateLimitedProvider::complete(const CompletionParams& params) {
    std::int64_t waited = 0;
    for (int retries = 0;; ++retries) {
        try {
            return inner_->complete(params);
        } catch (const RateLimitError& e) {
            const int wait = next_wait(e, retries, waited);
            if (wait < 0) std::rethrow_exception(giving_up(e, retries));
            sleep_cancellable(wait, params.cancel_token);
        }
    }
}

ChatCompletion RateLimitedProvider::complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) {
    std::int64_t waited = 0;
    for (int retries = 0;; ++retries) {
        ChunkGuard guard(on_chunk);
        try {
            return inner_->complete_stream(params, guard.wrapped);
        } catch (const RateLimitError& e) {
            const int wait = guard.delivered.load() ? -1 : next_wait(e, retries, waited);
            if (wait < 0) std::rethrow_exception(giving_up(e, retries));
            sleep_cancellable(wait, params.cancel_token);
        }
    }
}

asio::awaitable<ChatCompletion> RateLimitedProvider::complete_async(const CompletionParams& params) {
    std::int64_t waited = 0;
    for (int retries = 0;; ++retries) {
        std::exception_ptr failure;
        int wait = -1;
        try {
            co_return co_await inner_->complete_async(params);
        } catch (const RateLimitError& e) {
            wait = next_wait(e, retries, waited);
            if (wait < 0) failure = giving_up(e, retries);
        }
        if (wait < 0) std::rethrow_exception(failure);
        co_await sleep_cancellable_async(wait, params.cancel_token);
    }
}

asio::awaitable<ChatCompletion> RateLimitedProvider::complete_stream_async(const CompletionParams& params,
                                                                           const ChunkCallback& on_chunk) {
    std::int64_t waited = 0;
    for (int retries = 0;; ++retries) {
        std::exception_ptr failure;
        int wait = -1;
        {
            ChunkGuard guard(on_chunk);
            try {
                co_return co_await inner_->complete_stream_async(params, guard.wrapped);
            } catch (const RateLimitError& e) {
                wait = guard.delivered.load() ? -1 : next_wait(e, retries, waited);
                if (wait < 0) failure = giving_up(e, retries);
            }
        }
        if (wait < 0) std::rethrow_exception(failure);
        co_await sleep_cancellable_async(wait, params.cancel_token);
    }
}

std::string RateLimitedProvider::get_name() const { return inner_->get_name(); }

}  // namespace zelmarik::llm
