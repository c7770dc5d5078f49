// The native providers of libzelmarik_llm: RateLimitedProvider,
// OpenAIProvider, SchemaProvider. Their model calls are the engine's; Python
// reaches them through the methods of Provider.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <zelmarik/llm/openai_provider.hpp>
#include <zelmarik/llm/rate_limited_provider.hpp>
#include <zelmarik/llm/schema_provider.hpp>
#include <zelmarik/core/provider.hpp>

#include "module/convert.hpp"
#include "providers/register.hpp"

namespace zelmarik::pybind {

namespace {

using zelmarik::llm::OpenAIProvider;
using zelmarik::llm::RateLimitedProvider;
using zelmarik::llm::SchemaProvider;

constexpr const char* kRateLimitedDoc =
    "Wrap a provider so a 429 backs off and retries THE CALL \u2014 not the whole graph.\n"
    "\n"
    "    provider = RateLimitedProvider(OpenAIProvider(...), max_retries=5)\n"
    "    engine = zk.GraphEngine.compile(defn, zk.NodeContext(provider=provider))\n"
    "\n"
    "Retrying at the graph level, which is what you are left doing without this, re-runs every node "
    "that already succeeded. This retries the one HTTP request that failed.\n"
    "\n"
    "Honours the upstream's Retry-After when it sends one, falls back to ``default_wait_seconds`` when "
    "it does not, caps any single sleep at ``max_wait_seconds``, and gives up entirely once "
    "``max_total_wait_seconds`` of sleeping has accumulated (0 = no total cap).";

constexpr const char* kRateLimitedInitDoc =
    "Wrap `provider`. The defaults are those of the engine's configuration record: 3 retries, "
    "30 seconds when the upstream sends no Retry-After, at most 120 seconds per wait, no total cap. "
    "The wrapped provider (native or written in Python) stays alive as long as this wrapper.";

constexpr const char* kOpenAIDoc =
    "OpenAI-compatible HTTP provider.\n"
    "\n"
    "Talks to OpenAI itself, OpenRouter, Groq, vLLM, Ollama and anything serving the "
    "/v1/chat/completions shape.";

constexpr const char* kSchemaDoc =
    "Schema-driven multi-vendor provider.\n"
    "\n"
    "Built-in schemas: \"openai\" (chat completions), \"openai-responses\" (Responses API, also over "
    "a WebSocket with use_websocket=True), \"claude\" (Anthropic Messages) and \"gemini\" (Google "
    "generateContent). The schema files ship in the package's schemas/ folder and document the "
    "format. Pass a file path to use a custom schema.";

json routing_value(const py::object& routing) {
    return routing.is_none() ? json() : python_to_json(routing);
}

}  // namespace

void register_native_providers(py::module_& m) {
    const RateLimitedProvider::Config rl;
    py::class_<RateLimitedProvider, zelmarik::Provider, std::shared_ptr<RateLimitedProvider>>(
        m, "RateLimitedProvider", kRateLimitedDoc)
        .def(py::init([](std::shared_ptr<zelmarik::Provider> provider, std::int32_t max_retries,
                         std::int32_t default_wait_seconds, std::int32_t max_wait_seconds,
                         std::int32_t max_total_wait_seconds) {
                 RateLimitedProvider::Config config;
                 config.max_retries = max_retries;
                 config.default_wait_seconds = default_wait_seconds;
                 config.max_wait_seconds = max_wait_seconds;
                 config.max_total_wait_seconds = max_total_wait_seconds;
                 return std::shared_ptr<RateLimitedProvider>(
                     RateLimitedProvider::create(std::move(provider), config));
             }),
             py::keep_alive<1, 2>(), py::arg("provider"), py::arg("max_retries") = rl.max_retries,
             py::arg("default_wait_seconds") = rl.default_wait_seconds,
             py::arg("max_wait_seconds") = rl.max_wait_seconds,
             py::arg("max_total_wait_seconds") = rl.max_total_wait_seconds, kRateLimitedInitDoc);

    const OpenAIProvider::Config oa;
    py::class_<OpenAIProvider, zelmarik::Provider, std::shared_ptr<OpenAIProvider>>(m, "OpenAIProvider", kOpenAIDoc)
        .def(py::init([](const std::string& api_key, const std::string& base_url, const std::string& default_model,
                         std::int32_t timeout_seconds, const py::object& provider_routing,
                         bool allow_insecure_loopback, std::size_t max_stream_line_bytes,
                         std::size_t max_stream_response_bytes) {
                 OpenAIProvider::Config config;
                 config.api_key = api_key;
                 config.base_url = base_url;
                 config.default_model = default_model;
                 config.timeout_seconds = timeout_seconds;
                 config.provider_routing = routing_value(provider_routing);
                 config.allow_insecure_loopback = allow_insecure_loopback;
                 config.max_stream_line_bytes = max_stream_line_bytes;
                 config.max_stream_response_bytes = max_stream_response_bytes;
                 return std::shared_ptr<OpenAIProvider>(OpenAIProvider::create(config));
             }),
             py::arg("api_key") = oa.api_key, py::arg("base_url") = oa.base_url,
             py::arg("default_model") = oa.default_model, py::arg("timeout_seconds") = oa.timeout_seconds,
             py::arg("provider_routing") = py::none(), py::arg("allow_insecure_loopback") = oa.allow_insecure_loopback,
             py::arg("max_stream_line_bytes") = oa.max_stream_line_bytes,
             py::arg("max_stream_response_bytes") = oa.max_stream_response_bytes);

    const SchemaProvider::Config sc;
    py::class_<SchemaProvider, zelmarik::Provider, std::shared_ptr<SchemaProvider>>(m, "SchemaProvider", kSchemaDoc)
        .def(py::init([](const std::string& schema_path, const std::string& api_key, const std::string& default_model,
                         std::int32_t timeout_seconds, const std::string& base_url_override, bool use_websocket,
                         bool prefer_libcurl, const py::object& provider_routing,
                         const std::string& auth_header_override, const std::string& auth_prefix_override,
                         bool allow_insecure_loopback, std::size_t max_stream_line_bytes,
                         std::size_t max_stream_response_bytes, std::size_t ws_max_handshake_bytes,
                         std::size_t ws_max_frame_payload_bytes, std::size_t ws_max_message_payload_bytes) {
                 SchemaProvider::Config config;
                 config.schema_path = schema_path;
                 config.api_key = api_key;
                 config.default_model = default_model;
                 config.timeout_seconds = timeout_seconds;
                 config.base_url_override = base_url_override;
                 config.auth_header_override = auth_header_override;
                 config.auth_prefix_override = auth_prefix_override;
                 config.use_websocket = use_websocket;
                 config.provider_routing = routing_value(provider_routing);
                 config.prefer_libcurl = prefer_libcurl;
                 config.allow_insecure_loopback = allow_insecure_loopback;
                 config.max_stream_line_bytes = max_stream_line_bytes;
                 config.max_stream_response_bytes = max_stream_response_bytes;
                 config.ws_max_handshake_bytes = ws_max_handshake_bytes;
                 config.ws_max_frame_payload_bytes = ws_max_frame_payload_bytes;
                 config.ws_max_message_payload_bytes = ws_max_message_payload_bytes;
                 return std::shared_ptr<SchemaProvider>(SchemaProvider::create(config));
             }),
             py::arg("schema_path"), py::arg("api_key") = sc.api_key, py::arg("default_model") = sc.default_model,
             py::arg("timeout_seconds") = sc.timeout_seconds, py::arg("base_url_override") = sc.base_url_override,
             py::arg("use_websocket") = sc.use_websocket, py::arg("prefer_libcurl") = sc.prefer_libcurl,
             py::arg("provider_routing") = py::none(), py::arg("auth_header_override") = sc.auth_header_override,
             py::arg("auth_prefix_override") = sc.auth_prefix_override,
             py::arg("allow_insecure_loopback") = sc.allow_insecure_loopback,
             py::arg("max_stream_line_bytes") = sc.max_stream_line_bytes,
             py::arg("max_stream_response_bytes") = sc.max_stream_response_bytes,
             py::arg("ws_max_handshake_bytes") = sc.ws_max_handshake_bytes,
             py::arg("ws_max_frame_payload_bytes") = sc.ws_max_frame_payload_bytes,
             py::arg("ws_max_message_payload_bytes") = sc.ws_max_message_payload_bytes);
}

}  // namespace zelmarik::pybind
