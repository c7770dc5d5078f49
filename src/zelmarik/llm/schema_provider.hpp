#pragma once
// SchemaProvider: a provider driven by a provider schema.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>
#include <zelmarik/llm/schema.hpp>
#include <zelmarik/llm/http_provider.hpp>

namespace zelmarik::llm {

// A provider driven by a schema (see <zelmarik/llm/schema.hpp>): one of the
// built-in schemas "openai", "openai-responses", "claude", "gemini", or a
// schema file.
class ZK_API SchemaProvider : public HttpProvider {
public:
    struct Config {
        std::string schema_path;  // built-in name or file path
        std::string api_key;      // sent only in the schema's auth header
        std::string default_model = "gpt-4o-mini";
        std::int32_t timeout_seconds = 60;
        std::string base_url_override;
        std::string auth_header_override;
        std::string auth_prefix_override;
        bool use_websocket = false;
        json provider_routing;
        // An already loaded schema; when set, schema_path is not read.
        std::shared_ptr<const Schema> schema;
        // HTTP always goes through libcurl; kept for configuration files.
        bool prefer_libcurl = false;
        bool allow_insecure_loopback = false;
        std::size_t max_stream_line_bytes = 65536;
        std::size_t max_stream_response_bytes = 16777216;
        std::size_t ws_max_handshake_bytes = 65536;
        std::size_t ws_max_frame_payload_bytes = 16777216;
        std::size_t ws_max_message_payload_bytes = 16777216;
    };

    // Throws SchemaError for a missing or malformed schema, and
    // std::invalid_argument for a refused URL or a bad limit.
    static std::unique_ptr<SchemaProvider> create(const Config& config);
    ~SchemaProvider() override;

    std::string get_name() const override;

    const Schema& schema() const;

private:
    using HttpProvider::HttpProvider;
};

}  // namespace zelmarik::llm
