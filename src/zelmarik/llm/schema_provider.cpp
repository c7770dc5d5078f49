#include <zelmarik/llm/schema_provider.hpp>

#include "schema_client.hpp"

namespace zelmarik::llm {

std::unique_ptr<SchemaProvider> SchemaProvider::create(const Config& config) {
    auto schema = config.schema ? config.schema : Schema::load(config.schema_path);
    detail::ClientSettings s;
    s.label = "SchemaProvider(" + schema->name + ")";
    s.api_key = config.api_key;
    s.base_url = config.base_url_override.empty() ? schema->base_url : config.base_url_override;
    s.auth_header = config.auth_header_override.empty() ? schema->auth_header : config.auth_header_override;
    s.auth_prefix = config.auth_prefix_override.empty() ? schema->auth_prefix : config.auth_prefix_override;
    s.default_model = config.default_model;
    s.timeout_seconds = config.timeout_seconds;
    s.routing = config.provider_routing;
    s.allow_insecure_loopback = config.allow_insecure_loopback;
    s.max_line_bytes = config.max_stream_line_bytes;
    s.max_response_bytes = config.max_stream_response_bytes;
    s.use_websocket = config.use_websocket;
    s.ws_max_handshake_bytes = config.ws_max_handshake_bytes;
    s.ws_max_frame_bytes = config.ws_max_frame_payload_bytes;
    s.ws_max_message_bytes = config.ws_max_message_payload_bytes;
    auto client = std::make_unique<detail::SchemaClient>(std::move(schema), std::move(s));
    return std::unique_ptr<SchemaProvider>(new SchemaProvider(std::move(client)));
}

SchemaProvider::SchemaProvider(std::unique_ptr<detail::SchemaClient> client) : client_(std::move(client)) {}
SchemaProvider::~SchemaProvider() = default;

ChatCompletion SchemaProvider::complete(const CompletionParams& params) { return client_->complete(params, nullptr); }

ChatCompletion SchemaProvider::complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) {
    return client_->complete(params, &on_chunk);
}

asio::awaitable<ChatCompletion> SchemaProvider::complete_async(const CompletionParams& params) {
    return detail::run_blocking([this, &params] { return complete(params); });
}

asio::awaitable<ChatCompletion> SchemaProvider::complete_stream_async(const CompletionParams& params,
                                                                      const ChunkCallback& on_chunk) {
    return detail::run_blocking([this, &params, &on_chunk] { return complete_stream(params, on_chunk); });
}

std::string SchemaProvider::get_name() const { return client_->schema().name; }

const Schema& SchemaProvider::schema() const { return client_->schema(); }

}  // namespace zelmarik::llm
