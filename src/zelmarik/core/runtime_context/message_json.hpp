#pragma once
// The JSON form of a chat message inside canonical texts and digests.
#include <string>

#include <zelmarik/core/chat.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik::runtime_context_detail {

json message_to_json(const ChatMessage& m);

// Appends the canonical text of message_to_json(m) straight to `out`; with
// `lossless`, texts that are not UTF-8 are written as
// canonical::append_string_lossless writes them (for digests).
void write_message(std::string& out, const ChatMessage& m, bool lossless);

}  // namespace zelmarik::runtime_context_detail
