// The hook enumerations; members are reached through their class only.
#include <zelmarik/core/hooks/definitions.hpp>

#include "hooks/register.hpp"

namespace zelmarik::pybind {

// Each Python member carries the C++ enumerator of the same name, and no numbers are given here,
// so int() of a member is that enumerator's C++ value.
void register_hook_enums(py::module_& m) {
    py::enum_<HookPhase>(m, "HookPhase")
        .value("MessageAdmitted", HookPhase::MessageAdmitted)
        .value("BeforeProviderRequest", HookPhase::BeforeProviderRequest)
        .value("AfterProviderResponse", HookPhase::AfterProviderResponse)
        .value("BeforeToolExecution", HookPhase::BeforeToolExecution)
        .value("AfterToolExecution", HookPhase::AfterToolExecution)
        .value("CheckpointPublished", HookPhase::CheckpointPublished)
        .value("BeforeTerminalPublication", HookPhase::BeforeTerminalPublication)
        .value("RunFailed", HookPhase::RunFailed)
        .value("RunCancelled", HookPhase::RunCancelled);
    // BlockingMandatory hooks are the ones whose refusal, failure or timeout can stop the guarded
    // call with HookBoundaryBlocked.
    py::enum_<HookDelivery>(m, "HookDelivery")
        .value("BlockingMandatory", HookDelivery::BlockingMandatory)
        .value("DurableObservational", HookDelivery::DurableObservational);
    py::enum_<HookFailureMode>(m, "HookFailureMode")
        .value("FailClosed", HookFailureMode::FailClosed)
        .value("Continue", HookFailureMode::Continue);
    py::enum_<HookIdempotency>(m, "HookIdempotency")
        .value("Idempotent", HookIdempotency::Idempotent)
        .value("NonIdempotent", HookIdempotency::NonIdempotent);
    // True is a Python keyword, so HookPredicateKind.True is a syntax error; read that member with
    // getattr(HookPredicateKind, "True").
    py::enum_<HookPredicateKind>(m, "HookPredicateKind")
        .value("True", HookPredicateKind::True)
        .value("All", HookPredicateKind::All)
        .value("Any", HookPredicateKind::Any)
        .value("Not", HookPredicateKind::Not)
        .value("Equals", HookPredicateKind::Equals)
        .value("Exists", HookPredicateKind::Exists);
    py::enum_<RuntimeEventField>(m, "RuntimeEventField")
        .value("Type", RuntimeEventField::Type)
        .value("OwnerScope", RuntimeEventField::OwnerScope)
        .value("RunId", RuntimeEventField::RunId)
        .value("DataPointer", RuntimeEventField::DataPointer);
    py::enum_<HookInputMapperKind>(m, "HookInputMapperKind")
        .value("JsonPointer", HookInputMapperKind::JsonPointer)
        .value("Template", HookInputMapperKind::Template)
        .value("HostMapper", HookInputMapperKind::HostMapper);
    // For each target, make_python_hook_runtime keeps the effect with the largest underlying value
    // among its definitions. Those C++ values, not the order of these lines, decide which class a
    // shared target gets.
    py::enum_<ToolEffectClass>(m, "ToolEffectClass")
        .value("Unknown", ToolEffectClass::Unknown)
        .value("ReadOnly", ToolEffectClass::ReadOnly)
        .value("ExternalRead", ToolEffectClass::ExternalRead)
        .value("WorkspaceWrite", ToolEffectClass::WorkspaceWrite)
        .value("ExternalWrite", ToolEffectClass::ExternalWrite);
}

}  // namespace zelmarik::pybind
