// Provider schemas: a schema document checked and compiled into rules, and the
// built-in schemas by name; every fault is a SchemaError naming where.
#include <zelmarik/net/errors.hpp>
#include <zelmarik/llm/schema.hpp>

#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/json_read.hpp>

#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "schema_rules.hpp"

namespace zelmarik::llm {

// Every fault found while loading or checking a schema reaches callers as this one exception type;
// its message already names the schema and the spot, so callers can show it as it is.
SchemaError::SchemaError(const std::string& message) : std::runtime_error(message) {}
SchemaError::~SchemaError() = default;

namespace detail {
// Pairs of built-in schema name and JSON text. builtin_names lists the names in this order, and
// load matches a requested name against them before it tries to open any file.
const std::vector<std::pair<std::string_view, std::string_view>>& builtin_schema_sources();
}

namespace {

using detail::Condition;
using detail::Extractor;
using detail::Path;
using detail::ReadRules;
using detail::ToolRule;

// A document may leave out "format"; parse then uses this value, so only a document that names a
// different format is rejected.
constexpr const char* kFormat = "zelmarik.provider-schema/1";
// 1 << 20 is 1,048,576 bytes. load checks the size after each 8 KiB chunk it reads, so any file
// longer than this fails before it is parsed.
constexpr std::size_t kMaxSchemaFileBytes = 1u << 20;
// Nesting a schema file may have (its request templates are rendered level
// by level).
constexpr std::size_t kMaxSchemaDepth = 128;

// A file name as messages show it: bytes that are not UTF-8 as \xNN, so
// that every message is valid UTF-8.
std::string shown_name(std::string_view name) {
    // The table maps a nibble to its lower-case hex digit. For the byte 0xC3 on its own, b >> 4 is
    // 12 and gives 'c', b & 15 is 3 and gives '3', so the output is \xc3.
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        // A result of 0 means no valid UTF-8 sequence starts at i. Only that one byte is escaped,
        // and the scan goes on at the next byte, so a valid character after a bad byte is kept as
        // it is.
        const std::size_t n = canonical::utf8_length_at(name, i);
        if (n == 0) {
            const auto b = static_cast<unsigned char>(name[i++]);
            out += "\\x";
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
            continue;
        }
        out.append(name, i, n);
        i += n;
    }
    return out;
}

// Parses with the schema depth limit and turns every JsonReadError into a SchemaError. Too-deep
// input gets its own message; any other fault reports the reader's text and the byte offset.
json read_schema_text(std::string_view text, const std::string& shown) {
    try {
        return zelmarik::read_json(text, kMaxSchemaDepth);
    } catch (const zelmarik::JsonReadError& e) {
        if (e.kind() == zelmarik::JsonReadError::Kind::too_deep)
            throw SchemaError("schema file " + shown + " is nested deeper than " + std::to_string(kMaxSchemaDepth) +
                              " levels");
        throw SchemaError("schema file " + shown + " is not valid JSON: " + e.what() + " (at byte " +
                          std::to_string(e.byte()) + ")");
    }
}

// Holds the origin that begins every message. All of its checks report through fail, which throws,
// so a parse stops at the first fault it finds.
class Checker {
public:
    explicit Checker(std::string origin) : origin_(std::move(origin)) {}

    // For origin "\"openai\"" and where "request.body", the message reads: schema "openai":
    // request.body: <what>. An empty where (a top-level key) drops the middle part.
    [[noreturn]] void fail(const std::string& where, const std::string& what) const {
        throw SchemaError("schema " + origin_ + ": " + (where.empty() ? "" : where + ": ") + what);
    }

    // Each key is compared with the whole allowed list, so the cost grows with keys × allowed. A
    // value that is not an object fails here, which makes keys double as the object-type check for
    // the sections it is given.
    void keys(const json& obj, const std::string& where, std::initializer_list<const char*> allowed) const {
        if (!obj.is_object()) fail(where, "must be an object");
        for (const auto& item : obj.items()) {
            bool ok = false;
            for (const char* a : allowed) ok = ok || item.key() == a;
            if (!ok) fail(where, "unknown key \"" + item.key() + "\"");
        }
    }

    // A missing key returns fallback unless required. A key that is present but not a string
    // always fails, even when it is optional.
    std::string text(const json& obj, const char* key, const std::string& where, bool required,
                     std::string fallback = {}) const {
        auto it = obj.find(key);
        if (it == obj.end()) {
            if (required) fail(where, std::string("missing \"") + key + "\"");
            return fallback;
        }
        if (!it->is_string()) fail(where + "." + key, "must be a string");
        return it->get<std::string>();
    }

    // "/choices.0.delta" gives from_root with segments choices, 0, delta. "" and "/" give a
    // defined path with no segments. "a..b", "a." and ".a" fail on their empty segment. Segments
    // are stored as text; "*" and digits get no meaning here.
    Path path(const json& value, const std::string& where) const {
        if (!value.is_string()) fail(where, "a path must be a string");
        std::string s = value.get<std::string>();
        Path p;
        p.defined = true;
        if (!s.empty() && s.front() == '/') {
            p.from_root = true;
            s.erase(0, 1);
        }
        if (s.empty()) return p;
        std::size_t start = 0;
        while (true) {
            auto dot = s.find('.', start);
            std::string seg = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            if (seg.empty()) fail(where, "empty segment in path \"" + value.get<std::string>() + "\"");
            p.segments.push_back(std::move(seg));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        return p;
    }

    void extractor_fields(Extractor& ex, const json& value, const std::string& where) const {
        if (value.is_string()) {
            ex.path = path(value, where);
            return;
        }
        // An extractor is a bare path string or an object with a "path"; other keys of the object
        // are checked by the caller, not here.
        if (!value.is_object()) fail(where, "an extractor must be a path string or an object");
        auto p = value.find("path");
        if (p == value.end()) fail(where, "missing \"path\"");
        ex.path = path(*p, where + ".path");
        ex.event = text(value, "event", where, false);
        if (auto v = value.find("value"); v != value.end()) ex.value = path(*v, where + ".value");
        if (auto w = value.find("where"); w != value.end()) {
            if (!w->is_object()) fail(where + ".where", "must be an object");
            for (const auto& [k, cond] : w->items()) {
                Condition c;
                // Each key under "where" is read as a path from the event. Its value is either a
                // one-key object {"$exists": true|false}, which becomes an Exists or Missing test,
                // or any other JSON value kept in c.value to compare against.
                c.path = path(json(k), where + ".where");
                // An object that has "$exists" next to any other key has a size other than 1, so
                // it is kept whole as a literal value and is not treated as a test.
                if (cond.is_object() && cond.size() == 1 && cond.contains("$exists")) {
                    const json& e = cond["$exists"];
                    if (!e.is_boolean()) fail(where + ".where." + k, "\"$exists\" takes true or false");
                    c.op = e.get<bool>() ? Condition::Op::Exists : Condition::Op::Missing;
                } else {
                    c.value = cond;
                }
                ex.where.push_back(std::move(c));
            }
        }
    }

    // A missing key yields an empty list, so every extractor list in a section is optional.
    std::vector<Extractor> extractors(const json& section, const char* key, const std::string& where) const {
        std::vector<Extractor> out;
        auto it = section.find(key);
        if (it == section.end()) return out;
        const std::string w = where + "." + key;
        if (!it->is_array()) fail(w, "must be a list of extractors");
        for (std::size_t i = 0; i < it->size(); ++i) {
            const std::string wi = w + "[" + std::to_string(i) + "]";
            Extractor ex;
            extractor_fields(ex, (*it)[i], wi);
            // The keys check runs after extractor_fields, so a bad path is reported before an
            // unknown key in the same object. A bare string extractor has no keys to check.
            if ((*it)[i].is_object())
                keys((*it)[i], wi, {"event", "path", "where", "value"});
            out.push_back(std::move(ex));
        }
        return out;
    }

    std::vector<ToolRule> tool_rules(const json& section, const std::string& where) const {
        std::vector<ToolRule> out;
        auto it = section.find("tool_calls");
        if (it == section.end()) return out;
        const std::string w = where + ".tool_calls";
        if (!it->is_array()) fail(w, "must be a list of tool-call rules");
        for (std::size_t i = 0; i < it->size(); ++i) {
            const std::string wi = w + "[" + std::to_string(i) + "]";
            const json& r = (*it)[i];
            // keys runs first here, so a tool-call rule must be an object; the bare path-string
            // form that plain extractors accept is rejected.
            keys(r, wi, {"event", "path", "where", "value", "key", "id", "name", "arguments", "arguments_delta"});
            ToolRule rule;
            extractor_fields(rule, r, wi);
            auto sub = [&](const char* k, Path& p) {
                if (auto f = r.find(k); f != r.end()) p = path(*f, wi + "." + k);
            };
            sub("key", rule.key);
            sub("id", rule.id);
            sub("name", rule.name);
            sub("arguments", rule.arguments);
            sub("arguments_delta", rule.arguments_delta);
            // A rule takes its arguments either whole or as deltas; when it names both, parse
            // fails.
            if (rule.arguments.defined && rule.arguments_delta.defined)
                fail(wi, "give \"arguments\" or \"arguments_delta\", not both");
            out.push_back(std::move(rule));
        }
        return out;
    }

    // Only the extraction rules are read here. The extra stream keys (done, final,
    // terminal_events, choice, same_as_response) are just allowed, and parse reads them from the
    // same section.
    ReadRules read_rules(const json& section, const std::string& where, bool streaming) const {
        if (streaming)
            keys(section, where, {"error", "text", "reasoning", "tool_calls", "stop_reason", "stop_reason_map",
                                  "tool_calls_stop_reason", "usage", "done", "final", "same_as_response",
                                  "terminal_events", "choice"});
        else
            keys(section, where, {"error", "text", "reasoning", "tool_calls", "stop_reason", "stop_reason_map",
                                  "tool_calls_stop_reason", "usage"});
        ReadRules r;
        r.error = extractors(section, "error", where);
        r.text = extractors(section, "text", where);
        r.reasoning = extractors(section, "reasoning", where);
        r.stop_reason = extractors(section, "stop_reason", where);
        r.tool_calls = tool_rules(section, where);
        // Each entry renames one vendor stop reason to an engine one. Every value must be a string
        // or the whole schema fails.
        if (auto m = section.find("stop_reason_map"); m != section.end()) {
            if (!m->is_object()) fail(where + ".stop_reason_map", "must be an object of strings");
            for (const auto& [k, v] : m->items()) {
                if (!v.is_string()) fail(where + ".stop_reason_map." + k, "must be a string");
                r.stop_reason_map[k] = v.get<std::string>();
            }
        }
        r.tool_calls_stop_reason = text(section, "tool_calls_stop_reason", where, false);
        // usage must be an object with at most the three token keys; each one is an extractor list
        // and may be left out.
        if (auto u = section.find("usage"); u != section.end()) {
            const std::string wu = where + ".usage";
            keys(*u, wu, {"prompt_tokens", "completion_tokens", "total_tokens"});
            r.prompt_tokens = extractors(*u, "prompt_tokens", wu);
            r.completion_tokens = extractors(*u, "completion_tokens", wu);
            r.total_tokens = extractors(*u, "total_tokens", wu);
        }
        return r;
    }

    // Checks a template: known variables only, well-formed directives.
    void tmpl(const json& t, const std::string& where, const std::set<std::string>& vars, bool top_message = false) const {
        // Every variable a template uses must be in the set given for its kind of template, so a
        // misspelt "$modle" fails while the schema loads.
        auto var = [&](const std::string& ref, const std::string& w) {
            if (!vars.count(ref)) fail(w, "unknown variable \"$" + ref + "\"");
        };
        if (t.is_string()) {
            const auto& s = t.get_ref<const std::string&>();
            // Only a string that starts with "$" followed by something other than "$" names a
            // variable: "$model" is checked, while "$" and "$$x" count as literal text here.
            if (s.size() > 1 && s[0] == '$' && s[1] != '$') var(s.substr(1), where);
            return;
        }
        if (t.is_array()) {
            // Array items recurse without top_message, so "$many" is rejected anywhere inside a
            // list.
            for (std::size_t i = 0; i < t.size(); ++i) tmpl(t[i], where + "[" + std::to_string(i) + "]", vars);
            return;
        }
        if (!t.is_object()) return;
        // The directives are tried in the order $if, $each, $many. An object that holds one of
        // them may hold only that directive's own keys, so mixing two directives or adding plain
        // fields fails in keys.
        if (t.contains("$if")) {
            keys(t, where, {"$if", "$then", "$else"});
            if (!t["$if"].is_string()) fail(where, "\"$if\" names a variable (without \"$\")");
            var(t["$if"].get<std::string>(), where);
            if (!t.contains("$then")) fail(where, "\"$if\" needs \"$then\"");
            // The branches of $if pass top_message on, so a whole-message template may choose
            // between two "$many" forms. $item below does not pass it on.
            tmpl(t["$then"], where + ".$then", vars, top_message);
            if (t.contains("$else")) tmpl(t["$else"], where + ".$else", vars, top_message);
            return;
        }
        if (t.contains("$each")) {
            keys(t, where, {"$each", "$item"});
            if (!t["$each"].is_string()) fail(where, "\"$each\" names a list variable (without \"$\")");
            var(t["$each"].get<std::string>(), where);
            if (!t.contains("$item")) fail(where, "\"$each\" needs \"$item\"");
            tmpl(t["$item"], where + ".$item", vars);
            return;
        }
        if (t.contains("$many")) {
            if (!top_message) fail(where, "\"$many\" is allowed only as a whole message template");
            keys(t, where, {"$many"});
            if (!t["$many"].is_array()) fail(where, "\"$many\" takes a list");
            tmpl(t["$many"], where + ".$many", vars);
            return;
        }
        for (const auto& [k, v] : t.items()) {
            // The "$merge" value must be a string. The recursion below then checks it against vars
            // when it starts with "$". Any other key starting with "$" fails as an unknown
            // directive.
            if (k == "$merge") {
                if (!v.is_string()) fail(where, "\"$merge\" takes a variable");
            } else if (!k.empty() && k[0] == '$') {
                fail(where, "unknown directive \"" + k + "\"");
            }
            tmpl(v, where + "." + k, vars);
        }
    }

private:
    std::string origin_;
};

// Variables allowed in the body and stream_body templates.
const std::set<std::string> kBodyVars = {"model", "messages", "tools", "temperature", "max_tokens", "system", "stream"};
// Variables allowed in the tool template, one of which is built per tool.
const std::set<std::string> kToolVars = {"name", "description", "parameters"};
// Variables allowed in the four message templates, text, images, tool_calls and tool_result, which
// share this set.
const std::set<std::string> kMessageVars = {"role", "content", "tool_call_id", "tool_name", "is_error", "image_urls",
                                            "tool_calls", "url", "mime_type", "id", "name", "arguments",
                                            "arguments_json"};

// A header name must be non-empty with no colon, space, tab, CR or LF. A value may not hold CR or
// LF, so neither can add a header line. For auth, the prefix is checked as the value.
void check_header(const Checker& c, const std::string& where, const std::string& name, const std::string& value) {
    if (name.empty() || name.find_first_of(":\r\n \t") != std::string::npos)
        c.fail(where, "invalid header name \"" + name + "\"");
    if (value.find_first_of("\r\n") != std::string::npos) c.fail(where, "header values must not contain line breaks");
}

}  // namespace

// The rules are allocated here and never replaced, so rules() can always dereference rules_.
Schema::Schema() : rules_(std::make_unique<detail::SchemaRules>()) {}
Schema::~Schema() = default;

std::vector<std::string> Schema::builtin_names() {
    std::vector<std::string> names;
    for (const auto& [name, text] : detail::builtin_schema_sources()) names.emplace_back(name);
    return names;
}

// Checks the whole document key by key and fills a new Schema as it goes. The first fault throws a
// SchemaError, so no partial schema is ever returned.
std::shared_ptr<const Schema> Schema::parse(const json& doc, const std::string& origin) {
    Checker c(origin);
    c.keys(doc, "", {"format", "name", "description", "base_url", "endpoint", "stream_endpoint", "auth", "headers",
                     "request", "response", "stream", "websocket"});
    std::shared_ptr<Schema> s(new Schema());
    const std::string format = c.text(doc, "format", "", false, kFormat);
    if (format != kFormat) c.fail("format", "unsupported format \"" + format + "\" (expected \"" + kFormat + "\")");
    s->name = c.text(doc, "name", "", true);
    if (s->name.empty()) c.fail("name", "must not be empty");
    s->description = c.text(doc, "description", "", false);
    s->base_url = c.text(doc, "base_url", "", false);
    s->endpoint = c.text(doc, "endpoint", "", true);
    // stream_endpoint defaults to endpoint. Both must start with "/", and a fault in either one is
    // reported under "endpoint".
    s->stream_endpoint = c.text(doc, "stream_endpoint", "", false, s->endpoint);
    for (const auto* ep : {&s->endpoint, &s->stream_endpoint})
        if (ep->empty() || ep->front() != '/') c.fail("endpoint", "an endpoint must start with \"/\"");
    if (auto a = doc.find("auth"); a != doc.end()) {
        // An "auth" section must name a header; its prefix is optional, and the name and prefix
        // must pass the header rules.
        c.keys(*a, "auth", {"header", "prefix"});
        s->auth_header = c.text(*a, "header", "auth", true);
        s->auth_prefix = c.text(*a, "prefix", "auth", false);
        check_header(c, "auth", s->auth_header, s->auth_prefix);
    }
    if (auto h = doc.find("headers"); h != doc.end()) {
        if (!h->is_object()) c.fail("headers", "must be an object of strings");
        for (const auto& [k, v] : h->items()) {
            if (!v.is_string()) c.fail("headers." + k, "must be a string");
            check_header(c, "headers", k, v.get<std::string>());
            s->headers.emplace_back(k, v.get<std::string>());
        }
    }

    auto& r = *s->rules_;
    auto req_it = doc.find("request");
    if (req_it == doc.end()) c.fail("", "missing \"request\"");
    const json& req = *req_it;
    c.keys(req, "request", {"system", "routing_field", "max_tokens_default", "roles", "merge_consecutive", "body",
                            "stream_body", "tool", "messages"});
    const std::string system = c.text(req, "system", "request", false, "inline");
    if (system != "inline" && system != "field") c.fail("request.system", "must be \"inline\" or \"field\"");
    r.system_inline = system == "inline";
    r.routing_field = c.text(req, "routing_field", "request", false, "provider");
    // A null max_tokens_default counts as absent. 0, a negative number or a non-integer such as
    // 1.5 fails.
    if (auto m = req.find("max_tokens_default"); m != req.end() && !m->is_null()) {
        if (!m->is_number_integer() || m->get<std::int64_t>() <= 0)
            c.fail("request.max_tokens_default", "must be a positive integer");
        r.max_tokens_default = m->get<std::int64_t>();
    }
    if (auto roles = req.find("roles"); roles != req.end()) {
        if (!roles->is_object()) c.fail("request.roles", "must be an object of strings");
        for (const auto& [k, v] : roles->items()) {
            if (!v.is_string()) c.fail("request.roles." + k, "must be a string");
            r.roles[k] = v.get<std::string>();
        }
    }
    // A null merge_consecutive counts as absent, so r.merge is left unset. Otherwise both field
    // names and a text_part template are needed, and that template may use only $text.
    if (auto m = req.find("merge_consecutive"); m != req.end() && !m->is_null()) {
        c.keys(*m, "request.merge_consecutive", {"role_field", "content_field", "text_part"});
        detail::MergeRule mr;
        mr.role_field = c.text(*m, "role_field", "request.merge_consecutive", true);
        mr.content_field = c.text(*m, "content_field", "request.merge_consecutive", true);
        if (!m->contains("text_part")) c.fail("request.merge_consecutive", "missing \"text_part\"");
        mr.text_part = (*m)["text_part"];
        c.tmpl(mr.text_part, "request.merge_consecutive.text_part", {"text"});
        r.merge = std::move(mr);
    }
    if (!req.contains("body") || !req["body"].is_object()) c.fail("request.body", "missing, or not an object");
    r.body = req["body"];
    c.tmpl(r.body, "request.body", kBodyVars);
    // stream_body defaults to an empty object, so a non-streaming body needs no stream overrides.
    r.stream_body = req.value("stream_body", json::object());
    if (!r.stream_body.is_object()) c.fail("request.stream_body", "must be an object");
    c.tmpl(r.stream_body, "request.stream_body", kBodyVars);
    // With no "tool" template, each tool is built from its three variables under the same key
    // names.
    r.tool = req.value("tool", json::object({{"name", "$name"}, {"description", "$description"},
                                             {"parameters", "$parameters"}}));
    c.tmpl(r.tool, "request.tool", kToolVars);
    auto msgs = req.find("messages");
    if (msgs == req.end()) c.fail("request", "missing \"messages\"");
    // messages must be an object. Text, tool_calls and tool_result templates are required and
    // images is optional; only these four may appear at the top with "$many".
    c.keys(*msgs, "request.messages", {"text", "images", "tool_calls", "tool_result"});
    auto message = [&](const char* kind, json& out, bool required) {
        auto it = msgs->find(kind);
        if (it == msgs->end()) {
            if (required) c.fail("request.messages", std::string("missing \"") + kind + "\"");
            return;
        }
        out = *it;
        c.tmpl(out, std::string("request.messages.") + kind, kMessageVars, true);
    };
    message("text", r.msg_text, true);
    message("images", r.msg_images, false);
    message("tool_calls", r.msg_tool_calls, true);
    message("tool_result", r.msg_tool_result, true);

    auto resp = doc.find("response");
    if (resp == doc.end()) c.fail("", "missing \"response\"");
    r.response = c.read_rules(*resp, "response", false);
    if (auto st = doc.find("stream"); st != doc.end()) {
        // With "same_as_response": true the stream reuses the response rules and may add only
        // done, terminal_events and choice. Any other value of it, false included, leads to full
        // streaming rules plus "final".
        if (st->is_object() && st->value("same_as_response", false)) {
            c.keys(*st, "stream", {"same_as_response", "done", "terminal_events", "choice"});
            r.stream = r.response;
        } else {
            r.stream = c.read_rules(*st, "stream", true);
            r.stream_final = c.extractors(*st, "final", "stream");
        }
        // done, terminal_events and choice are read in both branches. With no "stream" section at
        // all they stay empty and the stream uses the response rules.
        r.stream_done = c.text(*st, "done", "stream", false);
        if (auto te = st->find("terminal_events"); te != st->end()) {
            if (!te->is_array()) c.fail("stream.terminal_events", "must be a list of event names");
            for (const auto& e : *te) {
                if (!e.is_string()) c.fail("stream.terminal_events", "must hold strings");
                r.stream_terminal_events.push_back(e.get<std::string>());
            }
        }
        if (auto ch = st->find("choice"); ch != st->end()) r.stream_choice = c.path(*ch, "stream.choice");
    } else {
        r.stream = r.response;
    }
    if (auto ws = doc.find("websocket"); ws != doc.end()) {
        c.keys(*ws, "websocket", {"endpoint", "message", "terminal_events"});
        r.ws_endpoint = c.text(*ws, "endpoint", "websocket", true);
        if (r.ws_endpoint.empty() || r.ws_endpoint.front() != '/')
            c.fail("websocket.endpoint", "an endpoint must start with \"/\"");
        // The WebSocket message defaults to "$body", the built request body as it is. A custom
        // template may use only $body.
        r.ws_message = ws->value("message", json("$body"));
        c.tmpl(r.ws_message, "websocket.message", {"body"});
        auto te = ws->find("terminal_events");
        // A WebSocket schema must list at least one terminal event name; an empty or missing list
        // fails.
        if (te == ws->end() || !te->is_array() || te->empty())
            c.fail("websocket.terminal_events", "must be a non-empty list of event names");
        for (const auto& e : *te) {
            if (!e.is_string()) c.fail("websocket.terminal_events", "must hold strings");
            r.ws_terminal_events.push_back(e.get<std::string>());
        }
        s->has_websocket = true;
    }
    return s;
}

// A built-in name is matched first and exactly, so a file named like a built-in is never read by
// its bare name. Anything else is opened as a path.
std::shared_ptr<const Schema> Schema::load(const std::string& name_or_path) {
    for (const auto& [name, text] : detail::builtin_schema_sources()) {
        if (name != name_or_path) continue;
        // Built-in schemas are parsed once; schemas are immutable once made.
        // Held only for the lookup and a built-in's parse (no I/O), so a fork
        // takes it: a child forked meanwhile finds it free.
        static ForkSafeMutex mu;
        static std::map<std::string, std::shared_ptr<const Schema>, std::less<>> cache;
        std::lock_guard lock(mu);
        auto& slot = cache[name_or_path];
        // The first load of a built-in parses it and later loads get the same shared object. Its
        // origin is the quoted name, while a file's origin is its escaped path without quotes.
        if (!slot) slot = parse(read_schema_text(text, name_or_path), "\"" + name_or_path + "\"");
        return slot;
    }

    const std::string shown = shown_name(name_or_path);
    // A name with no "/" and no "." is taken for a mistyped built-in name when it cannot be
    // opened; the error then lists the built-in names.
    const bool looks_like_name = name_or_path.find('/') == std::string::npos &&
                                 name_or_path.find('.') == std::string::npos;
    std::ifstream in(name_or_path, std::ios::binary);
    if (name_or_path.empty() || !in) {
        if (looks_like_name) {
            std::string names;
            for (const auto& n : builtin_names()) names += (names.empty() ? "" : ", ") + n;
            throw SchemaError("unknown schema \"" + shown + "\": not a built-in schema (" + names +
                              ") and no such file");
        }
        throw SchemaError("schema file not found or not readable: " + shown);
    }
    std::string text;
    char buf[8192];
    // read fails on the last partial chunk yet gcount is still above 0, so the condition keeps
    // that tail. The loop ends on a read that delivers nothing.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxSchemaFileBytes)
            throw SchemaError("schema file " + shown + " is larger than 1 MiB");
    }
    // bad() tells a read error apart from the normal end of file that stopped the loop.
    if (in.bad()) throw SchemaError("schema file " + shown + " could not be read");
    return parse(read_schema_text(text, shown), shown);
}

}  // namespace zelmarik::llm
