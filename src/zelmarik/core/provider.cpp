// Provider: the base of every model provider, with the awaitable calls made
// from the blocking ones.
#include <zelmarik/core/provider.hpp>

#include <zelmarik/core/engine/thread_hooks.hpp>

namespace zelmarik {

ProviderError::ProviderError(const std::string& message) : std::runtime_error(message) {}
ProviderError::~ProviderError() = default;

Provider::~Provider() = default;

ChatCompletion Provider::complete(const CompletionParams&) {
    throw ProviderError("zelmarik::Provider::complete: this provider does not implement complete()");
}

// The awaitable forms call the blocking ones inside a blocking region: a
// provider may wait for threads of its own that call back into the host (a
// Python provider takes the host's lock again itself).
asio::awaitable<ChatCompletion> Provider::complete_async(const CompletionParams& params) {
    ChatCompletion result = [&] {
        BlockingRegion blocking;
        return complete(params);
    }();
    co_return result;
}

ChatCompletion Provider::complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) {
    ChatCompletion result = complete(params);
    if (on_chunk && !result.message.content.empty()) on_chunk(result.message.content);
    return result;
}

asio::awaitable<ChatCompletion> Provider::complete_stream_async(const CompletionParams& params,
                                                                const ChunkCallback& on_chunk) {
    ChatCompletion result = [&] {
        BlockingRegion blocking;
        return complete_stream(params, on_chunk);
    }();
    co_return result;
}

ChatCompletion Provider::invoke(const CompletionParams& params, ChunkCallback on_chunk) {
    if (on_chunk) return complete_stream(params, on_chunk);
    return complete(params);
}

}  // namespace zelmarik
