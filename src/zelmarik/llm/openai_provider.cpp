// OpenAIProvider::create: the built-in "openai" schema with the caller's settings.
#include <zelmarik/llm/openai_provider.hpp>
#include <zelmarik/llm/schema.hpp>

#include "schema_client.hpp"

namespace zelmarik::llm {

// The auth header and prefix come from the built-in "openai" schema, the base URL from the config,
// and the remaining settings from common_settings.
std::unique_ptr<OpenAIProvider> OpenAIProvider::create(const Config& config) {
    auto schema = Schema::load("openai");
    auto s = detail::common_settings(config, "OpenAIProvider");
    s.base_url = config.base_url;
    s.auth_header = schema->auth_header;
    s.auth_prefix = schema->auth_prefix;
    auto client = std::make_unique<detail::SchemaClient>(std::move(schema), std::move(s));
    // Built with new because the constructor is private to the class, out of make_unique's reach.
    return std::unique_ptr<OpenAIProvider>(new OpenAIProvider(std::move(client)));
}

OpenAIProvider::~OpenAIProvider() = default;

std::string OpenAIProvider::get_name() const { return "openai"; }

}  // namespace zelmarik::llm
