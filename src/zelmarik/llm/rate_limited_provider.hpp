#pragma once
// RateLimitedProvider: a provider wrapper that waits out rate limits.
#include <cstdint>
#include <memory>
#include <string>

#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/export.hpp>
#include <zelmarik/core/provider.hpp>

namespace zelmarik::llm {

// Retries the one call that a wrapped provider refused with
// zelmarik::RateLimitError: waits the server's Retry-After (or
// default_wait_seconds when it gave none), each wait capped at
// max_wait_seconds, and gives up, rethrowing the last rate-limit error, after
// max_retries retries or when the next wait would take the accumulated waiting
// past max_total_wait_seconds (0: no total cap). A wait ends early, with
// zelmarik::graph::CancelledException, when the call's cancel token is
// cancelled. A streamed call is retried only while it has delivered no chunk.
class ZK_API RateLimitedProvider : public Provider {
public:
    struct Config {
        std::int32_t max_retries = 3;
        std::int32_t default_wait_seconds = 30;
        std::int32_t max_wait_seconds = 120;
        std::int32_t max_total_wait_seconds = 0;
    };

    // Throws std::invalid_argument for an empty provider or a negative field.
    static std::unique_ptr<RateLimitedProvider> create(std::shared_ptr<Provider> inner, Config config);
    ~RateLimitedProvider() override;

    ChatCompletion complete(const CompletionParams& params) override;
    asio::awaitable<ChatCompletion> complete_async(const CompletionParams& params) override;
    ChatCompletion complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) override;
    asio::awaitable<ChatCompletion> complete_stream_async(const CompletionParams& params,
                                                          const ChunkCallback& on_chunk) override;
    std::string get_name() const override;

    const std::shared_ptr<Provider>& inner() const noexcept { return inner_; }
    const Config& config() const noexcept { return config_; }

private:
    RateLimitedProvider(std::shared_ptr<Provider> inner, Config config);
    // Seconds to wait before the next try after a rate-limit error, or -1 to
    // give up. Adds the wait to waited.
    int next_wait(const RateLimitError& error, int retries_done, std::int64_t& waited) const;

    std::shared_ptr<Provider> inner_;
    Config config_;
};

}  // namespace zelmarik::llm
