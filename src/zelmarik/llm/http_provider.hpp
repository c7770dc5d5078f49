#pragma once
// HttpProvider: the base of the schema-driven HTTP providers.
#include <memory>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/provider.hpp>

namespace zelmarik::llm {

namespace detail {
class SchemaClient;
}

// The model calls of the schema-driven HTTP providers (OpenAIProvider,
// SchemaProvider): blocking HTTP through libcurl for the synchronous forms;
// the awaitable forms make the same call on a pool of their own threads so
// the awaiting executor stays free.
class ZK_API HttpProvider : public Provider {
public:
    ~HttpProvider() override;

    ChatCompletion complete(const CompletionParams& params) override;
    ChatCompletion complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) override;
    asio::awaitable<ChatCompletion> complete_async(const CompletionParams& params) override;
    asio::awaitable<ChatCompletion> complete_stream_async(const CompletionParams& params,
                                                          const ChunkCallback& on_chunk) override;

protected:
    explicit HttpProvider(std::unique_ptr<detail::SchemaClient> client);
    const detail::SchemaClient& client() const noexcept { return *client_; }

private:
    std::unique_ptr<detail::SchemaClient> client_;
};

}  // namespace zelmarik::llm
