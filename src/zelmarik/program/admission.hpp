#pragma once
// What a catalog admits: the admission profile (which executables, source
// kinds, schema versions and guarantees a bundle may use) and the policy
// snapshot of an owner scope (its budget ceiling and the capabilities and
// effects its programs may use). See docs/programs.md §8, "Admission".
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <zelmarik/core/export.hpp>
#include <zelmarik/program/types.hpp>
#include <zelmarik/program/values.hpp>

namespace zelmarik::program {

// How a profile is applied. Enforce: a bundle that breaks a rule is refused.
enum class AdmissionMode : std::uint32_t { Enforce = 0 };
// How effects are admitted. Declared: an executable's effects are the ones
// its manifest declares, and each must be allowed by the policy.
enum class EffectMode : std::uint32_t { Declared = 0 };

class AdmissionProfileBuilder;
class PolicySnapshotBuilder;

class ZK_API AdmissionProfile {
public:
    const std::string& id() const;
    const std::string& semantic_version() const;
    const RegistrySnapshot& registry() const;
    AdmissionMode mode() const;
    std::uint32_t max_program_schema_version() const;
    ExecutionGuarantee minimum_execution_guarantee() const;
    const std::vector<SourceKind>& allowed_source_kinds() const;
    const std::vector<EffectMode>& allowed_effect_modes() const;
    const std::vector<ExecutableIdentity>& allowed_executables() const;
    // True when the profile allows the executable of this kind and name (in
    // the identity its registry has).
    bool allows(ExecutableKind kind, const std::string& name) const;

    struct Content;

private:
    friend class AdmissionProfileBuilder;
    explicit AdmissionProfile(std::shared_ptr<const Content> content);
    std::shared_ptr<const Content> content_;
};

class ZK_API AdmissionProfileBuilder {
public:
    AdmissionProfileBuilder();
    AdmissionProfileBuilder(AdmissionProfileBuilder&&) noexcept;
    ~AdmissionProfileBuilder();
    AdmissionProfileBuilder& id(std::string id);
    AdmissionProfileBuilder& semantic_version(std::string version);
    AdmissionProfileBuilder& registry(RegistrySnapshot registry);
    AdmissionProfileBuilder& mode(AdmissionMode mode);
    AdmissionProfileBuilder& max_program_schema_version(std::uint32_t version);
    AdmissionProfileBuilder& minimum_execution_guarantee(ExecutionGuarantee guarantee);
    AdmissionProfileBuilder& allow_source_kind(SourceKind kind);
    AdmissionProfileBuilder& allow_effect_mode(EffectMode mode);
    // Refuses (std::invalid_argument) an identity the registry does not have.
    AdmissionProfileBuilder& allow_executable(ExecutableIdentity identity);
    // Refuses a profile without id or registry.
    AdmissionProfile build() &&;

private:
    std::unique_ptr<AdmissionProfile::Content> content_;
};

class ZK_API PolicySnapshot {
public:
    const std::string& id() const;
    const std::string& semantic_version() const;
    const std::string& owner_scope() const;
    const AdmissionProfile& admission_profile() const;
    // The ceiling of every run of the owner scope (a RunBudget; 0: not limited).
    const RunBudget& budget_ceiling() const;
    ExecutionGuarantee minimum_execution_guarantee() const;
    bool allows_capability(const std::string& capability) const;
    bool allows_effect(const std::string& effect) const;

    struct Content;

private:
    friend class PolicySnapshotBuilder;
    explicit PolicySnapshot(std::shared_ptr<const Content> content);
    std::shared_ptr<const Content> content_;
};

class ZK_API PolicySnapshotBuilder {
public:
    PolicySnapshotBuilder();
    PolicySnapshotBuilder(PolicySnapshotBuilder&&) noexcept;
    ~PolicySnapshotBuilder();
    PolicySnapshotBuilder& id(std::string id);
    PolicySnapshotBuilder& semantic_version(std::string version);
    PolicySnapshotBuilder& owner_scope(std::string owner_scope);
    PolicySnapshotBuilder& admission_profile(AdmissionProfile profile);
    PolicySnapshotBuilder& budget_ceiling(RunBudget limits);
    PolicySnapshotBuilder& minimum_execution_guarantee(ExecutionGuarantee guarantee);
    PolicySnapshotBuilder& allow_capability(std::string capability);
    PolicySnapshotBuilder& allow_effect(std::string effect);
    // Refuses a policy without id or admission profile.
    PolicySnapshot build() &&;

private:
    std::unique_ptr<PolicySnapshot::Content> content_;
};

// One admission: whose, under which profile and policy, with annotations.
struct ProgramAdmission {
    std::string owner_scope;
    AdmissionProfile admission_profile;
    PolicySnapshot policy;
    std::vector<std::pair<std::string, std::string>> annotations;
};

// The executables a bundle's graphs use, read from the graphs themselves:
// node types, the reducers of channels, the conditions of edges.
ZK_API std::vector<std::pair<ExecutableKind, std::string>> executables_used(const ProgramBundle& bundle);

// Refuses (std::invalid_argument, naming the rule and what broke it) a
// bundle that the admission's profile and policy do not allow; returns the
// guarantee the bundle's graphs give.
ZK_API ExecutionGuarantee check_admission(const ProgramBundle& bundle, const ProgramAdmission& admission);

}  // namespace zelmarik::program
