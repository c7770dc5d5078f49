// The runtime-context enumerations; members are reached through their class only.
#include <zelmarik/core/runtime_context/records.hpp>

#include "runtime_context/register.hpp"

namespace zelmarik::pybind {

// Registers nine enumerations on `m`. Each takes the name of its C++ type, and each member takes
// its C++ enumerator's spelling. pybind11 refuses a second registration of the same C++ type, so
// this runs once per module.
void register_runtime_context_enums(py::module_& m) {
    // Without py::arithmetic, these members support int(), hashing and equality, but no ordering
    // or bitwise operators.
    py::enum_<RuntimeTrustClass>(m, "RuntimeTrustClass")
        .value("UntrustedInput", RuntimeTrustClass::UntrustedInput)
        .value("ModelOutput", RuntimeTrustClass::ModelOutput)
        .value("ToolOutput", RuntimeTrustClass::ToolOutput)
        .value("Developer", RuntimeTrustClass::Developer)
        .value("HostPolicy", RuntimeTrustClass::HostPolicy);
    // No conversion from str is registered for these enums, so Python code passes the members
    // themselves.
    py::enum_<ContextArtifactKind>(m, "ContextArtifactKind")
        .value("RawHistory", ContextArtifactKind::RawHistory)
        .value("DerivedContext", ContextArtifactKind::DerivedContext)
        .value("RequiredSkill", ContextArtifactKind::RequiredSkill)
        .value("HookOutput", ContextArtifactKind::HookOutput)
        .value("HardConstraint", ContextArtifactKind::HardConstraint);
    py::enum_<ContextPlacement>(m, "ContextPlacement")
        .value("BeforeLatestUser", ContextPlacement::BeforeLatestUser)
        .value("AfterLatestUser", ContextPlacement::AfterLatestUser);
    py::enum_<RuntimeGuaranteeProfile>(m, "RuntimeGuaranteeProfile")
        .value("Legacy", RuntimeGuaranteeProfile::Legacy)
        .value("Recorded", RuntimeGuaranteeProfile::Recorded)
        .value("Strict", RuntimeGuaranteeProfile::Strict);
    // The three put and append result types below share the member names AlreadyPresent and
    // Conflict, yet they are separate Python types. pybind11's equality returns False between
    // members of different enum types, so code must compare against the matching class.
    py::enum_<ContextStoreAppendResult>(m, "ContextStoreAppendResult")
        .value("Appended", ContextStoreAppendResult::Appended)
        .value("AlreadyPresent", ContextStoreAppendResult::AlreadyPresent)
        .value("Conflict", ContextStoreAppendResult::Conflict);
    py::enum_<ContextArtifactPutResult>(m, "ContextArtifactPutResult")
        .value("Stored", ContextArtifactPutResult::Stored)
        .value("AlreadyPresent", ContextArtifactPutResult::AlreadyPresent)
        .value("Conflict", ContextArtifactPutResult::Conflict);
    py::enum_<ProviderDispatchReceiptPutResult>(m, "ProviderDispatchReceiptPutResult")
        .value("Stored", ProviderDispatchReceiptPutResult::Stored)
        .value("AlreadyPresent", ProviderDispatchReceiptPutResult::AlreadyPresent)
        .value("Conflict", ProviderDispatchReceiptPutResult::Conflict);
    // Adds MissingDispatch to the three results shared with the receipt put, so code that matches
    // outcome results needs a fourth branch.
    py::enum_<ProviderDispatchOutcomePutResult>(m, "ProviderDispatchOutcomePutResult")
        .value("Stored", ProviderDispatchOutcomePutResult::Stored)
        .value("AlreadyPresent", ProviderDispatchOutcomePutResult::AlreadyPresent)
        .value("Conflict", ProviderDispatchOutcomePutResult::Conflict)
        .value("MissingDispatch", ProviderDispatchOutcomePutResult::MissingDispatch);
    // Python sees only these six names, and int() gives each one's C++ underlying value.
    py::enum_<ProviderDispatchState>(m, "ProviderDispatchState")
        .value("Unavailable", ProviderDispatchState::Unavailable)
        .value("Missing", ProviderDispatchState::Missing)
        .value("AdmittedPending", ProviderDispatchState::AdmittedPending)
        .value("Succeeded", ProviderDispatchState::Succeeded)
        .value("Failed", ProviderDispatchState::Failed)
        .value("ReconciliationRequired", ProviderDispatchState::ReconciliationRequired);
}

}  // namespace zelmarik::pybind
