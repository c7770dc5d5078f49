#pragma once
// The JSON form of a chat message inside canonical texts and digests.
#include <zelmarik/chat.hpp>
#include <zelmarik/json.hpp>

namespace zelmarik::runtime_context_detail {

json message_to_json(const ChatMessage& m);

}  // namespace zelmarik::runtime_context_detail
