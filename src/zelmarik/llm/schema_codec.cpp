// Request rendering and answer extraction for provider schemas.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <optional>
#include <limits>
#include <unordered_map>

#include <zelmarik/net/errors.hpp>
#include <zelmarik/net/http.hpp>
#include <zelmarik/core/json_read.hpp>

#include "schema_rules.hpp"

namespace zelmarik::llm::detail {

using net::ProtocolError;

namespace {

// Longest server error text quoted when an answer reports an error.
constexpr std::size_t kErrorExcerpt = 500;

// Variable lookup for templates: a name is searched in this scope first, then in each parent. A
// scope whose vars is not an object, such as a string element of an $each list, is skipped.
struct Scope {
    const json* vars;
    const Scope* parent = nullptr;

    const json* find(const std::string& name) const {
        for (const Scope* s = this; s; s = s->parent)
            if (s->vars->is_object())
                if (auto it = s->vars->find(name); it != s->vars->end()) return &*it;
        return nullptr;
    }
};

// Truth of a template condition. Missing, null, false, "" and empty arrays or objects are false;
// every number, 0 included, is true.
bool truthy(const json* v) {
    if (!v || v->is_null()) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_string()) return !v->get_ref<const std::string&>().empty();
    if (v->is_array() || v->is_object()) return !v->empty();
    return true;
}

// Renders a request template against scope. A string "$name" becomes that variable's value, or
// nothing when it is absent; "$$x" gives the literal "$x"; a lone "$" and other strings stay as
// they are. Other scalars are copied. Returning nothing lets the caller drop the key or item, so
// {"a": "$x"} with no x renders as {}.
std::optional<json> render(const json& t, const Scope& scope) {
    if (t.is_string()) {
        const auto& s = t.get_ref<const std::string&>();
        if (s.size() > 1 && s[0] == '$') {
            if (s[1] == '$') return json(s.substr(1));
            if (const json* v = scope.find(s.substr(1))) return *v;
            return std::nullopt;
        }
        return t;
    }
    if (t.is_array()) {
        json out = json::array();
        for (const auto& item : t) {
            // {"$each": "list", "$item": tpl} renders tpl once per element of the named list, with
            // the element as the inner scope and the outer scope still reachable. A missing or
            // non-array list adds nothing.
            if (item.is_object() && item.contains("$each")) {
                const json* list = scope.find(item["$each"].get<std::string>());
                if (!list || !list->is_array()) continue;
                for (const auto& element : *list) {
                    Scope inner{&element, &scope};
                    if (auto r = render(item["$item"], inner)) out.push_back(std::move(*r));
                }
                continue;
            }
            if (auto r = render(item, scope)) out.push_back(std::move(*r));
        }
        return out;
    }
    if (t.is_object()) {
        // {"$if": "name", "$then": a, "$else": b} renders a when name is truthy, otherwise b, or
        // nothing when there is no $else. The object's other keys are ignored.
        if (auto cond = t.find("$if"); cond != t.end()) {
            if (truthy(scope.find(cond->get<std::string>()))) return render(t["$then"], scope);
            if (auto e = t.find("$else"); e != t.end()) return render(*e, scope);
            return std::nullopt;
        }
        json out = json::object();
        for (const auto& [k, v] : t.items()) {
            // "$merge" copies the keys of a rendered object into this one. Keys met later in the
            // iteration, including those of a later merge, overwrite earlier ones.
            if (k == "$merge") {
                if (auto m = render(v, scope); m && m->is_object())
                    for (const auto& [mk, mv] : m->items()) out[mk] = mv;
                continue;
            }
            if (auto r = render(v, scope)) out[k] = std::move(*r);
        }
        return out;
    }
    return t;
}

// The shortest decimal text of the float, read back as a double: 0.7f is sent
// as 0.7, not 0.699999988079071.
double float_for_json(float f) {
    // to_chars without a format gives the shortest text that reads back as the same float.
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, f);
    double d = f;
    std::from_chars(buf, res.ptr, d);
    return d;
}

std::string mime_type_of(const std::string& url) {
    if (url.rfind("data:", 0) == 0) {
        auto end = url.find_first_of(";,", 5);
        return url.substr(5, end == std::string::npos ? std::string::npos : end - 5);
    }
    std::string path = url.substr(0, url.find_first_of("?#"));
    auto dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == "png") return "image/png";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    if (ext == "heic") return "image/heic";
    if (ext == "heif") return "image/heif";
    return "image/jpeg";
}

// Tool-call arguments as JSON for templates: empty text becomes {}, and text that does not parse
// is sent as a JSON string.
json arguments_json(const std::string& arguments) {
    if (arguments.empty()) return json::object();
    try {
        return zelmarik::read_json(arguments, kMaxArgumentsDepth);
    } catch (const zelmarik::JsonReadError&) {
        return json(arguments);  // sent as given: the server decides
    }
}

// Adds a rendered item. With many set, an array result is spread into separate items, so one
// message can yield several entries.
void append_many(json& items, std::optional<json> rendered, bool many) {
    if (!rendered) return;
    if (many && rendered->is_array()) {
        for (auto& item : *rendered) items.push_back(std::move(item));
    } else {
        items.push_back(std::move(*rendered));
    }
}

// Content as a list of parts for merging. An array is kept as is, and a string becomes one part
// rendered from text_part with the string as "text". Anything else, or a text_part that renders
// nothing, returns nothing and blocks the merge.
std::optional<json> as_parts(const json& content, const MergeRule& rule) {
    if (content.is_array()) return content;
    if (content.is_string()) {
        json vars = {{"text", content}};
        Scope s{&vars};
        if (auto part = render(rule.text_part, s)) return json::array({std::move(*part)});
    }
    return std::nullopt;
}

// Joins neighbouring items of the same role when both have a content field that as_parts accepts:
// the later item's parts are appended to the earlier one and the later item is dropped. Two user
// messages "a" and "b" thus become one user message with the parts of "a" then "b".
json merge_consecutive(json items, const MergeRule& rule) {
    json out = json::array();
    for (auto& item : items) {
        if (!out.empty()) {
            json& last = out.back();
            if (last.is_object() && item.is_object() && last.contains(rule.role_field) &&
                item.contains(rule.role_field) && last[rule.role_field] == item[rule.role_field] &&
                last.contains(rule.content_field) && item.contains(rule.content_field)) {
                auto a = as_parts(last[rule.content_field], rule);
                auto b = as_parts(item[rule.content_field], rule);
                if (a && b) {
                    for (auto& p : *b) a->push_back(std::move(p));
                    last[rule.content_field] = std::move(*a);
                    continue;
                }
            }
        }
        out.push_back(std::move(item));
    }
    return out;
}

// Collects, in order, every node the segments lead to from node. On an array, "*" visits all
// elements and an in-range index picks one, while any other segment finds nothing. On an object, a
// segment is a key. A scalar before the last segment yields no match.
void walk_all(const json& node, const std::vector<std::string>& segs, std::size_t i, std::vector<const json*>& out) {
    if (i == segs.size()) {
        out.push_back(&node);
        return;
    }
    const std::string& seg = segs[i];
    if (node.is_array()) {
        if (seg == "*") {
            for (const auto& e : node) walk_all(e, segs, i + 1, out);
            return;
        }
        std::size_t idx = 0;
        auto res = std::from_chars(seg.data(), seg.data() + seg.size(), idx);
        // The whole segment must parse as a number, so "1a" is no index, and "-1" does not parse
        // as size_t.
        if (res.ec == std::errc() && res.ptr == seg.data() + seg.size() && idx < node.size())
            walk_all(node[idx], segs, i + 1, out);
        return;
    }
    if (node.is_object())
        if (auto it = node.find(seg); it != node.end()) walk_all(*it, segs, i + 1, out);
}

// Every condition must hold. Exists needs a non-null value and Missing needs an absent or null
// one. Equals needs an existing value equal to c.value, so it can match null.
bool conditions_hold(const Extractor& ex, const json& node, const json& root) {
    for (const auto& c : ex.where) {
        const json* v = walk_one(node, c.path, root);
        const bool present = v && !v->is_null();
        switch (c.op) {
            case Condition::Op::Exists:
                if (!present) return false;
                break;
            case Condition::Op::Missing:
                if (present) return false;
                break;
            case Condition::Op::Equals:
                if (!v || *v != c.value) return false;
                break;
        }
    }
    return true;
}

// Calls fn for each node the extractor's path reaches from root, when the extractor's event is
// empty or equals event and its conditions hold. fn gets the node and the value its value path
// reaches (from the node, or from root), or the node itself when no value path is set. A node
// whose value path finds nothing is skipped.
template <class Fn>
void each_match(const Extractor& ex, const std::string& event, const json& root, Fn&& fn) {
    if (!ex.event.empty() && ex.event != event) return;
    std::vector<const json*> nodes;
    walk_all(root, ex.path.segments, 0, nodes);
    for (const json* node : nodes) {
        if (!conditions_hold(ex, *node, root)) continue;
        const json* value = ex.value.defined ? walk_one(*node, ex.value, root) : node;
        if (value) fn(*node, *value);
    }
}

// Strings are returned as they are; other values as compact JSON.
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Holds a count to the int32 range: 3000000000 becomes 2147483647.
std::int32_t clamp32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// A token count as a server sent it. A count is a whole number from 0 up:
// a negative one, a fraction or anything else is no count (a server's
// number must never lower a total or defeat a budget: a total that is no
// count gives way to the sum of the parts), and a huge one is held to the
// int64 range (a float such as 1e300 must not be converted out of it).
std::optional<std::int64_t> token_count(const json& v) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n < 0) return std::nullopt;
        return n;
    }
    if (!v.is_number_float()) return std::nullopt;
    const double d = v.get<double>();
    if (!(d >= 0) || d != std::floor(d)) return std::nullopt;  // negative, a fraction, or NaN
    // 9223372036854775808.0 is 2^63, just above the int64 maximum, which a double cannot hold
    // exactly. From there on the count is that maximum, as for 1e300. Below it, whole values such
    // as 12.0 convert exactly to 12.
    if (d >= 9223372036854775808.0) return kMax;
    return static_cast<std::int64_t>(d);
}

// Counts are never negative here, so only upward overflow can happen, and it gives the int64
// maximum.
std::int64_t saturating_sum(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::int64_t>::max() : out;
}

}  // namespace

// The first node the path reaches, starting from root when the path says so and from node
// otherwise; nullptr when the path reaches none.
const json* walk_one(const json& node, const Path& path, const json& root) {
    std::vector<const json*> out;
    walk_all(path.from_root ? root : node, path.segments, 0, out);
    return out.empty() ? nullptr : out.front();
}

json render_request(const SchemaRules& rules, const CompletionParams& params, const std::string& model, bool stream,
                    const json& routing) {
    // Tool names by call id, for tool results that do not name their tool.
    std::unordered_map<std::string, std::string> tool_names;
    json items = json::array();
    std::string system;
    bool has_system = false;
    // Messages are rendered in order. With system_inline off, system and developer messages are
    // taken out and joined with a blank line into one system text, in their order.
    for (const auto& m : params.messages) {
        if (!rules.system_inline && (m.role == "system" || m.role == "developer")) {
            if (has_system) system += "\n\n";
            system += m.content;
            has_system = true;
            continue;
        }
        json vars = json::object();
        auto role = rules.roles.find(m.role);
        // Roles the schema maps are renamed; other roles pass as given.
        vars["role"] = role == rules.roles.end() ? m.role : role->second;
        vars["content"] = m.content;
        vars["tool_call_id"] = m.tool_call_id;
        std::string tool_name = m.tool_name;
        // A tool result without a tool name takes it from an earlier assistant tool call with the
        // same id. Calls later in the list are not yet in the map.
        if (tool_name.empty())
            if (auto it = tool_names.find(m.tool_call_id); it != tool_names.end()) tool_name = it->second;
        vars["tool_name"] = tool_name;
        vars["is_error"] = m.is_error;
        json images = json::array();
        for (const auto& url : m.image_urls) images.push_back({{"url", url}, {"mime_type", mime_type_of(url)}});
        vars["image_urls"] = std::move(images);
        json calls = json::array();
        for (const auto& tc : m.tool_calls) {
            tool_names[tc.id] = tc.name;
            // arguments is always text, "{}" when empty, while arguments_json holds the parsed
            // form.
            const std::string args = tc.arguments.empty() ? "{}" : tc.arguments;
            calls.push_back({{"id", tc.id}, {"name", tc.name}, {"arguments", args},
                             {"arguments_json", arguments_json(tc.arguments)}});
        }
        vars["tool_calls"] = std::move(calls);

        // Templates are chosen in this order: tool results, then assistant messages with tool
        // calls, then messages with images when the schema has an image template, then the text
        // template. An assistant message with both calls and images therefore uses the tool-call
        // template.
        const json* tpl = &rules.msg_text;
        if (m.role == "tool")
            tpl = &rules.msg_tool_result;
        else if (m.role == "assistant" && !m.tool_calls.empty())
            tpl = &rules.msg_tool_calls;
        else if (!m.image_urls.empty() && !rules.msg_images.is_null())
            tpl = &rules.msg_images;
        Scope scope{&vars};
        // A "$many" template may yield an array of items, each added on its own.
        if (tpl->is_object() && tpl->contains("$many"))
            append_many(items, render((*tpl)["$many"], scope), true);
        else
            append_many(items, render(*tpl, scope), false);
    }
    if (rules.merge) items = merge_consecutive(std::move(items), *rules.merge);

    json tools = json::array();
    for (const auto& t : params.tools) {
        json vars = {{"name", t.name},
                     {"description", t.description},
                     {"parameters", t.parameters.is_null() ? json{{"type", "object"}, {"properties", json::object()}}
                                                           : t.parameters}};
        Scope scope{&vars};
        if (auto r = render(rules.tool, scope)) tools.push_back(std::move(*r));
    }

    json vars = json::object();
    vars["model"] = model;
    vars["messages"] = std::move(items);
    vars["tools"] = std::move(tools);
    vars["temperature"] = float_for_json(params.temperature);
    // A negative max_tokens means none was given. The schema's default is used if it has one;
    // otherwise the variable stays unset and "$max_tokens" renders nothing.
    if (params.max_tokens >= 0)
        vars["max_tokens"] = params.max_tokens;
    else if (rules.max_tokens_default)
        vars["max_tokens"] = *rules.max_tokens_default;
    // Set only when a system text was collected, so "$system" drops out otherwise.
    if (has_system) vars["system"] = system;
    vars["stream"] = stream;
    Scope scope{&vars};
    // Body keys are set in this order, each overriding the last: the rendered body, then
    // stream_body keys when streaming, then routing under routing_field, then params.extra.
    json body = render(rules.body, scope).value_or(json::object());
    if (stream)
        if (auto extra = render(rules.stream_body, scope); extra && extra->is_object())
            for (const auto& [k, v] : extra->items()) body[k] = v;
    if (!routing.is_null() && !rules.routing_field.empty()) body[rules.routing_field] = routing;
    if (params.extra.is_object())
        for (const auto& [k, v] : params.extra.items()) body[k] = v;
    return body;
}

// The WebSocket message for a request body, with the body given as "body". When the template
// renders nothing, the body itself is sent.
json render_ws_message(const SchemaRules& rules, const json& body) {
    json vars = {{"body", body}};
    Scope scope{&vars};
    return render(rules.ws_message, scope).value_or(body);
}

Accumulator::Accumulator(const SchemaRules& rules, std::string schema_name, const ChunkCallback* on_chunk,
                         std::vector<std::string> secrets, std::string host)
    : rules_(rules),
      schema_name_(std::move(schema_name)),
      on_chunk_(on_chunk),
      secrets_(std::move(secrets)),
      host_(std::move(host)) {}

// A whole answer is read with the response rules and no event name, and no chunks go out even when
// a callback was given.
void Accumulator::whole(const json& body) { apply(rules_.response, "", body, false); }

namespace {

// Whether an alternative of a streamed event is the first one.
bool first_choice(const json& choice) {
    // Non-objects and objects with no index or a null index count as the first choice, and so does
    // index 0.
    if (!choice.is_object()) return true;
    auto index = choice.find("index");
    return index == choice.end() || index->is_null() || (index->is_number() && *index == 0);
}

// The event without its other alternatives, or nullptr when it has none.
std::optional<json> only_first_choice(const json& data, const Path& choices) {
    // Only a path relative to the event with at least one segment can be cut. Nothing is returned
    // when every choice is a first one, and the event is then used as it came.
    if (!choices.defined || choices.from_root || choices.segments.empty()) return std::nullopt;
    const json* list = walk_one(data, choices, data);
    if (!list || !list->is_array() || std::all_of(list->begin(), list->end(), first_choice)) return std::nullopt;
    // The copy is walked along the same segments, each step checked to be an object, and the list
    // there is replaced by its first-choice elements.
    json copy = data;
    json* node = &copy;
    for (const auto& seg : choices.segments) {
        if (!node->is_object()) return std::nullopt;
        node = &(*node)[seg];
    }
    json kept = json::array();
    for (auto& c : *node)
        if (first_choice(c)) kept.push_back(std::move(c));
    *node = std::move(kept);
    return copy;
}

}  // namespace

void Accumulator::event(const std::string& name, const json& data) {
    // The event name is the SSE event name, or else a string "type" field of the data.
    std::string ev = name;
    if (ev.empty() && data.is_object())
        if (auto t = data.find("type"); t != data.end() && t->is_string()) ev = t->get<std::string>();
    // A terminal event name sets terminal_, which complete_http reads to stop taking events.
    if (std::find(rules_.stream_terminal_events.begin(), rules_.stream_terminal_events.end(), ev) !=
        rules_.stream_terminal_events.end())
        terminal_ = true;
    // When one event holds several alternatives, only the first is read, so text from the others
    // is not mixed into the answer.
    if (auto filtered = only_first_choice(data, rules_.stream_choice)) {
        apply(rules_.stream, ev, *filtered, true);
        return event_final(ev, *filtered);
    }
    apply(rules_.stream, ev, data, true);
    event_final(ev, data);
}

void Accumulator::event_final(const std::string& ev, const json& data) {
    // A stream_final extractor's value is a whole answer. It is read by a fresh Accumulator with
    // the response rules, and the last match becomes final_, which finish() merges.
    for (const auto& ex : rules_.stream_final) {
        each_match(ex, ev, data, [&](const json&, const json& value) {
            Accumulator whole_answer(rules_, schema_name_, nullptr, secrets_, host_);
            whole_answer.whole(value);
            final_ = whole_answer.finish();
            recognised_ = recognised_ || whole_answer.recognised();
        });
    }
}

void Accumulator::apply(const ReadRules& rules, const std::string& ev, const json& root, bool chunks) {
    // Remembers the last rules applied, whose tool_calls_stop_reason finish() uses.
    stream_rules_ = &rules;
    // Error extractors run first: any non-null value aborts with a ProtocolError quoting it,
    // before text or calls are taken.
    for (const auto& ex : rules.error) {
        const json* found = nullptr;
        each_match(ex, ev, root, [&](const json&, const json& v) {
            if (!found && !v.is_null()) found = &v;
        });
        if (found)
            throw ProtocolError(schema_name_ + ": " + (host_.empty() ? std::string("the server") : host_) +
                                " reported an error: " +
                                server_excerpt(text_of(*found), secrets_, kErrorExcerpt, ExcerptStyle::one_line));
    }
    for (const auto& ex : rules.text)
        each_match(ex, ev, root, [&](const json&, const json& v) {
            // Only strings count. An empty string still marks the answer recognised but adds
            // nothing and sends no chunk.
            if (!v.is_string()) return;
            recognised_ = true;
            const auto& piece = v.get_ref<const std::string&>();
            if (piece.empty()) return;
            text_ += piece;
            // Chunks go out only for streamed events and only when the callback is set.
            if (chunks && on_chunk_ && *on_chunk_) (*on_chunk_)(piece);
        });
    for (const auto& ex : rules.reasoning)
        each_match(ex, ev, root, [&](const json&, const json& v) {
            if (!v.is_string()) return;
            recognised_ = true;
            reasoning_ += v.get_ref<const std::string&>();
        });
    for (const auto& rule : rules.tool_calls) {
        each_match(rule, ev, root, [&](const json& node, const json&) {
            recognised_ = true;
            std::optional<std::string> key;
            // The key, read from the key path relative to the matched node, joins the pieces of
            // one call across events.
            if (rule.key.defined)
                if (const json* k = walk_one(node, rule.key, root); k && !k->is_null()) key = text_of(*k);
            Call* call = nullptr;
            if (key) {
                // A known key continues its call, and an unknown key starts a new one.
                if (auto it = call_by_key_.find(*key); it != call_by_key_.end()) call = &calls_[it->second];
            } else if (!rule.id.defined && !rule.name.defined && !rule.arguments.defined && !calls_.empty()) {
                call = &calls_.back();  // a keyless delta continues the last call
            }
            if (!call) {
                // Each call becomes a tool run and a message: an answer may
                // ask for only so many.
                if (calls_.size() == kMaxToolCalls)
                    throw ProtocolError(schema_name_ + ": the response from " +
                                        (host_.empty() ? std::string("the server") : host_) + " asks for more than " +
                                        std::to_string(kMaxToolCalls) + " tool calls");
                if (key) call_by_key_[*key] = calls_.size();
                calls_.push_back(Call{key, {}, {}, {}});
                call = &calls_.back();
            }
            // id and name are set only from non-empty strings, so a later delta with an empty name
            // keeps the one already read.
            if (rule.id.defined)
                if (const json* v = walk_one(node, rule.id, root); v && v->is_string() && !v->get_ref<const std::string&>().empty())
                    call->id = v->get<std::string>();
            if (rule.name.defined)
                if (const json* v = walk_one(node, rule.name, root); v && v->is_string() && !v->get_ref<const std::string&>().empty())
                    call->name = v->get<std::string>();
            // arguments replaces what came before, as text or compact JSON, while arguments_delta
            // appends string pieces.
            if (rule.arguments.defined)
                if (const json* v = walk_one(node, rule.arguments, root); v && !v->is_null())
                    call->arguments = text_of(*v);
            if (rule.arguments_delta.defined)
                if (const json* v = walk_one(node, rule.arguments_delta, root); v && v->is_string())
                    call->arguments += v->get<std::string>();
        });
    }
    for (const auto& ex : rules.stop_reason)
        each_match(ex, ev, root, [&](const json&, const json& v) {
            // The last non-empty stop reason wins, renamed by stop_reason_map when listed there.
            if (!v.is_string() || v.get_ref<const std::string&>().empty()) return;
            recognised_ = true;
            auto m = rules.stop_reason_map.find(v.get<std::string>());
            stop_ = m == rules.stop_reason_map.end() ? v.get<std::string>() : m->second;
        });
    // The last token count found wins. A number that is no count still marks the answer recognised
    // but keeps the earlier value.
    auto count = [&](const std::vector<Extractor>& list, std::optional<std::int64_t>& slot) {
        for (const auto& ex : list)
            each_match(ex, ev, root, [&](const json&, const json& v) {
                if (!v.is_number()) return;
                recognised_ = true;
                if (auto n = token_count(v)) slot = *n;
            });
    };
    count(rules.prompt_tokens, prompt_);
    count(rules.completion_tokens, completion_);
    count(rules.total_tokens, total_);
}

// Parses the arguments of every call, final_'s included, under in_time. Empty arguments are
// skipped, since finish() sends them as "{}".
void Accumulator::check_tool_arguments(bool streamed, const std::function<void()>& in_time) const {
    auto check = [&](const std::string& name, const std::string& arguments) {
        if (arguments.empty()) return;
        try {
            (void)zelmarik::read_json(arguments, kMaxArgumentsDepth, in_time);
        } catch (const zelmarik::JsonReadError& e) {
            const std::string call = schema_name_ + ": the arguments of tool call \"" +
                                     server_excerpt(name, secrets_, 100, ExcerptStyle::one_line) + "\" from " +
                                     (host_.empty() ? std::string("the server") : host_);
            if (e.kind() == zelmarik::JsonReadError::Kind::too_deep)
                throw ProtocolError(call + " nest deeper than " + std::to_string(kMaxArgumentsDepth) + " levels");
            if (e.kind() == zelmarik::JsonReadError::Kind::too_many)
                throw ProtocolError(call + " hold more than " + std::to_string(zelmarik::kMaxJsonValues) + " values");
            // A whole answer keeps arguments that fail only as JSON and passes them on as given.
            // Nesting and size limits fail in both cases.
            if (streamed) throw ProtocolError(call + " are not valid JSON (the stream ended inside them?)");
        }
    };
    for (const Call& c : calls_) check(c.name, c.arguments);
    if (final_)
        for (const ToolCall& c : final_->message.tool_calls) check(c.name, c.arguments);
}

ChatCompletion Accumulator::finish() {
    ChatCompletion out;
    out.message.role = "assistant";
    out.message.content = text_;
    out.message.reasoning = reasoning_;
    for (std::size_t i = 0; i < calls_.size(); ++i) {
        const Call& c = calls_[i];
        // A call without an id is named by its position: the third call becomes "call_2".
        out.message.tool_calls.push_back(ToolCall{c.id.empty() ? "call_" + std::to_string(i) : c.id, c.name,
                                                  c.arguments.empty() ? "{}" : c.arguments});
    }
    if (!stop_.empty()) out.stop_reason = stop_;
    const std::string& on_tools = stream_rules_ ? stream_rules_->tool_calls_stop_reason : std::string();
    // When there are calls and the last rules applied set a tool_calls_stop_reason, a missing or
    // "stop" reason is replaced by it. So an answer that asks for tools does not read as finished.
    if (!calls_.empty() && !on_tools.empty() && (stop_.empty() || out.stop_reason == "stop"))
        out.stop_reason = on_tools;
    out.usage.prompt_tokens = clamp32(prompt_.value_or(0));
    out.usage.completion_tokens = clamp32(completion_.value_or(0));
    // A server total wins; otherwise prompt plus completion is used, capped at the int64 maximum.
    // Each count is then clamped to int32, so prompt 10 and completion 5 with no total give 15.
    out.usage.total_tokens = clamp32(total_ ? *total_ : saturating_sum(prompt_.value_or(0), completion_.value_or(0)));

    // A final answer from stream_final wins field by field. Its empty content, reasoning and tool
    // calls, an all-zero usage and an "unknown" stop reason are filled from the gathered ones.
    if (final_) {
        ChatCompletion f = std::move(*final_);
        if (f.message.content.empty()) f.message.content = std::move(out.message.content);
        if (f.message.reasoning.empty()) f.message.reasoning = std::move(out.message.reasoning);
        if (f.message.tool_calls.empty()) f.message.tool_calls = std::move(out.message.tool_calls);
        if (f.usage.total_tokens == 0 && f.usage.prompt_tokens == 0 && f.usage.completion_tokens == 0)
            f.usage = out.usage;
        if (f.stop_reason == "unknown") f.stop_reason = out.stop_reason;
        return f;
    }
    return out;
}

}  // namespace zelmarik::llm::detail
