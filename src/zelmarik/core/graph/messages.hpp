#pragma once
// Chat messages as the 'messages' channel of a graph state holds them:
//   {"role": str, "content": str,
//    "tool_calls": [{"id": str, "name": str, "arguments": str}, ...],  (when any)
//    "tool_call_id": str, "tool_name": str,                            (when set)
//    "reasoning": str, "is_error": true, "cache_breakpoint": true,
//    "image_urls": [str, ...]}                                         (when set)
// Reading also accepts a null content, OpenAI-style tool calls
// ({"id", "function": {"name", "arguments"}}) with arguments as a JSON value,
// and "name" for the tool name; unknown keys are ignored.
#include <string>
#include <vector>

#include <zelmarik/core/chat.hpp>
#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik::graph {

ZK_API json chat_message_to_json(const ChatMessage& message);
ZK_API json chat_messages_to_json(const std::vector<ChatMessage>& messages);
// Throws std::invalid_argument for a value that is not a message.
ZK_API ChatMessage chat_message_from_json(const json& value);
// A list of messages; null gives none. Throws std::invalid_argument otherwise.
ZK_API std::vector<ChatMessage> chat_messages_from_json(const json& value);

}  // namespace zelmarik::graph
