#include <zelmarik/llm/openai_provider.hpp>
#include <zelmarik/llm/schema.hpp>

#include "schema_client.hpp"

namespace zelmarik::llm {

std::unique_ptr<OpenAIProvider> OpenAIProvider::create(const Config& config) {
    auto schema = Schema::load("openai");
    detail::ClientSettings s;
    s.label = "OpenAIProvider";
    s.api_key = config.api_key;
    s.base_url = config.base_url;
    s.auth_header = schema->auth_header;
    s.auth_prefix = schema->auth_prefix;
    s.default_model = config.default_model;
    s.timeout_seconds = config.timeout_seconds;
    s.routing = config.provider_routing;
    s.allow_insecure_loopback = config.allow_insecure_loopback;
    s.max_line_bytes = config.max_stream_line_bytes;
    s.max_response_bytes = config.max_stream_response_bytes;
    auto client = std::make_unique<detail::SchemaClient>(std::move(schema), std::move(s));
    return std::unique_ptr<OpenAIProvider>(new OpenAIProvider(std::move(client)));
}

OpenAIProvider::OpenAIProvider(std::unique_ptr<detail::SchemaClient> client) : client_(std::move(client)) {}
OpenAIProvider::~OpenAIProvider() = default;

ChatCompletion OpenAIProvider::complete(const CompletionParams& params) { return client_->complete(params, nullptr); }

ChatCompletion OpenAIProvider::complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) {
    return client_->complete(params, &on_chunk);
}

asio::awaitable<ChatCompletion> OpenAIProvider::complete_async(const CompletionParams& params) {
    return detail::run_blocking([this, &params] { return complete(params); });
}

asio::awaitable<ChatCompletion> OpenAIProvider::complete_stream_async(const CompletionParams& params,
                                                                      const ChunkCallback& on_chunk) {
    return detail::run_blocking([this, &params, &on_chunk] { return complete_stream(params, on_chunk); });
}

std::string OpenAIProvider::get_name() const { return "openai"; }

}  // namespace zelmarik::llm
