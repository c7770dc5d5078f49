#include <zelmarik/provider.hpp>

namespace zelmarik {

ProviderError::ProviderError(const std::string& message) : std::runtime_error(message) {}
ProviderError::~ProviderError() = default;

Provider::~Provider() = default;

ChatCompletion Provider::complete(const CompletionParams&) {
    throw ProviderError("zelmarik::Provider::complete: this provider does not implement complete()");
}

asio::awaitable<ChatCompletion> Provider::complete_async(const CompletionParams& params) {
    co_return complete(params);
}

ChatCompletion Provider::complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) {
    ChatCompletion result = complete(params);
    if (on_chunk && !result.message.content.empty()) on_chunk(result.message.content);
    return result;
}

asio::awaitable<ChatCompletion> Provider::complete_stream_async(const CompletionParams& params,
                                                                const ChunkCallback& on_chunk) {
    co_return complete_stream(params, on_chunk);
}

ChatCompletion Provider::invoke(const CompletionParams& params, ChunkCallback on_chunk) {
    if (on_chunk) return complete_stream(params, on_chunk);
    return complete(params);
}

}  // namespace zelmarik
