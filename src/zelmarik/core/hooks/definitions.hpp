#pragma once
// Lifecycle hook definitions: what runs, when, and how its failure counts.
//
// A HookDefinitionData is the plain, freely mutable record; HookDefinition is
// the validated, immutable form made by create() or parse(). Its canonical
// text is a compact JSON object with a fixed key order and enumeration names
// (docs/hooks.md); parse() accepts only that exact text.
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik {

enum class HookPhase : std::uint8_t {
    MessageAdmitted = 0,
    BeforeProviderRequest = 1,
    AfterProviderResponse = 2,
    BeforeToolExecution = 3,
    AfterToolExecution = 4,
    CheckpointPublished = 5,
    BeforeTerminalPublication = 6,
    RunFailed = 7,
    RunCancelled = 8,
};

enum class HookDelivery : std::uint8_t { BlockingMandatory = 0, DurableObservational = 1 };
enum class HookFailureMode : std::uint8_t { FailClosed = 0, Continue = 1 };
enum class HookIdempotency : std::uint8_t { Idempotent = 0, NonIdempotent = 1 };
enum class HookPredicateKind : std::uint8_t { True = 0, All = 1, Any = 2, Not = 3, Equals = 4, Exists = 5 };
enum class RuntimeEventField : std::uint8_t { Type = 0, OwnerScope = 1, RunId = 2, DataPointer = 3 };
enum class HookInputMapperKind : std::uint8_t { JsonPointer = 0, Template = 1, HostMapper = 2 };
enum class ToolEffectClass : std::uint8_t {
    Unknown = 0,
    ReadOnly = 1,
    ExternalRead = 2,
    WorkspaceWrite = 3,
    ExternalWrite = 4,
};

// Names of the enumeration values as the canonical text writes them; empty
// for a value that names no member.
ZK_API std::string_view hook_phase_name(HookPhase value) noexcept;

// A mandatory hook blocked a boundary of a run.
class ZK_API HookBoundaryBlocked : public std::runtime_error {
public:
    explicit HookBoundaryBlocked(const std::string& message);
    ~HookBoundaryBlocked() override;
};

// A condition over a runtime event. True holds always; All / Any / Not
// combine children; Equals compares the selected event field with value;
// Exists holds when the field is non-empty (for DataPointer: when the pointer
// resolves in the event data). pointer is used by DataPointer only.
struct ZK_API HookPredicate {
    HookPredicateKind kind = HookPredicateKind::True;
    RuntimeEventField field = RuntimeEventField::Type;
    std::string pointer;
    json value;
    std::vector<HookPredicate> children;
};

// How a hook's input is formed from the event data: JsonPointer selects a
// part of it (empty pointer: all of it); Template copies value_template with
// every string of the exact form "{{/pointer}}" replaced by the data at that
// pointer (null when absent); HostMapper names a mapper the host registered.
struct ZK_API HookInputMapper {
    HookInputMapperKind kind = HookInputMapperKind::JsonPointer;
    std::string json_pointer;
    json value_template;
    std::string host_mapper_id;
};

struct ZK_API HookDefinitionData {
    std::string definition_id;
    std::uint32_t priority = 0;
    HookPhase phase = HookPhase::MessageAdmitted;
    HookDelivery delivery = HookDelivery::BlockingMandatory;
    HookFailureMode failure_mode = HookFailureMode::FailClosed;
    HookIdempotency idempotency = HookIdempotency::Idempotent;
    ToolEffectClass effect = ToolEffectClass::ReadOnly;
    std::string target_id;
    std::set<std::string, std::less<>> required_capabilities;
    HookPredicate predicate;
    HookInputMapper input_mapper;
};

class ZK_API HookDefinition {
public:
    // Validates the record (std::invalid_argument naming the first fault).
    static HookDefinition create(HookDefinitionData data);
    // Accepts exactly the canonical text of a valid definition.
    static HookDefinition parse(std::string_view text);

    const std::string& id() const noexcept { return data_.definition_id; }
    const HookDefinitionData& data() const noexcept { return data_; }
    HookDefinitionData& data() noexcept { return data_; }
    std::string serialize_canonical() const;

private:
    explicit HookDefinition(HookDefinitionData data) : data_(std::move(data)) {}
    HookDefinitionData data_;
};

// Checks a record as create() does; throws std::invalid_argument.
ZK_API void validate_hook_definition(const HookDefinitionData& data);

}  // namespace zelmarik
