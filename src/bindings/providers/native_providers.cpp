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
#include "providers/config_fields.hpp"
#include "providers/register.hpp"

namespace zelmarik::pybind {

namespace {

using zelmarik::llm::OpenAIProvider;
using zelmarik::llm::RateLimitedProvider;
using zelmarik::llm::SchemaProvider;

// Class docstring of RateLimitedProvider; the constructor's own docstring is kRateLimitedInitDoc.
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

// Passed among the lead annotations, so pybind11 attaches it to __init__. Its lifetime promise is
// kept by py::keep_alive<1, 2>() in the same tuple.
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


}  // namespace

// Each class names zelmarik::Provider as its base with the same shared_ptr holder, so its
// instances are accepted wherever a Provider is, including as the provider RateLimitedProvider
// wraps. Provider must already be registered, which init_llm ensures by calling register_providers
// first.
void register_native_providers(py::module_& m) {
    using RL = RateLimitedProvider::Config;
    py::class_<RateLimitedProvider, zelmarik::Provider, std::shared_ptr<RateLimitedProvider>> rate_limited(
        m, "RateLimitedProvider", kRateLimitedDoc);
    // The wrapped provider is the one lead parameter, taken before the config fields.
    // keep_alive<1, 2> ties argument 2 to the new wrapper. A Python subclass's engine adapter
    // holds no reference to its Python object, so without this the overrides could vanish while
    // the wrapper still calls them.
    def_init_from_fields<RL, std::shared_ptr<zelmarik::Provider>>(
        rate_limited,
        [](std::shared_ptr<zelmarik::Provider> provider, const RL& config) {
            // create's result is turned into the shared_ptr holder the class is bound with.
            return std::shared_ptr<RateLimitedProvider>(RateLimitedProvider::create(std::move(provider), config));
        },
        std::make_tuple(py::keep_alive<1, 2>(), py::arg("provider"), kRateLimitedInitDoc),
        field("max_retries", &RL::max_retries), field("default_wait_seconds", &RL::default_wait_seconds),
        field("max_wait_seconds", &RL::max_wait_seconds), field("max_total_wait_seconds", &RL::max_total_wait_seconds));

    using OA = OpenAIProvider::Config;
    py::class_<OpenAIProvider, zelmarik::Provider, std::shared_ptr<OpenAIProvider>> openai(m, "OpenAIProvider",
                                                                                           kOpenAIDoc);
    // No lead parameters. provider_routing is a routing field: it accepts any Python object, and
    // its default None leaves the member as a default-constructed json.
    def_init_from_fields<OA>(
        openai, [](const OA& config) { return std::shared_ptr<OpenAIProvider>(OpenAIProvider::create(config)); },
        std::make_tuple(), field("api_key", &OA::api_key), field("base_url", &OA::base_url),
        field("default_model", &OA::default_model), field("timeout_seconds", &OA::timeout_seconds),
        routing("provider_routing", &OA::provider_routing),
        field("allow_insecure_loopback", &OA::allow_insecure_loopback),
        field("max_stream_line_bytes", &OA::max_stream_line_bytes),
        field("max_stream_response_bytes", &OA::max_stream_response_bytes));

    using SC = SchemaProvider::Config;
    py::class_<SchemaProvider, zelmarik::Provider, std::shared_ptr<SchemaProvider>> schema(m, "SchemaProvider",
                                                                                           kSchemaDoc);
    // schema_path is required, so it has no default and pybind11 raises TypeError when it is
    // missing. SchemaProvider(schema_path="claude", api_key=key) selects a built-in schema, while
    // a file path selects a custom one.
    def_init_from_fields<SC>(
        schema, [](const SC& config) { return std::shared_ptr<SchemaProvider>(SchemaProvider::create(config)); },
        std::make_tuple(), required("schema_path", &SC::schema_path), field("api_key", &SC::api_key),
        field("default_model", &SC::default_model), field("timeout_seconds", &SC::timeout_seconds),
        field("base_url_override", &SC::base_url_override), field("use_websocket", &SC::use_websocket),
        field("prefer_libcurl", &SC::prefer_libcurl), routing("provider_routing", &SC::provider_routing),
        field("auth_header_override", &SC::auth_header_override),
        field("auth_prefix_override", &SC::auth_prefix_override),
        field("allow_insecure_loopback", &SC::allow_insecure_loopback),
        field("max_stream_line_bytes", &SC::max_stream_line_bytes),
        field("max_stream_response_bytes", &SC::max_stream_response_bytes),
        field("ws_max_handshake_bytes", &SC::ws_max_handshake_bytes),
        field("ws_max_frame_payload_bytes", &SC::ws_max_frame_payload_bytes),
        field("ws_max_message_payload_bytes", &SC::ws_max_message_payload_bytes));
}

}  // namespace zelmarik::pybind
