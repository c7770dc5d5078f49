#pragma once
// OpenAIProvider: a provider for servers that speak the OpenAI
// chat-completions protocol.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>
#include <zelmarik/llm/http_provider.hpp>

namespace zelmarik::llm {

// A provider for any server that speaks the OpenAI chat-completions protocol
// (POST {base_url}/v1/chat/completions), with server-sent-event streaming.
class ZK_API OpenAIProvider : public HttpProvider {
public:
    struct Config {
        std::string api_key;  // sent only in the Authorization header
        std::string base_url = "https://api.openai.com";
        std::string default_model = "gpt-4o-mini";
        std::int32_t timeout_seconds = 60;
        json provider_routing;  // null: none; else sent as the body's "provider"
        bool allow_insecure_loopback = false;
        std::size_t max_stream_line_bytes = 65536;
        std::size_t max_stream_response_bytes = 16777216;
    };

    // Throws std::invalid_argument for a refused base URL or a bad limit.
    static std::unique_ptr<OpenAIProvider> create(const Config& config);
    ~OpenAIProvider() override;

    std::string get_name() const override;

private:
    using HttpProvider::HttpProvider;
};

}  // namespace zelmarik::llm
