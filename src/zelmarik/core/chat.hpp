#pragma once
// Chat vocabulary of the engine: tool calls, messages, tool definitions, the
// parameters of one model call and its answer. Plain value records: copyable,
// movable, no virtual operations, no locks of their own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik {

namespace graph {
class CancelToken;
}

// The nesting a tool call's arguments may have: deeper arguments are refused
// where they are read (the answer that carries them, the tool dispatch).
inline constexpr std::size_t kMaxArgumentsDepth = 512;

// The tool calls one model answer may ask for: each becomes a tool run and a
// message of the run. The native providers refuse an answer with more while
// they read it; the llm_call node refuses one from any provider.
inline constexpr std::size_t kMaxToolCalls = 1024;

// One tool invocation a model asked for. `arguments` is the model's JSON text.
struct ZK_API ToolCall {
    std::string id;
    std::string name;
    std::string arguments;
};

// One message of a conversation.
struct ZK_API ChatMessage {
    std::string role;
    std::string content;
    std::vector<ToolCall> tool_calls;
    std::string tool_call_id;  // for role "tool": the call this message answers
    std::string tool_name;     // for role "tool": the tool that answered
    // Engine-only fields (not visible from Python); carried by every copy.
    std::string reasoning;       // the model's reasoning text, when it reports one
    bool is_error = false;       // a tool result that reports a failure
    bool cache_breakpoint = false;  // providers that cache prompts may cut here
    std::vector<std::string> image_urls;
};

// A tool as a model is shown it.
struct ZK_API ChatTool {
    std::string name;
    std::string description;
    json parameters;  // JSON schema of the arguments
};

// What a provider is asked.
struct ZK_API CompletionParams {
    std::string model;
    std::vector<ChatMessage> messages;
    std::vector<ChatTool> tools;
    float temperature = 0.7f;
    std::int32_t max_tokens = -1;       // -1: the provider's default
    // Shared, never copied: copies of the parameters see one token.
    std::shared_ptr<graph::CancelToken> cancel_token;
    json extra;                         // provider-specific request options
    std::int32_t timeout_seconds = -1;  // -1: the provider's default
};

// What a provider answers.
struct ZK_API ChatCompletion {
    struct ZK_API Usage {
        std::int32_t prompt_tokens = 0;
        std::int32_t completion_tokens = 0;
        std::int32_t total_tokens = 0;
    };

    ChatMessage message;
    std::string stop_reason = "unknown";
    Usage usage;
};

}  // namespace zelmarik
