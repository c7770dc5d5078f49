// A2A records read from and written as JSON; a malformed record from the agent
// is an A2AError naming what was wrong.
#include <zelmarik/a2a/client.hpp>
#include <zelmarik/a2a/types.hpp>

#include <type_traits>

namespace zelmarik::a2a {

namespace {

// Indexed by TaskState's numeric value, so the order must stay that of the enum (Submitted = 0
// through Unknown = 8); both converters below rely on it and on there being nine names.
constexpr const char* kStateNames[] = {"submitted", "working",  "input-required", "completed", "canceled",
                                       "failed",    "rejected", "auth-required",  "unknown"};

// Every reader's failure ends here, so the message always begins "A2A agent sent a malformed" and
// goes on with the record and, where known, the member, e.g. "part (\"text\" is not a string)".
[[noreturn]] void malformed(const std::string& what) { throw A2AError("A2A agent sent a malformed " + what); }

// The readers below take the protocol's object as `json&`, and then move its
// members out (each record's part of the answer is freed once the record is
// made, so the two are never both whole), or as `const json&`, and copy.
template <class J>
J* find(J& obj, const char* key) {
    // A member that is present but null counts as absent, so "taskId": null reads the same as no
    // taskId. J is json or const json, and the returned pointer keeps that constness.
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
}

template <class J>
std::string take_text(J& v) {
    // Const input is copied; otherwise the string is moved out, leaving the answer's member empty.
    if constexpr (std::is_const_v<J>)
        return v.template get<std::string>();
    else
        return std::move(v.template get_ref<std::string&>());
}

template <class J>
std::string text(J& obj, const char* key, const char* record) {
    // An absent or null member gives an empty string, so callers cannot tell it from "" sent by
    // the agent; any other non-string type throws.
    J* v = find(obj, key);
    if (!v) return {};
    if (!v->is_string()) malformed(std::string(record) + " (\"" + key + "\" is not a string)");
    return take_text(*v);
}

template <class J>
std::optional<std::string> optional_text(J& obj, const char* key, const char* record) {
    // The presence check separates absent (nullopt) from present: a present "" gives an engaged
    // empty string.
    if (!find(obj, key)) return std::nullopt;
    return text(obj, key, record);
}

template <class J>
std::vector<std::string> texts(J& obj, const char* key, const char* record) {
    std::vector<std::string> out;
    // Absent or null gives an empty list; the first non-string element throws, discarding the
    // strings taken before it.
    J* v = find(obj, key);
    if (!v) return out;
    if (!v->is_array()) malformed(std::string(record) + " (\"" + key + "\" is not a list)");
    for (auto& item : *v) {
        if (!item.is_string()) malformed(std::string(record) + " (\"" + key + "\" holds a non-string)");
        out.push_back(take_text(item));
    }
    return out;
}

bool flag(const json& obj, const char* key, const char* record) {
    // Absent or null reads as false; only a JSON boolean is accepted.
    const json* v = find(obj, key);
    if (!v) return false;
    if (!v->is_boolean()) malformed(std::string(record) + " (\"" + key + "\" is not a boolean)");
    return v->get<bool>();
}

template <class J>
json value(J& obj, const char* key) {
    J* v = find(obj, key);
    // Absent or null gives a null json, which to_json below treats as a member to leave out.
    if (!v) return json();
    if constexpr (std::is_const_v<J>)
        return *v;
    else
        return std::move(*v);
}

template <class T, class J, class F>
std::vector<T> records(J& obj, const char* key, const char* record, F&& read) {
    std::vector<T> out;
    // Each element is read by `read`; for a consumed answer the element is set to null right
    // after, so its remains are freed as the record grows. If `read` throws partway, the elements
    // already read are null.
    J* v = find(obj, key);
    if (!v) return out;
    if (!v->is_array()) malformed(std::string(record) + " (\"" + key + "\" is not a list)");
    out.reserve(v->size());
    for (auto& item : *v) {
        out.push_back(read(item));
        if constexpr (!std::is_const_v<J>) item = nullptr;
    }
    // Swapping with an empty array also releases the array's capacity, which clearing it would
    // keep.
    if constexpr (!std::is_const_v<J>) json::array_t().swap(v->template get_ref<json::array_t&>());
    return out;
}

void require_object(const json& j, const char* record) {
    if (!j.is_object()) malformed(std::string(record) + " (not an object)");
}

template <class J>
Part read_part(J& j) {
    require_object(j, "part");
    Part p;
    p.kind = text(j, "kind", "part");
    // E.g. {"text": "hi"} reads as a text part; a part with neither kind nor text keeps an empty
    // kind.
    if (p.kind.empty() && find(j, "text")) p.kind = "text";  // older agents leave the kind out
    p.text = text(j, "text", "part");
    p.file = value(j, "file");
    p.data = value(j, "data");
    p.metadata = value(j, "metadata");
    return p;
}

template <class J>
Message read_message(J& j) {
    require_object(j, "message");
    Message m;
    m.message_id = text(j, "messageId", "message");
    // An absent role reads as user; any text other than "agent" or "user" throws.
    const std::string role = text(j, "role", "message");
    if (role == "agent")
        m.role = Role::Agent;
    else if (role == "user" || role.empty())
        m.role = Role::User;
    else
        malformed("message (unknown role)");
    // The parts are read with the same J, so a consumed message moves its parts too.
    m.parts = records<Part>(j, "parts", "message", [](J& p) { return read_part(p); });
    m.task_id = optional_text(j, "taskId", "message");
    m.context_id = optional_text(j, "contextId", "message");
    m.reference_task_ids = texts(j, "referenceTaskIds", "message");
    m.extensions = texts(j, "extensions", "message");
    m.metadata = value(j, "metadata");
    // Kind keeps its default "message" unless the agent sends a non-empty one.
    if (auto k = text(j, "kind", "message"); !k.empty()) m.kind = std::move(k);
    return m;
}

template <class J>
Task read_task(J& j) {
    require_object(j, "task");
    Task t;
    t.id = text(j, "id", "task");
    // Because text() gives "" for absent, null and empty alike, all three are refused here.
    if (t.id.empty()) malformed("task (no id)");
    t.context_id = text(j, "contextId", "task");
    // Without a status the state stays Submitted; a status without "state" gives "" and so
    // Unknown.
    if (J* status = find(j, "status")) {
        require_object(*status, "task status");
        t.status.state = task_state_from_string(text(*status, "state", "task status"));
        // A status message goes through the same checks as any message and may throw.
        if (J* m = find(*status, "message")) t.status.message = read_message(*m);
        t.status.timestamp = optional_text(*status, "timestamp", "task status");
    }
    t.artifacts = records<Artifact>(j, "artifacts", "task", [](J& a) {
        require_object(a, "artifact");
        Artifact art;
        art.artifact_id = text(a, "artifactId", "artifact");
        art.parts = records<Part>(a, "parts", "artifact", [](J& p) { return read_part(p); });
        art.name = optional_text(a, "name", "artifact");
        art.description = optional_text(a, "description", "artifact");
        art.metadata = value(a, "metadata");
        return art;
    });
    // History is read after artifacts, with the same rules and the same freeing as for parts.
    t.history = records<Message>(j, "history", "task", [](J& m) { return read_message(m); });
    t.metadata = value(j, "metadata");
    if (auto k = text(j, "kind", "task"); !k.empty()) t.kind = std::move(k);
    return t;
}

}  // namespace

Part Part::text_part(std::string t) {
    Part p;
    p.kind = "text";
    p.text = std::move(t);
    return p;
}

const char* task_state_to_string(TaskState state) noexcept {
    const auto i = static_cast<std::int32_t>(state);
    // An integer outside 0..8 cast to TaskState gives "unknown", the same text as Unknown itself.
    return i >= 0 && i < 9 ? kStateNames[i] : "unknown";
}

TaskState task_state_from_string(std::string_view s) noexcept {
    // Exact, case-sensitive match over the nine names: "Completed" or "done" gives Unknown.
    for (std::int32_t i = 0; i < 9; ++i)
        if (s == kStateNames[i]) return static_cast<TaskState>(i);
    return TaskState::Unknown;
}

// The const overloads copy members; the json&& ones pass j as a non-const lvalue, so the readers
// move its members out.
Part part_from_json(const json& j) { return read_part(j); }
Message message_from_json(const json& j) { return read_message(j); }
Message message_from_json(json&& j) { return read_message(j); }
Task task_from_json(const json& j) { return read_task(j); }
Task task_from_json(json&& j) { return read_task(j); }

AgentCard agent_card_from_json(const json& j) {
    require_object(j, "agent card");
    AgentCard c;
    c.name = text(j, "name", "agent card");
    c.description = text(j, "description", "agent card");
    c.url = text(j, "url", "agent card");
    c.version = text(j, "version", "agent card");
    c.protocol_version = text(j, "protocolVersion", "agent card");
    // Preferred transport keeps its "JSONRPC" default unless the card names a non-empty one.
    if (auto t = text(j, "preferredTransport", "agent card"); !t.empty()) c.preferred_transport = std::move(t);
    c.default_input_modes = texts(j, "defaultInputModes", "agent card");
    c.default_output_modes = texts(j, "defaultOutputModes", "agent card");
    // Without a capabilities object both flags stay false.
    if (const json* caps = find(j, "capabilities")) {
        require_object(*caps, "agent card capabilities");
        c.streaming = flag(*caps, "streaming", "agent card capabilities");
        c.push_notifications = flag(*caps, "pushNotifications", "agent card capabilities");
    }
    // A skill may be a plain string or an object; e.g. {"id": "search"} gives "search", {"name":
    // "", "id": "x"} gives "x", and one with neither gives "".
    c.skills = records<std::string>(j, "skills", "agent card", [](const json& s) -> std::string {
        if (s.is_string()) return s.get<std::string>();
        require_object(s, "agent skill");
        std::string name = text(s, "name", "agent skill");
        return name.empty() ? text(s, "id", "agent skill") : name;
    });
    // The whole card is kept only after every check above has passed.
    c.raw = j;
    return c;
}

json to_json(const Part& part) {
    json j = json::object();
    j["kind"] = part.kind;
    // A text part always carries "text", even empty; another kind carries it only when it is
    // non-empty.
    if (part.kind == "text" || !part.text.empty()) j["text"] = part.text;
    if (!part.file.is_null()) j["file"] = part.file;
    if (!part.data.is_null()) j["data"] = part.data;
    if (!part.metadata.is_null()) j["metadata"] = part.metadata;
    return j;
}

json to_json(const Message& m) {
    json j = json::object();
    // Kind, messageId, role and parts are always written, even when empty.
    j["kind"] = m.kind;
    j["messageId"] = m.message_id;
    j["role"] = m.role == Role::Agent ? "agent" : "user";
    json parts = json::array();
    for (const auto& p : m.parts) parts.push_back(to_json(p));
    j["parts"] = std::move(parts);
    // Optional members are written only when set, and empty lists and null metadata are left out,
    // which the readers above treat as absent.
    if (m.task_id) j["taskId"] = *m.task_id;
    if (m.context_id) j["contextId"] = *m.context_id;
    if (!m.reference_task_ids.empty()) j["referenceTaskIds"] = m.reference_task_ids;
    if (!m.extensions.empty()) j["extensions"] = m.extensions;
    if (!m.metadata.is_null()) j["metadata"] = m.metadata;
    return j;
}

}  // namespace zelmarik::a2a
