// SchemaProvider::create: a schema (built-in or a file) with the caller's settings.
#include <zelmarik/llm/schema_provider.hpp>

#include "schema_client.hpp"

namespace zelmarik::llm {

// Settings are built from the schema, the caller's overrides and the common settings, labelled
// "SchemaProvider(<schema name>)", and then handed to a SchemaClient that the provider owns.
std::unique_ptr<SchemaProvider> SchemaProvider::create(const Config& config) {
    // A schema already set in the config wins; schema_path is read only when config.schema is
    // null, and what Schema::load throws propagates.
    auto schema = config.schema ? config.schema : Schema::load(config.schema_path);
    auto s = detail::common_settings(config, "SchemaProvider(" + schema->name + ")");
    // An override is used only when non-empty, so it cannot clear the schema's value: with an
    // empty auth_prefix_override and a schema prefix of "Bearer ", "Bearer " is kept.
    s.base_url = config.base_url_override.empty() ? schema->base_url : config.base_url_override;
    s.auth_header = config.auth_header_override.empty() ? schema->auth_header : config.auth_header_override;
    s.auth_prefix = config.auth_prefix_override.empty() ? schema->auth_prefix : config.auth_prefix_override;
    s.use_websocket = config.use_websocket;
    s.ws_max_handshake_bytes = config.ws_max_handshake_bytes;
    s.ws_max_frame_bytes = config.ws_max_frame_payload_bytes;
    s.ws_max_message_bytes = config.ws_max_message_payload_bytes;
    // Both the schema and the settings are moved, so neither local is used after this line.
    auto client = std::make_unique<detail::SchemaClient>(std::move(schema), std::move(s));
    return std::unique_ptr<SchemaProvider>(new SchemaProvider(std::move(client)));
}

SchemaProvider::~SchemaProvider() = default;

// The name comes from the schema itself, not from the settings label.
std::string SchemaProvider::get_name() const { return client().schema().name; }

const Schema& SchemaProvider::schema() const { return client().schema(); }

}  // namespace zelmarik::llm
