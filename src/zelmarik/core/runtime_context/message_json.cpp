// The canonical text of a chat message, written straight from its fields in
// the order of their keys (the field list is chat_fields.hpp).
#include "message_json.hpp"

#include <zelmarik/core/canonical.hpp>

#include <zelmarik/core/chat_fields.hpp>

namespace zelmarik::runtime_context_detail {

// Writes the object by hand rather than building a json value first, so the text comes out in one
// pass over the message's fields and its tool calls.
void write_message(std::string& out, const ChatMessage& m, bool lossless) {
    using chat_fields::Kind;
    // The writer is picked once per message, and every text below goes through it, including list
    // items and tool-call fields, so `lossless` covers the whole message.
    const auto str = lossless ? &canonical::append_string_lossless : &canonical::append_string;
    // The first member gets '{' and every later one gets ','; the closing '}' follows the loop.
    char open = '{';
    // Walking the indices of kMessageSorted rather than kMessage puts the keys in sorted order,
    // which the canonical text needs.
    for (const std::size_t i : chat_fields::kMessageSorted) {
        const auto& f = chat_fields::kMessage[i];
        out.push_back(open);
        open = ',';
        out.push_back('"');
        out += f.key;
        out += "\":";
        switch (f.kind) {
            case Kind::text: str(out, m.*f.text); break;
            case Kind::flag: out += m.*f.flag ? "true" : "false"; break;
            case Kind::texts: {
                const auto& items = m.*f.texts;
                out.push_back('[');
                for (std::size_t k = 0; k < items.size(); ++k) {
                    // A comma goes before every item but the first, so an empty list is written as
                    // [].
                    if (k) out.push_back(',');
                    str(out, items[k]);
                }
                out.push_back(']');
                break;
            }
            case Kind::calls: {
                out.push_back('[');
                for (std::size_t k = 0; k < m.tool_calls.size(); ++k) {
                    if (k) out.push_back(',');
                    char call_open = '{';
                    // Each tool call is its own object, with its keys in kCallSorted order and
                    // every field written as a text.
                    for (const std::size_t c : chat_fields::kCallSorted) {
                        out.push_back(call_open);
                        call_open = ',';
                        out.push_back('"');
                        out += chat_fields::kCall[c].key;
                        out += "\":";
                        str(out, m.tool_calls[k].*chat_fields::kCall[c].text);
                    }
                    out.push_back('}');
                }
                out.push_back(']');
                break;
            }
        }
    }
    out.push_back('}');
}

}  // namespace zelmarik::runtime_context_detail
