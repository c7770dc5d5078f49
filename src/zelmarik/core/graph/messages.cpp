// Chat messages read from and written to state channel values; a malformed
// message raises std::invalid_argument naming the field.
#include <zelmarik/core/graph/messages.hpp>
#include <zelmarik/core/graph/state.hpp>

#include <stdexcept>

namespace zelmarik::graph {

namespace {

// Every parse error in this file goes through here, so each message starts with "chat message: "
// and is always a std::invalid_argument, which chat_messages_from_json relies on to add the item
// index.
[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument("chat message: " + what); }

// Returns a reference into obj, or to fallback when the key is missing or null, so fallback must
// outlive the result; callers pass a function-local static and copy the string at once.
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

// Accepts both the flat form {"id","name","arguments"} and the nested form with "function"; "id"
// is always read from the top level, and a "function" key that is not an object is ignored, so the
// flat keys are used.
ToolCall tool_call_from_json(const json& value) {
    static const std::string empty;
    if (!value.is_object()) bad("a tool call must be an object");
    ToolCall call;
    call.id = text_field(value, "id", empty);
    const json* fn = &value;
    if (auto f = value.find("function"); f != value.end() && f->is_object()) fn = &*f;
    call.name = text_field(*fn, "name", empty);
    // A string argument is kept as is; any other JSON is stored as its text, e.g. {"a":1} becomes
    // the string {"a":1}. Missing or null leaves arguments at its default.
    if (auto a = fn->find("arguments"); a != fn->end() && !a->is_null()) {
        call.arguments = a->is_string() ? a->get<std::string>() : a->dump();
    }
    return call;
}

}  // namespace

// "role" and "content" are always written, even when empty; the rest only when set, which reading
// restores because absent keys give the same empty or false defaults.
json chat_message_to_json(const ChatMessage& m) {
    json out = json::object();
    out["role"] = m.role;
    out["content"] = m.content;
    if (!m.tool_calls.empty()) {
        json calls = json::array();
        for (const auto& c : m.tool_calls) {
            // Tool calls are always written in the flat form, whatever form they were read in.
            calls.push_back(json{{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}});
        }
        out["tool_calls"] = std::move(calls);
    }
    if (!m.tool_call_id.empty()) out["tool_call_id"] = m.tool_call_id;
    if (!m.tool_name.empty()) out["tool_name"] = m.tool_name;
    if (!m.reasoning.empty()) out["reasoning"] = m.reasoning;
    if (m.is_error) out["is_error"] = true;
    if (m.cache_breakpoint) out["cache_breakpoint"] = true;
    if (!m.image_urls.empty()) out["image_urls"] = m.image_urls;
    return out;
}

json chat_messages_to_json(const std::vector<ChatMessage>& messages) {
    json out = json::array();
    for (const auto& m : messages) out.push_back(chat_message_to_json(m));
    return out;
}

ChatMessage chat_message_from_json(const json& value) {
    static const std::string empty;
    if (!value.is_object()) bad("expected an object, got " + std::string(value.type_name()));
    ChatMessage m;
    m.role = text_field(value, "role", empty);
    m.content = text_field(value, "content", empty);
    if (auto it = value.find("tool_calls"); it != value.end() && !it->is_null()) {
        if (!it->is_array()) bad("\"tool_calls\" must be a list");
        for (const auto& c : *it) m.tool_calls.push_back(tool_call_from_json(c));
    }
    m.tool_call_id = text_field(value, "tool_call_id", empty);
    m.tool_name = text_field(value, "tool_name", empty);
    // "name" is consulted only when "tool_name" is absent, null or an empty string.
    if (m.tool_name.empty()) m.tool_name = text_field(value, "name", empty);
    m.reasoning = text_field(value, "reasoning", empty);
    m.is_error = flag_field(value, "is_error");
    m.cache_breakpoint = flag_field(value, "cache_breakpoint");
    if (auto it = value.find("image_urls"); it != value.end() && !it->is_null()) {
        if (!it->is_array()) bad("\"image_urls\" must be a list");
        for (const auto& u : *it) {
            if (!u.is_string()) bad("\"image_urls\" must hold strings");
            m.image_urls.push_back(u.get<std::string>());
        }
    }
    return m;
}

// Null is treated as no messages rather than as an error.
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
    // An absent channel gives no messages; a present but malformed one throws from
    // chat_messages_from_json.
    if (!value) return {};
    return chat_messages_from_json(*value);
}

}  // namespace zelmarik::graph
