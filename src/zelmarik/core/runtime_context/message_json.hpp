#pragma once
// The canonical text of a chat message inside records and digests: every
// field of chat_fields.hpp, members in key order.
#include <string>

#include <zelmarik/core/chat.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik::runtime_context_detail {

// Appends the canonical text of `m` to `out`; with `lossless`, texts that
// are not UTF-8 are written as canonical::append_string_lossless writes them
// (for digests).
void write_message(std::string& out, const ChatMessage& m, bool lossless);

}  // namespace zelmarik::runtime_context_detail
