#pragma once
// Plain records and enumerations of the program engine (docs/programs.md).
#include <cstdint>
#include <string>
#include <vector>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik::program {

enum class SourceKind : std::int32_t { CanonicalJson = 0, CppBuilder = 1, JavaScript = 2 };

// Ordered from strongest to weakest: a program is as strong as the weakest
// executable it uses.
enum class ExecutionGuarantee : std::uint8_t { Strict = 0, Recorded = 1, Unmanaged = 2 };

enum class ProgramTerminalStatus : std::uint8_t {
    Completed = 0,
    Interrupted = 1,
    Cancelled = 2,
    BudgetExhausted = 3,
    TimedOut = 4,
    Failed = 5,
    AmbiguousEffect = 6,
    CheckpointIncompatible = 7,
};

enum class ExecutableKind : std::uint32_t { Node = 0, Reducer = 1, Condition = 2 };

// The limits of one run (and of a host's ceiling). Units: milliseconds,
// tokens, millionths of a monetary unit, counts.
struct RunBudget {
    std::uint64_t wall_time_ms = 0;
    std::uint64_t model_tokens = 0;
    std::uint64_t monetary_microunits = 0;
    std::uint32_t max_concurrency = 0;
    std::uint64_t max_program_operations = 0;
    std::uint64_t max_core_steps = 0;
    std::uint64_t max_dynamic_compiles = 0;
    std::uint32_t max_child_depth = 0;
    std::uint64_t max_total_children = 0;
};

// RunBudget's fields in their canonical order, as (name, member): what
// writes, reads, binds or combines a budget walks this one list.
template <class F>
constexpr void for_each_budget_field(F&& f) {
    f("wall_time_ms", &RunBudget::wall_time_ms);
    f("model_tokens", &RunBudget::model_tokens);
    f("monetary_microunits", &RunBudget::monetary_microunits);
    f("max_concurrency", &RunBudget::max_concurrency);
    f("max_program_operations", &RunBudget::max_program_operations);
    f("max_core_steps", &RunBudget::max_core_steps);
    f("max_dynamic_compiles", &RunBudget::max_dynamic_compiles);
    f("max_child_depth", &RunBudget::max_child_depth);
    f("max_total_children", &RunBudget::max_total_children);
}

// What a finished run used.
struct ProgramUsage {
    std::uint64_t wall_time_ms = 0;
    std::uint64_t model_tokens = 0;
    std::uint64_t monetary_microunits = 0;
    std::uint64_t program_operations = 0;
    std::uint64_t core_steps = 0;
    std::uint32_t peak_concurrency = 0;
};

struct ExecutableIdentity {
    ExecutableKind kind = ExecutableKind::Node;
    std::string name;
    std::string semantic_version;
    std::string implementation_digest;
};

// The description of one executable in a registry snapshot. The digest is
// the registrant's claim; nothing checks it against the code.
struct ExecutableManifest {
    ExecutableKind kind = ExecutableKind::Node;
    std::string name;
    std::string semantic_version;
    std::string implementation_digest;
    std::uint64_t reserved = 0;
    std::string origin;
    std::vector<std::string> required_capabilities;
    std::vector<std::string> declared_effects;
    std::vector<ExecutableIdentity> expands_to;
    ExecutionGuarantee execution_guarantee = ExecutionGuarantee::Strict;
};

// One finding of the compiler. `location` is "line:col" in the program
// source (1-based), "0:0" when the finding has no place.
struct ProgramDiagnostic {
    std::string code;
    std::string severity;  // "error" | "warning"
    std::string location;
    std::string message;
    json witness;
    std::vector<std::string> related;
};

ZK_API const char* to_string(SourceKind kind);
ZK_API const char* to_string(ExecutionGuarantee guarantee);
ZK_API const char* to_string(ExecutableKind kind);
ZK_API const char* to_string(ProgramTerminalStatus status);

}  // namespace zelmarik::program
