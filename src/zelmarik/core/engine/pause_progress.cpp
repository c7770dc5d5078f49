// The record a paused nested run keeps, to and from its stored JSON form; one
// table of fields drives both directions and the checks.
#include "pause_progress.hpp"

#include <limits>
#include <stdexcept>

#include <zelmarik/core/graph/checkpoint_values.hpp>

namespace zelmarik::graph {

namespace {

// Every rejection uses the same message prefix. [[noreturn]] lets callers write `if (...)
// refuse(...)` with no else branch.
[[noreturn]] void refuse(const std::string& what) {
    throw std::invalid_argument("zelmarik: the stored progress of a paused nested run " + what);
}

// Returns a reference into `record`; a missing key is refused with its name in the message.
const json& member(const json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end()) refuse(std::string("has no \"") + key + "\"");
    return *it;
}

// `where` is the field path used in the message, e.g. "tasks[].node".
std::string text_of(const json& value, const std::string& where) {
    if (!value.is_string()) refuse("has a \"" + where + "\" that is not text");
    return value.get<std::string>();
}

json task_to_json(const checkpointing::PlannedTask& t) {
    json out{{"node", t.name}, {"path", t.path}};
    // "input" is written only when send_input is set. On reading, its presence alone restores
    // send_input, so a task with no Send input round-trips without one.
    if (t.send_input) out["input"] = *t.send_input;
    return out;
}

checkpointing::PlannedTask task_from_json(const json& value) {
    if (!value.is_object()) refuse("has a task that is not a dict");
    checkpointing::PlannedTask t;
    t.name = text_of(member(value, "node"), "tasks[].node");
    t.path = text_of(member(value, "path"), "tasks[].path");
    if (auto it = value.find("input"); it != value.end()) t.send_input = *it;
    return t;
}

json done_to_json(const PendingWrite& w) {
    return json{{"path", w.task_path}, {"node", w.node_name}, {"writes", w.writes}, {"command", w.command},
                {"sends", w.sends}};
}

PendingWrite done_from_json(const json& value) {
    if (!value.is_object()) refuse("has a finished task that is not a dict");
    PendingWrite w;
    w.task_path = text_of(member(value, "path"), "done[].path");
    w.node_name = text_of(member(value, "node"), "done[].node");
    // `command` is taken as is. `writes` and `sends` are checked below and may each be a list or
    // null.
    w.writes = member(value, "writes");
    w.command = member(value, "command");
    w.sends = member(value, "sends");
    if (!w.writes.is_array() && !w.writes.is_null()) refuse("has finished writes that are not a list");
    if (!w.sends.is_array() && !w.sends.is_null()) refuse("has finished sends that are not a list");
    return w;
}

template <typename T, typename F>
json list_to_json(const std::vector<T>& items, F each) {
    json out = json::array();
    for (const auto& i : items) out.push_back(each(i));
    return out;
}

// Refuses a non-list under `key`. `each` validates every element, and the first bad element
// throws.
template <typename T, typename F>
std::vector<T> list_from_json(const json& value, const char* key, F each) {
    if (!value.is_array()) refuse(std::string("has a \"") + key + "\" that is not a list");
    std::vector<T> out;
    for (const auto& v : value) out.push_back(each(v));
    return out;
}

// The fields, in their stored order: each with its write and its checked read.
struct Field {
    const char* key;
    json (*write)(const PauseProgress&);
    void (*read)(PauseProgress&, const json&);
    bool optional = false;  // absent from records kept before it was added
};

// Each entry pairs a write with a checked read. to_json and from_json both walk this table, so a
// field added here is stored and checked in both directions.
const Field kFields[] = {
    {"step", [](const PauseProgress& p) { return json(p.step); },
     [](PauseProgress& p, const json& v) {
         // The value is compared as int64 before narrowing to int32, so -1 or 2147483648 is
         // refused instead of wrapping.
         if (!v.is_number_integer() || v.get<std::int64_t>() < 0 ||
             v.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
             refuse("has a \"step\" that is not a step number");
         }
         p.step = v.get<std::int32_t>();
     }},
    {"input_digest", [](const PauseProgress& p) { return json(p.input_digest); },
     [](PauseProgress& p, const json& v) { p.input_digest = text_of(v, "input_digest"); }},
    {"channel_values", [](const PauseProgress& p) { return p.channel_values; },
     [](PauseProgress& p, const json& v) {
         if (!v.is_object()) refuse("has \"channel_values\" that are not a dict");
         p.channel_values = v;
     }},
    {"channel_versions", [](const PauseProgress& p) { return p.channel_versions; },
     [](PauseProgress& p, const json& v) {
         if (!v.is_object()) refuse("has \"channel_versions\" that are not a dict");
         p.channel_versions = v;
     }},
    {"barrier_state", [](const PauseProgress& p) { return p.barrier_state; },
     [](PauseProgress& p, const json& v) {
         if (!v.is_object()) refuse("has a \"barrier_state\" that is not a dict");
         for (const auto& sources : v) {
             if (!sources.is_array()) refuse("has a barrier whose sources are not a list");
             // text_of is called only to check that each source is a string; its result is
             // discarded.
             for (const auto& s : sources) text_of(s, "barrier_state[]");
         }
         p.barrier_state = v;
     }},
    {"tasks", [](const PauseProgress& p) { return list_to_json(p.tasks, task_to_json); },
     [](PauseProgress& p, const json& v) {
         p.tasks = list_from_json<checkpointing::PlannedTask>(v, "tasks", task_from_json);
         // A record with "tasks": [] is refused.
         if (p.tasks.empty()) refuse("has no task");
     }},
    {"done", [](const PauseProgress& p) { return list_to_json(p.done, done_to_json); },
     [](PauseProgress& p, const json& v) { p.done = list_from_json<PendingWrite>(v, "done", done_from_json); }},
    {"messages", [](const PauseProgress& p) { return json(p.messages); },
     [](PauseProgress& p, const json& v) {
         if (!v.is_boolean()) refuse("has a \"messages\" that is not true or false");
         p.messages = v.get<bool>();
     }},
    {"turn", [](const PauseProgress& p) { return json(p.turn); },
     [](PauseProgress& p, const json& v) {
         if (!v.is_boolean()) refuse("has a \"turn\" that is not true or false");
         p.turn = v.get<bool>();
     }},
    {"progress", [](const PauseProgress& p) { return p.progress; },
     [](PauseProgress& p, const json& v) { p.progress = v; }},
    {"paused", [](const PauseProgress& p) { return p.paused; },
     [](PauseProgress& p, const json& v) {
         // "paused" is checked the same way as in check_paused; the trailing `true` marks the
         // field optional.
         check_paused(v);
         p.paused = v;
     },
     true},
};

}  // namespace

json PauseProgress::to_json() const {
    json out = json::object();
    // Every field is written, including "paused", so records written now always contain every key.
    for (const auto& f : kFields) out[f.key] = f.write(*this);
    return out;
}

PauseProgress PauseProgress::from_json(const json& record) {
    if (!record.is_object()) refuse("is not a dict");
    PauseProgress p;
    // Fields are read in table order. The first bad or missing field throws, and the partly filled
    // `p` is discarded.
    for (const auto& f : kFields) {
        // Only optional fields may be absent; a missing required key is refused by member().
        if (f.optional && !record.contains(f.key)) continue;
        f.read(p, member(record, f.key));
    }
    return p;
}

void check_paused(const json& paused) {
    if (!paused.is_array()) refuse("has a \"paused\" that is not a list");
    for (const auto& entry : paused) {
        // Exactly two keys, one of them "progress", leaves a single other key. A missing "path" is
        // passed as null to valid_interrupt_path.
        if (!entry.is_object() || entry.size() != 2 || !entry.contains("progress") ||
            !checkpointing::valid_interrupt_path(entry.value("path", json()))) {
            refuse("has a paused task that is not a {path, progress} dict with an interrupt path");
        }
    }
}

// The digest is the 64-bit FNV-1a hash of the CBOR bytes of `input`, so values that encode to the
// same CBOR give the same digest.
std::string input_digest(const json& input) {
    std::string bytes;
    json::to_cbor(input, bytes);
    const std::uint64_t h = checkpoint_detail::fnv1a64(bytes.data(), bytes.size());
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(16, '0');
    // Sixteen lowercase hex digits, most significant nibble first. For h = 0x1, i = 15 shifts by 0
    // and gives "0000000000000001".
    for (int i = 0; i < 16; ++i) out[i] = hex[(h >> (4 * (15 - i))) & 0xf];
    return out;
}

}  // namespace zelmarik::graph
