// The names of program enums and the member readers that program records use:
// every member checked for kind and range, refusals naming the record.
#include "record_io.hpp"

#include <limits>
#include <type_traits>
#include <vector>

#include <zelmarik/core/canonical.hpp>

namespace zelmarik::program {

// Each to_string returns "?" for a value outside its listed cases, such as one made by casting an
// integer, because the switch has no default.
const char* to_string(SourceKind kind) {
    switch (kind) {
        case SourceKind::CanonicalJson: return "CanonicalJson";
        case SourceKind::CppBuilder: return "CppBuilder";
        case SourceKind::JavaScript: return "JavaScript";
    }
    return "?";
}

const char* to_string(ExecutionGuarantee guarantee) {
    switch (guarantee) {
        case ExecutionGuarantee::Strict: return "Strict";
        case ExecutionGuarantee::Recorded: return "Recorded";
        case ExecutionGuarantee::Unmanaged: return "Unmanaged";
    }
    return "?";
}

// ExecutableKind names are lowercase, unlike the names of the other enums here.
const char* to_string(ExecutableKind kind) {
    switch (kind) {
        case ExecutableKind::Node: return "node";
        case ExecutableKind::Reducer: return "reducer";
        case ExecutableKind::Condition: return "condition";
    }
    return "?";
}

const char* to_string(ProgramTerminalStatus status) {
    switch (status) {
        case ProgramTerminalStatus::Completed: return "Completed";
        case ProgramTerminalStatus::Interrupted: return "Interrupted";
        case ProgramTerminalStatus::Cancelled: return "Cancelled";
        case ProgramTerminalStatus::BudgetExhausted: return "BudgetExhausted";
        case ProgramTerminalStatus::TimedOut: return "TimedOut";
        case ProgramTerminalStatus::Failed: return "Failed";
        case ProgramTerminalStatus::AmbiguousEffect: return "AmbiguousEffect";
        case ProgramTerminalStatus::CheckpointIncompatible: return "CheckpointIncompatible";
    }
    return "?";
}

namespace detail {

// Every refusal is std::invalid_argument whose message is "zelmarik: ", the record's name, then
// the detail. An example is "zelmarik: program usage: missing member 'core_steps'".
void refuse(std::string_view what, const std::string& message) {
    throw std::invalid_argument("zelmarik: " + std::string(what) + ": " + message);
}

// Checks in order: the value is an object, every key is present, then no other member exists. The
// first failure refuses.
void expect_members(const json& obj, std::span<const char* const> keys, std::string_view what) {
    if (!obj.is_object()) refuse(what, "expected an object");
    for (const char* key : keys) {
        if (!obj.contains(key)) refuse(what, std::string("missing member '") + key + "'");
    }
    // Once every key is present, the object can only hold an unknown member when it has more
    // members than keys. The name scan runs only in that case.
    if (obj.size() != keys.size()) {
        for (const auto& [key, value] : obj.items()) {
            bool known = false;
            for (const char* k : keys) known = known || key == k;
            if (!known) refuse(what, "unknown member '" + key + "'");
        }
    }
}

const std::string& text_member(const json& obj, const char* key, std::string_view what) {
    const json& v = obj.at(key);
    if (!v.is_string()) refuse(what, std::string("member '") + key + "' must be a string");
    // Returns a reference into obj, valid only while obj lives and is unchanged.
    return v.get_ref<const std::string&>();
}

bool bool_member(const json& obj, const char* key, std::string_view what) {
    const json& v = obj.at(key);
    if (!v.is_boolean()) refuse(what, std::string("member '") + key + "' must be a boolean");
    return v.get<bool>();
}

// Accepts an unsigned number or a non-negative signed one; negative, floating or non-number values
// refuse. A value above max refuses as out of range; with max UINT32_MAX, 4294967296 refuses.
std::uint64_t unsigned_member(const json& obj, const char* key, std::string_view what, std::uint64_t max) {
    const json& v = obj.at(key);
    std::uint64_t out = 0;
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(v.get<std::int64_t>());
    } else {
        refuse(what, std::string("member '") + key + "' must be a non-negative integer");
    }
    if (out > max) refuse(what, std::string("member '") + key + "' is out of range");
    return out;
}

const json& array_member(const json& obj, const char* key, std::string_view what) {
    const json& v = obj.at(key);
    if (!v.is_array()) refuse(what, std::string("member '") + key + "' must be a list");
    return v;
}

bool valid_utf8(std::string_view s) { return canonical::utf8_error_at(s) == std::string_view::npos; }

std::string text_hash(std::string_view text) { return "sha256:" + canonical::sha256_hex(text); }

// refuse never returns, so no return follows it for unknown text.
SourceKind source_kind_from(const std::string& text, std::string_view what) {
    if (text == "JavaScript") return SourceKind::JavaScript;
    if (text == "CanonicalJson") return SourceKind::CanonicalJson;
    if (text == "CppBuilder") return SourceKind::CppBuilder;
    refuse(what, "unknown source kind '" + text + "'");
}

ExecutionGuarantee guarantee_from(const std::string& text, std::string_view what) {
    if (text == "Strict") return ExecutionGuarantee::Strict;
    if (text == "Recorded") return ExecutionGuarantee::Recorded;
    if (text == "Unmanaged") return ExecutionGuarantee::Unmanaged;
    refuse(what, "unknown execution guarantee '" + text + "'");
}

// Each budget field passes through recorded(), so a limit of UINT64_MAX is written as INT64_MAX.
json budget_to_json(const RunBudget& b) {
    json out = json::object();
    for_each_budget_field([&](const char* name, auto member) { out[name] = recorded(b.*member); });
    return out;
}

// The member names come from the same for_each_budget_field the writer uses, so reader and writer
// agree. Each field's max is its own type's largest value, so a narrower field refuses larger
// figures rather than truncating them.
RunBudget budget_from_json(const json& v, std::string_view what) {
    std::vector<const char*> names;
    for_each_budget_field([&](const char* name, auto) { names.push_back(name); });
    expect_members(v, names, what);
    RunBudget b;
    for_each_budget_field([&](const char* name, auto member) {
        using Field = std::remove_reference_t<decltype(b.*member)>;
        b.*member = static_cast<Field>(unsigned_member(v, name, what, std::numeric_limits<Field>::max()));
    });
    return b;
}

json diagnostic_to_json(const ProgramDiagnostic& d) {
    return json{{"code", d.code},         {"severity", d.severity}, {"location", d.location},
                {"message", d.message},   {"witness", d.witness},   {"related", d.related}};
}

ProgramDiagnostic diagnostic_from_json(const json& v, std::string_view what) {
    expect_members(v, {"code", "severity", "location", "message", "witness", "related"}, what);
    ProgramDiagnostic d;
    d.code = text_member(v, "code", what);
    d.severity = text_member(v, "severity", what);
    // Only "error" and "warning" are accepted severities.
    if (d.severity != "error" && d.severity != "warning") refuse(what, "unknown severity '" + d.severity + "'");
    d.location = text_member(v, "location", what);
    d.message = text_member(v, "message", what);
    // The witness is kept as any JSON value, unchecked.
    d.witness = v.at("witness");
    for (const auto& r : array_member(v, "related", what)) {
        if (!r.is_string()) refuse(what, "related entries must be strings");
        d.related.push_back(r.get<std::string>());
    }
    return d;
}

}  // namespace detail
}  // namespace zelmarik::program
