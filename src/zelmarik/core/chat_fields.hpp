#pragma once
// The one field list of ChatMessage and ToolCall. Every JSON form of a
// message walks it: the state channel's form (graph/messages.cpp), the
// canonical form inside records and digests (runtime_context/message_json.cpp)
// and the records' strict reader (runtime_context/records.cpp). A field added
// here is written, read and checked by all of them. Internal to the core.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <zelmarik/core/chat.hpp>

namespace zelmarik::chat_fields {

enum class Kind { text, flag, texts, calls };

struct MessageField {
    const char* key;
    Kind kind;
    // The state channel's form writes the field even when it is empty.
    bool always;
    std::string ChatMessage::*text = nullptr;
    bool ChatMessage::*flag = nullptr;
    std::vector<std::string> ChatMessage::*texts = nullptr;
};

// In the order the state channel's form writes them.
inline constexpr std::array<MessageField, 9> kMessage{{
    {"role", Kind::text, true, &ChatMessage::role},
    {"content", Kind::text, true, &ChatMessage::content},
    {"tool_calls", Kind::calls, false},
    {"tool_call_id", Kind::text, false, &ChatMessage::tool_call_id},
    {"tool_name", Kind::text, false, &ChatMessage::tool_name},
    {"reasoning", Kind::text, false, &ChatMessage::reasoning},
    {"is_error", Kind::flag, false, nullptr, &ChatMessage::is_error},
    {"cache_breakpoint", Kind::flag, false, nullptr, &ChatMessage::cache_breakpoint},
    {"image_urls", Kind::texts, false, nullptr, nullptr, &ChatMessage::image_urls},
}};

struct CallField {
    const char* key;
    std::string ToolCall::*text;
};

inline constexpr std::array<CallField, 3> kCall{{
    {"id", &ToolCall::id},
    {"name", &ToolCall::name},
    {"arguments", &ToolCall::arguments},
}};

// The positions of a list's fields in the order of their keys' bytes, the
// order canonical text writes members in.
template <class Field, std::size_t N>
constexpr std::array<std::size_t, N> sorted_order(const std::array<Field, N>& fields) {
    std::array<std::size_t, N> order{};
    for (std::size_t i = 0; i < N; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::string_view(fields[a].key) < std::string_view(fields[b].key);
    });
    return order;
}

inline constexpr auto kMessageSorted = sorted_order(kMessage);
inline constexpr auto kCallSorted = sorted_order(kCall);

}  // namespace zelmarik::chat_fields
