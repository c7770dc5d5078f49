#pragma once
// Compiled form of a provider schema and the operations on it (internal).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <zelmarik/core/chat.hpp>
#include <zelmarik/core/json.hpp>
#include <zelmarik/core/provider.hpp>

namespace zelmarik::llm::detail {

struct Path {
    std::vector<std::string> segments;  // "*" walks arrays
    bool from_root = false;
    bool defined = false;  // false: the rule has no such path
};

struct Condition {
    enum class Op { Equals, Exists, Missing };
    Path path;
    Op op = Op::Equals;
    json value;
};

struct Extractor {
    std::string event;  // empty: any event
    Path path;
    std::vector<Condition> where;
    Path value;  // relative to each matched node; undefined: the node itself
};

struct ToolRule : Extractor {
    Path key, id, name, arguments, arguments_delta;
};

struct ReadRules {
    std::vector<Extractor> error, text, reasoning, stop_reason;
    std::vector<ToolRule> tool_calls;
    std::vector<Extractor> prompt_tokens, completion_tokens, total_tokens;
    std::map<std::string, std::string> stop_reason_map;
    std::string tool_calls_stop_reason;
};

struct MergeRule {
    std::string role_field, content_field;
    json text_part;
};

struct SchemaRules {
    // request
    json body, stream_body, tool;
    json msg_text, msg_images, msg_tool_calls, msg_tool_result;
    bool system_inline = true;
    std::map<std::string, std::string> roles;
    std::optional<std::int64_t> max_tokens_default;
    std::string routing_field = "provider";
    std::optional<MergeRule> merge;
    // answers
    ReadRules response;
    ReadRules stream;
    std::string stream_done;
    std::vector<Extractor> stream_final;
    // Events after which the answer is complete; the stream is not read
    // further.
    std::vector<std::string> stream_terminal_events;
    // The array of alternatives in a streamed event: only the first (the
    // element whose "index" is 0 or absent) is read.
    Path stream_choice;
    // websocket
    std::string ws_endpoint;
    json ws_message;
    std::vector<std::string> ws_terminal_events;
};

// Builds the request body of one call.
json render_request(const SchemaRules& rules, const CompletionParams& params, const std::string& model,
                    bool stream, const json& routing);

// Renders the WebSocket message that carries a request body.
json render_ws_message(const SchemaRules& rules, const json& body);

// Gathers one answer from a whole response or from streamed events.
class Accumulator {
public:
    // secrets: hidden in any server text an error quotes; host: named there.
    Accumulator(const SchemaRules& rules, std::string schema_name, const ChunkCallback* on_chunk,
                std::vector<std::string> secrets = {}, std::string host = {});

    // A whole (non-streamed) response body.
    void whole(const json& body);
    // One streamed event; event is the SSE event name, or empty.
    void event(const std::string& name, const json& data);
    ChatCompletion finish();
    // Whether any rule found something (text, reasoning, a tool call, a stop
    // reason, a token count, a final answer): false for an answer that is
    // not a completion at all.
    bool recognised() const noexcept { return recognised_; }
    // A terminal event of the schema was seen.
    bool terminal() const noexcept { return terminal_; }
    // The answer says it is complete: a terminal event, a final answer or a
    // stop reason.
    bool complete() const noexcept { return terminal_ || final_.has_value() || !stop_.empty(); }
    // Throws ProtocolError naming the provider when a tool call's arguments
    // nest deeper than the answer's bound or hold more values than the
    // reader takes, or, in a streamed answer, are not valid JSON (a stream
    // cut short in the middle of them; a whole answer's arguments that are
    // not JSON are left to the tool, which says so). `check` (the call's
    // deadline) runs every few thousand values; what it throws propagates.
    void check_tool_arguments(bool streamed, const std::function<void()>& check) const;

private:
    void apply(const ReadRules& rules, const std::string& event, const json& root, bool chunks);
    void event_final(const std::string& event, const json& data);

    const SchemaRules& rules_;
    std::string schema_name_;
    const ChunkCallback* on_chunk_;
    std::vector<std::string> secrets_;
    std::string host_;
    bool recognised_ = false;
    std::string text_, reasoning_, stop_;
    struct Call {
        std::optional<std::string> key;
        std::string id, name, arguments;
    };
    std::vector<Call> calls_;
    std::unordered_map<std::string, std::size_t> call_by_key_;  // the latest call with that key
    bool terminal_ = false;
    std::optional<std::int64_t> prompt_, completion_, total_;
    std::optional<ChatCompletion> final_;
    const ReadRules* stream_rules_ = nullptr;  // the rules applied last
};

// Rules used by the response/stream compilers and the renderer.
const json* walk_one(const json& node, const Path& path, const json& root);

}  // namespace zelmarik::llm::detail
