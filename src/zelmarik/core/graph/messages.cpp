// Chat messages read from and written to state channel values; a malformed
// message raises std::invalid_argument naming the field.
#include <zelmarik/core/graph/messages.hpp>
#include <zelmarik/core/graph/state.hpp>

#include <stdexcept>
#include <string_view>

#include <zelmarik/core/chat_fields.hpp>

namespace zelmarik::graph {

namespace {

[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument("chat message: " + what); }

const std::string& text_field(const json& obj, const char* key, const std::string& fallback) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fallback;
    if (!it->is_string()) bad(std::string("\"") + key + "\" must be a string");
    return it->get_ref<const std::string&>();
}

bool flag_field(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return false;
    if (!it->is_boolean()) bad(std::string("\"") + key + "\" must be a boolean");
    return it->get<bool>();
}

// A tool call in the channel's form, or as a model's API writes one: "name"
// and "arguments" may sit in a "function" object, and arguments that are
// not text are kept as their JSON text.
ToolCall tool_call_from_json(const json& value) {
    static const std::string empty;
    if (!value.is_object()) bad("a tool call must be an object");
    const json* fn = &value;
    if (auto f = value.find("function"); f != value.end() && f->is_object()) fn = &*f;
    ToolCall call;
    for (const auto& f : chat_fields::kCall) {
        const json& from = std::string_view(f.key) == "id" ? value : *fn;
        if (std::string_view(f.key) == "arguments") {
            if (auto a = from.find(f.key); a != from.end() && !a->is_null())
                call.*f.text = a->is_string() ? a->get<std::string>() : a->dump();
            continue;
        }
        call.*f.text = text_field(from, f.key, empty);
    }
    return call;
}

}  // namespace

// The channel's form: role and content always, the other fields when they
// are not empty, in the field list's order.
json chat_message_to_json(const ChatMessage& m) {
    using chat_fields::Kind;
    json out = json::object();
    for (const auto& f : chat_fields::kMessage) {
        switch (f.kind) {
            case Kind::text:
                if (f.always || !(m.*f.text).empty()) out[f.key] = m.*f.text;
                break;
            case Kind::flag:
                if (f.always || m.*f.flag) out[f.key] = m.*f.flag;
                break;
            case Kind::texts:
                if (f.always || !(m.*f.texts).empty()) out[f.key] = m.*f.texts;
                break;
            case Kind::calls:
                if (f.always || !m.tool_calls.empty()) {
                    json calls = json::array();
                    for (const auto& c : m.tool_calls) {
                        json call = json::object();
                        for (const auto& cf : chat_fields::kCall) call[cf.key] = c.*cf.text;
                        calls.push_back(std::move(call));
                    }
                    out[f.key] = std::move(calls);
                }
                break;
        }
    }
    return out;
}

json chat_messages_to_json(const std::vector<ChatMessage>& messages) {
    json out = json::array();
    for (const auto& m : messages) out.push_back(chat_message_to_json(m));
    return out;
}

// The channel's form, read leniently: a missing or null field is empty, and
// a tool message may name its tool in "name".
ChatMessage chat_message_from_json(const json& value) {
    using chat_fields::Kind;
    static const std::string empty;
    if (!value.is_object()) bad("expected an object, got " + std::string(value.type_name()));
    ChatMessage m;
    for (const auto& f : chat_fields::kMessage) {
        switch (f.kind) {
            case Kind::text: m.*f.text = text_field(value, f.key, empty); break;
            case Kind::flag: m.*f.flag = flag_field(value, f.key); break;
            case Kind::texts:
                if (auto it = value.find(f.key); it != value.end() && !it->is_null()) {
                    if (!it->is_array()) bad(std::string("\"") + f.key + "\" must be a list");
                    for (const auto& u : *it) {
                        if (!u.is_string()) bad(std::string("\"") + f.key + "\" must hold strings");
                        (m.*f.texts).push_back(u.get<std::string>());
                    }
                }
                break;
            case Kind::calls:
                if (auto it = value.find(f.key); it != value.end() && !it->is_null()) {
                    if (!it->is_array()) bad(std::string("\"") + f.key + "\" must be a list");
                    for (const auto& c : *it) m.tool_calls.push_back(tool_call_from_json(c));
                }
                break;
        }
    }
    if (m.tool_name.empty()) m.tool_name = text_field(value, "name", empty);
    return m;
}

std::vector<ChatMessage> chat_messages_from_json(const json& value) {
    std::vector<ChatMessage> out;
    if (value.is_null()) return out;
    if (!value.is_array()) bad("the messages must be a list, got " + std::string(value.type_name()));
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        try {
            out.push_back(chat_message_from_json(value[i]));
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(std::string(e.what()) + " (item " + std::to_string(i) + ")");
        }
    }
    return out;
}

std::vector<ChatMessage> GraphState::get_messages() const {
    auto value = get_shared("messages");
    if (!value) return {};
    return chat_messages_from_json(*value);
}

}  // namespace zelmarik::graph
