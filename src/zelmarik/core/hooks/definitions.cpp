// Hook definitions: validation and canonical text.
#include <zelmarik/core/hooks/definitions.hpp>

#include <array>

#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/json_text.hpp>

namespace zelmarik {

namespace {

// Each name's position is its enum's numeric value: name_of and value_of convert by index, so the
// order here must follow HookPhase's declared values 0 to 8. The canonical text stores these
// strings.
constexpr std::array<std::string_view, 9> kPhases = {
    "MessageAdmitted",    "BeforeProviderRequest",     "AfterProviderResponse", "BeforeToolExecution",
    "AfterToolExecution", "CheckpointPublished",       "BeforeTerminalPublication", "RunFailed",
    "RunCancelled"};
// The tables from here to kEffects keep the same rule: entry i names value i of HookDelivery,
// HookFailureMode, HookIdempotency, HookPredicateKind, RuntimeEventField, HookInputMapperKind and
// ToolEffectClass.
constexpr std::array<std::string_view, 2> kDeliveries = {"BlockingMandatory", "DurableObservational"};
constexpr std::array<std::string_view, 2> kFailureModes = {"FailClosed", "Continue"};
constexpr std::array<std::string_view, 2> kIdempotencies = {"Idempotent", "NonIdempotent"};
constexpr std::array<std::string_view, 6> kPredicateKinds = {"True", "All", "Any", "Not", "Equals", "Exists"};
constexpr std::array<std::string_view, 4> kEventFields = {"Type", "OwnerScope", "RunId", "DataPointer"};
constexpr std::array<std::string_view, 3> kMapperKinds = {"JsonPointer", "Template", "HostMapper"};
constexpr std::array<std::string_view, 5> kEffects = {"Unknown", "ReadOnly", "ExternalRead", "WorkspaceWrite",
                                                      "ExternalWrite"};

// check_text applies this limit to definition ids, target ids, capability names and host mapper
// ids. JSON pointers and JSON values are not bound by it. The refusal text spells out 256 on its
// own, so a change here must also change that message.
constexpr std::size_t kMaxIdBytes = 256;
// The root predicate is at depth 0, so a tree may span depths 0 through 32, which is 33 levels.
// check_predicate, predicate_to_json and predicate_from_json all refuse past that.
constexpr std::size_t kMaxPredicateDepth = 32;

// Every validation and parse refusal passes through here, so callers see std::invalid_argument
// with this prefix. Validation stops at the first refusal.
[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument("invalid hook definition: " + message); }

template <typename E, std::size_t N>
std::string_view name_of(E value, const std::array<std::string_view, N>& names, const char* what) {
    // An enum cast from a number outside the table is refused before indexing. For example,
    // static_cast<HookPhase>(9) gives index 9, which is not below N = 9.
    auto index = static_cast<std::size_t>(value);
    if (index >= N) refuse(std::string(what) + " value " + std::to_string(index) + " is out of range");
    return names[index];
}

template <typename E, std::size_t N>
E value_of(const json& text, const std::array<std::string_view, N>& names, const char* what) {
    // Only an exact, case-sensitive string equal to a table entry is accepted. A number such as 0,
    // or any other string, falls through to refuse, which never returns, so nothing needs
    // returning after the loop.
    if (text.is_string()) {
        const auto& s = text.get_ref<const std::string&>();
        for (std::size_t i = 0; i < N; ++i)
            if (names[i] == s) return static_cast<E>(i);
    }
    refuse(std::string("unknown ") + what + " " + dump_compact(text));
}

bool valid_utf8(std::string_view s) { return canonical::utf8_error_at(s) == std::string_view::npos; }

// `required` only controls the empty check, so an optional text may be empty but must pass the
// other checks when set. Bytes below 0x20 and 0x7F are refused one byte at a time. Multi-byte
// UTF-8 sequences use only bytes of 0x80 and above, so they are unaffected.
void check_text(const std::string& value, const char* what, bool required) {
    if (required && value.empty()) refuse(std::string(what) + " must not be empty");
    if (value.size() > kMaxIdBytes) refuse(std::string(what) + " is longer than 256 bytes");
    if (!valid_utf8(value)) refuse(std::string(what) + " is not valid UTF-8");
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7F) refuse(std::string(what) + " contains a control character");
}

// The UTF-8 check runs before the empty-pointer early return. An empty pointer is allowed and
// means the whole event data. A non-empty pointer without a leading '/' makes the json_pointer
// constructor throw, and that becomes a refusal. The parsed object is discarded; only the throw
// matters.
void check_pointer(const std::string& pointer, const char* what) {
    if (!valid_utf8(pointer)) refuse(std::string(what) + " is not valid UTF-8");
    if (pointer.empty()) return;
    try {
        json::json_pointer parsed(pointer);
        (void)parsed;
    } catch (const std::exception&) {
        refuse(std::string(what) + " is not a JSON pointer: " + pointer);
    }
}

// The canonical writer's refusal, without its own prefix.
std::string without_prefix(std::string why) {
    // Stripping the writer's own prefix turns a message like "what: zelmarik: canonical text: X"
    // into "what: X" under this file's single prefix.
    constexpr std::string_view prefix = "zelmarik: canonical text: ";
    if (why.starts_with(prefix)) why.erase(0, prefix.size());
    return why;
}

// A JSON value of a definition must have a canonical form: valid UTF-8,
// finite numbers, bounded depth.
void check_json(const json& value, const char* what) {
    // The dumped text is discarded; only whether it throws matters. Only std::invalid_argument is
    // rewrapped, so any other exception passes through unchanged.
    try {
        (void)canonical::dump(value);
    } catch (const std::invalid_argument& e) {
        refuse(std::string(what) + ": " + without_prefix(e.what()));
    }
}

// The field must be in range for every kind, even True, although only Equals and Exists read it.
void check_predicate(const HookPredicate& p, std::size_t depth) {
    if (depth > kMaxPredicateDepth) refuse("predicate is nested deeper than 32 levels");
    (void)name_of(p.kind, kPredicateKinds, "predicate kind");
    (void)name_of(p.field, kEventFields, "predicate field");
    check_json(p.value, "predicate value");
    // A pointer may be set only for Equals or Exists on DataPointer, and there it may be empty,
    // meaning the whole data. For every other combination it must be empty.
    const bool compares = p.kind == HookPredicateKind::Equals || p.kind == HookPredicateKind::Exists;
    if (compares && p.field == RuntimeEventField::DataPointer) {
        check_pointer(p.pointer, "predicate pointer");
    } else if (!p.pointer.empty()) {
        refuse("predicate pointer is used only by Equals and Exists on DataPointer");
    }
    // Every kind but Equals needs a null value. An Equals whose value is null therefore matches a
    // field equal to JSON null.
    if (p.kind != HookPredicateKind::Equals && !p.value.is_null())
        refuse("predicate value is used only by Equals");
    // Arity rules: All and Any need at least one child, Not exactly one, and True, Equals and
    // Exists none. The name_of calls below pass an empty `what` because the kind was already
    // range-checked above and cannot refuse here.
    switch (p.kind) {
        case HookPredicateKind::All:
        case HookPredicateKind::Any:
            if (p.children.empty()) refuse(std::string(name_of(p.kind, kPredicateKinds, "")) + " predicate needs children");
            break;
        case HookPredicateKind::Not:
            if (p.children.size() != 1) refuse("Not predicate needs exactly one child");
            break;
        default:
            if (!p.children.empty()) refuse(std::string(name_of(p.kind, kPredicateKinds, "")) + " predicate takes no children");
    }
    // Children are checked after their parent's own checks, so among several faults the one
    // reported is the first met in pre-order.
    for (const auto& child : p.children) check_predicate(child, depth + 1);
}

// Each mapper kind uses exactly one of the three payload fields, and the others must stay empty or
// null. The json_pointer is pointer-checked whatever the kind. host_mapper_id must be non-empty
// only for HostMapper.
void check_mapper(const HookInputMapper& m) {
    (void)name_of(m.kind, kMapperKinds, "input mapper kind");
    check_pointer(m.json_pointer, "input mapper json_pointer");
    check_json(m.value_template, "input mapper value_template");
    check_text(m.host_mapper_id, "input mapper host_mapper_id", m.kind == HookInputMapperKind::HostMapper);
    if (m.kind != HookInputMapperKind::JsonPointer && !m.json_pointer.empty())
        refuse("input mapper json_pointer is used only by JsonPointer");
    if (m.kind != HookInputMapperKind::Template && !m.value_template.is_null())
        refuse("input mapper value_template is used only by Template");
    if (m.kind != HookInputMapperKind::HostMapper && !m.host_mapper_id.empty())
        refuse("input mapper host_mapper_id is used only by HostMapper");
}

json predicate_to_json(const HookPredicate& p, std::size_t depth) {
    // A record changed through a view may nest deeper than create() allows.
    if (depth > kMaxPredicateDepth) refuse("predicate is nested deeper than 32 levels");
    // All five members are written even when empty or null, which is why predicate_from_json
    // requires exactly 5 keys.
    json out = json::object();
    out["kind"] = std::string(name_of(p.kind, kPredicateKinds, "predicate kind"));
    out["field"] = std::string(name_of(p.field, kEventFields, "predicate field"));
    out["pointer"] = p.pointer;
    out["value"] = p.value;
    json children = json::array();
    for (const auto& c : p.children) children.push_back(predicate_to_json(c, depth + 1));
    out["children"] = std::move(children);
    return out;
}

// The message speaks of canonical text because member() is only used on text being parsed.
const json& member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) refuse(std::string("canonical text lacks \"") + key + "\"");
    return *it;
}

std::string text_member(const json& object, const char* key) {
    const json& v = member(object, key);
    if (!v.is_string()) refuse(std::string("\"") + key + "\" must be a string");
    return v.get<std::string>();
}

// Only the member count is checked here. Together with member() fetching each expected name, an
// equal count means no unknown key can be present: five keys with one unexpected name must lack
// one expected name.
void require_keys(const json& object, std::size_t count, const char* what) {
    if (!object.is_object()) refuse(std::string(what) + " must be a JSON object");
    if (object.size() != count) refuse(std::string(what) + " has unexpected members");
}

// The depth is checked before any member is read. The value is taken as it stands; create() later
// validates the whole record.
HookPredicate predicate_from_json(const json& j, std::size_t depth) {
    if (depth > kMaxPredicateDepth) refuse("predicate is nested deeper than 32 levels");
    require_keys(j, 5, "predicate");
    HookPredicate p;
    p.kind = value_of<HookPredicateKind>(member(j, "kind"), kPredicateKinds, "predicate kind");
    p.field = value_of<RuntimeEventField>(member(j, "field"), kEventFields, "predicate field");
    p.pointer = text_member(j, "pointer");
    p.value = member(j, "value");
    const json& children = member(j, "children");
    if (!children.is_array()) refuse("\"children\" must be an array");
    for (const auto& c : children) p.children.push_back(predicate_from_json(c, depth + 1));
    return p;
}


// Writes exactly 11 top-level members and 4 mapper members, which parse() requires. Capabilities
// come out in the std::set's order, with duplicates already merged.
json definition_to_json(const HookDefinitionData& d) {
    json out = json::object();
    out["definition_id"] = d.definition_id;
    out["priority"] = d.priority;
    out["phase"] = std::string(name_of(d.phase, kPhases, "phase"));
    out["delivery"] = std::string(name_of(d.delivery, kDeliveries, "delivery"));
    out["failure_mode"] = std::string(name_of(d.failure_mode, kFailureModes, "failure_mode"));
    out["idempotency"] = std::string(name_of(d.idempotency, kIdempotencies, "idempotency"));
    out["effect"] = std::string(name_of(d.effect, kEffects, "effect"));
    out["target_id"] = d.target_id;
    json caps = json::array();
    for (const auto& c : d.required_capabilities) caps.push_back(c);
    out["required_capabilities"] = std::move(caps);
    out["predicate"] = predicate_to_json(d.predicate, 0);
    json mapper = json::object();
    mapper["kind"] = std::string(name_of(d.input_mapper.kind, kMapperKinds, "input mapper kind"));
    mapper["json_pointer"] = d.input_mapper.json_pointer;
    mapper["value_template"] = d.input_mapper.value_template;
    mapper["host_mapper_id"] = d.input_mapper.host_mapper_id;
    out["input_mapper"] = std::move(mapper);
    return out;
}

// The engine's canonical form of the record (sorted members).
std::string canonical_text(const HookDefinitionData& d) {
    json body = definition_to_json(d);
    // canonical::dump throws std::invalid_argument for a record without canonical text, and that
    // is rewrapped as "no canonical text: ..." under this file's prefix.
    try {
        return canonical::dump(body);
    } catch (const std::invalid_argument& e) {
        refuse("no canonical text: " + without_prefix(e.what()));
    }
}
}  // namespace

// Unlike name_of, an out-of-range value returns an empty view instead of throwing, as noexcept
// requires.
std::string_view hook_phase_name(HookPhase value) noexcept {
    auto index = static_cast<std::size_t>(value);
    return index < kPhases.size() ? kPhases[index] : std::string_view();
}

HookBoundaryBlocked::HookBoundaryBlocked(const std::string& message) : std::runtime_error(message) {}
HookBoundaryBlocked::~HookBoundaryBlocked() = default;

// Checks run in a fixed order: ids, enum ranges, the delivery and failure-mode pair, capabilities,
// predicate, mapper, then the whole text. The first failing check's message is what the caller
// sees.
void validate_hook_definition(const HookDefinitionData& d) {
    check_text(d.definition_id, "definition_id", true);
    check_text(d.target_id, "target_id", true);
    (void)name_of(d.phase, kPhases, "phase");
    (void)name_of(d.delivery, kDeliveries, "delivery");
    (void)name_of(d.failure_mode, kFailureModes, "failure_mode");
    (void)name_of(d.idempotency, kIdempotencies, "idempotency");
    (void)name_of(d.effect, kEffects, "effect");
    // For example, DurableObservational with Continue passes, while DurableObservational with
    // FailClosed is refused.
    if (d.delivery == HookDelivery::DurableObservational && d.failure_mode == HookFailureMode::FailClosed)
        refuse("a DurableObservational hook cannot fail closed; use failure_mode Continue");
    // Each capability must be non-empty, at most 256 bytes, valid UTF-8 and free of control bytes.
    for (const auto& capability : d.required_capabilities) check_text(capability, "required capability", true);
    check_predicate(d.predicate, 0);
    check_mapper(d.input_mapper);
    // The whole record must have a canonical text (its depth is bounded as a
    // whole, not only value by value).
    (void)canonical_text(d);
}

// Every HookDefinition is built through here, since parse() also ends in create(), so no instance
// skips validation at construction.
HookDefinition HookDefinition::create(HookDefinitionData data) {
    validate_hook_definition(data);
    return HookDefinition(std::move(data));
}

// Can throw if the record was changed through the mutable data() into a state with no canonical
// text, for example an out-of-range enum value.
std::string HookDefinition::serialize_canonical() const { return canonical_text(data_); }

HookDefinition HookDefinition::parse(std::string_view text) {
    // Bounded in depth and size before anything is built; only canonical
    // JSON passes.
    json j;
    try {
        j = canonical::parse(text);
    } catch (const std::invalid_argument& e) {
        refuse(without_prefix(e.what()));
    }
    // These 11 members are the ones definition_to_json writes.
    require_keys(j, 11, "canonical text");
    HookDefinitionData d;
    d.definition_id = text_member(j, "definition_id");
    const json& priority = member(j, "priority");
    // Only a non-negative JSON integer up to 0xFFFFFFFF passes. For example, -1 is not unsigned,
    // 1.0 is not an integer, and 4294967296 is too large.
    if (!priority.is_number_unsigned() || priority.get<std::uint64_t>() > 0xFFFFFFFFull)
        refuse("\"priority\" must be an unsigned 32-bit integer");
    d.priority = priority.get<std::uint32_t>();
    d.phase = value_of<HookPhase>(member(j, "phase"), kPhases, "phase");
    d.delivery = value_of<HookDelivery>(member(j, "delivery"), kDeliveries, "delivery");
    d.failure_mode = value_of<HookFailureMode>(member(j, "failure_mode"), kFailureModes, "failure_mode");
    d.idempotency = value_of<HookIdempotency>(member(j, "idempotency"), kIdempotencies, "idempotency");
    d.effect = value_of<ToolEffectClass>(member(j, "effect"), kEffects, "effect");
    d.target_id = text_member(j, "target_id");
    const json& caps = member(j, "required_capabilities");
    if (!caps.is_array()) refuse("\"required_capabilities\" must be an array");
    // Repeated names collapse in the std::set. The text then re-serializes with fewer entries and
    // is refused by the final comparison.
    for (const auto& c : caps) {
        if (!c.is_string()) refuse("a required capability must be a string");
        d.required_capabilities.insert(c.get<std::string>());
    }
    d.predicate = predicate_from_json(member(j, "predicate"), 0);
    const json& mapper = member(j, "input_mapper");
    require_keys(mapper, 4, "input_mapper");
    d.input_mapper.kind = value_of<HookInputMapperKind>(member(mapper, "kind"), kMapperKinds, "input mapper kind");
    d.input_mapper.json_pointer = text_member(mapper, "json_pointer");
    d.input_mapper.value_template = member(mapper, "value_template");
    d.input_mapper.host_mapper_id = text_member(mapper, "host_mapper_id");
    // Semantic rules are enforced here, so well-formed text such as DurableObservational with
    // FailClosed is still refused.
    HookDefinition definition = create(std::move(d));
    // Any text that yields a valid record but differs byte for byte from its re-serialization is
    // refused, for example one listing a capability twice.
    if (definition.serialize_canonical() != text) refuse("text is not in canonical form");
    return definition;
}

}  // namespace zelmarik
