// RateLimitedProvider: retries a wrapped provider's rate-limited calls after the
// server's Retry-After, within its caps; waits end at once on a cancel.
#include <zelmarik/llm/rate_limited_provider.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/graph/cancel.hpp>
#include <zelmarik/core/graph/cancellable_wait.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>

namespace zelmarik::llm {

namespace {

[[noreturn]] void wait_cancelled() { throw graph::CancelledException("rate-limit wait cancelled"); }

// The back-off waits end as soon as the call's token is cancelled: the timer
// is woken by the cancel itself, not found cancelled by a later poll.
asio::awaitable<void> sleep_cancellable_async(int seconds, std::shared_ptr<graph::CancelToken> token) {
    // No temporaries inside the co_await expression (GCC 12 mishandles them).
    const std::chrono::steady_clock::duration length = std::chrono::seconds(seconds);
    const bool slept = co_await graph::cancellable_sleep(std::move(token), length);
    if (!slept) wait_cancelled();
}

// The blocking form waits the same way on a context of its own, run on the
// calling thread (without a token, a plain sleep), and ends when the host
// interrupts the caller (Ctrl-C).
void sleep_cancellable(int seconds, const std::shared_ptr<graph::CancelToken>& token) {
    asio::io_context io;
    bool slept = false;
    std::exception_ptr failure;
    asio::co_spawn(io, graph::cancellable_sleep(token, std::chrono::seconds(seconds)),
                   [&](std::exception_ptr e, bool whole) {
                       failure = e;
                       slept = whole;
                   });
    for (;;) {
        io.run_for(kInterruptPoll);
        if (io.stopped()) break;
        if (host_interrupted()) wait_cancelled();
    }
    if (failure) std::rethrow_exception(failure);
    if (!slept) wait_cancelled();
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
