// HttpProvider: the blocking, streaming and awaitable model calls of the
// schema-driven HTTP providers.
#include <zelmarik/llm/http_provider.hpp>

#include "schema_client.hpp"

namespace zelmarik::llm {

HttpProvider::HttpProvider(std::unique_ptr<detail::SchemaClient> client) : client_(std::move(client)) {}
HttpProvider::~HttpProvider() = default;

ChatCompletion HttpProvider::complete(const CompletionParams& params) { return client_->complete(params, nullptr); }

ChatCompletion HttpProvider::complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) {
    return client_->complete(params, &on_chunk);
}

asio::awaitable<ChatCompletion> HttpProvider::complete_async(const CompletionParams& params) {
    // The call's time starts when it is asked for.
    const net::Deadline deadline = client_->deadline_for(params);
    co_return co_await client_->complete_async(params, nullptr, deadline);
}

asio::awaitable<ChatCompletion> HttpProvider::complete_stream_async(const CompletionParams& params,
                                                                    const ChunkCallback& on_chunk) {
    const net::Deadline deadline = client_->deadline_for(params);
    co_return co_await client_->complete_async(params, &on_chunk, deadline);
}

}  // namespace zelmarik::llm
