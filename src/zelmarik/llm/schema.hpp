#pragma once
// Provider schemas: JSON documents that describe how one vendor's HTTP API
// is asked for a completion and how its answers (whole, streamed as
// server-sent events, or as WebSocket messages) map onto ChatCompletion.
//
// Format "zelmarik.provider-schema/1" (see the built-in files in the package's
// schemas/ folder for complete examples):
//
//   name, description       text
//   base_url                default scheme and host (a config may override)
//   endpoint                path appended to the base URL; "{model}" is
//                           replaced by the URL-escaped model name
//   stream_endpoint         path used when streaming (default: endpoint)
//   auth {header, prefix}   where the API key goes; it goes nowhere else
//   headers                 further fixed request headers
//   request                 templates that build the request body:
//     body, stream_body     the body; stream_body is merged in when streaming
//     tool                  one entry of $tools
//     messages              text, images (optional), tool_calls, tool_result
//     system                "inline" (a message like others) or "field"
//                           (joined into $system)
//     roles                 role renames, e.g. {"assistant": "model"}
//     max_tokens_default    used when the call gives no max_tokens
//     routing_field         body key for provider_routing (default "provider")
//     merge_consecutive     {role_field, content_field, text_part}: merges
//                           neighbouring items of one role into one
//   response                extraction rules for a whole answer:
//     error, text, reasoning, stop_reason   lists of extractors
//     tool_calls            extractors with id/name/arguments sub-paths
//     usage                 {prompt_tokens, completion_tokens, total_tokens}
//     stop_reason_map       vendor stop reasons to engine ones
//     tool_calls_stop_reason  stop reason when the answer calls tools
//   stream                  the same rules applied to every streamed event
//                           ("same_as_response": true reuses response), plus
//                           done (end marker), final (events that carry a
//                           whole answer), key/arguments_delta in tool rules
//   websocket               {endpoint, message, terminal_events}
//
// Templates: "$name" is a variable (left out when it has no value), "$$"
// starts a literal "$"; {"$if": var, "$then": t, "$else": e};
// [{"$each": var, "$item": t}] splices one item per element;
// {"$merge": "$var"} merges an object in; a message template
// {"$many": [...]} yields several items.
// Extractors: {"event", "path", "where", "value"}; paths are dot-separated,
// "*" walks every array element, digits index arrays, a leading "/" starts at
// the event's root.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>
#include <zelmarik/net/http.hpp>

namespace zelmarik::llm {

namespace detail {
struct SchemaRules;
}

// A schema file is missing, malformed or names unknown rules.
class ZK_API SchemaError : public std::runtime_error {
public:
    explicit SchemaError(const std::string& message);
    ~SchemaError() override;
};

class ZK_API Schema {
public:
    // A built-in name ("openai", "openai-responses", "claude", "gemini"), or a
    // path to a schema file. Throws SchemaError when the file is missing,
    // unreadable or malformed, or the name is unknown.
    static std::shared_ptr<const Schema> load(const std::string& name_or_path);
    // Checks and compiles a schema document; origin names it in errors.
    static std::shared_ptr<const Schema> parse(const json& document, const std::string& origin);
    static std::vector<std::string> builtin_names();

    ~Schema();

    std::string name;
    std::string description;
    std::string base_url;
    std::string endpoint;
    std::string stream_endpoint;
    std::string auth_header;
    std::string auth_prefix;
    net::HeaderList headers;
    bool has_websocket = false;

    const detail::SchemaRules& rules() const { return *rules_; }

private:
    Schema();
    std::unique_ptr<detail::SchemaRules> rules_;
};

}  // namespace zelmarik::llm
