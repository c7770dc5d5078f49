#pragma once
// The local program host: for one owner scope, a compiler, an admission
// profile and policy built from a registry snapshot, a catalog of admitted
// versions, the in-memory stores and the runtime that runs them (see
// docs/programs.md §8). Bindings add only their language's locks, signals and
// exit handling around it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <zelmarik/core/graph/checkpoint.hpp>
#include <zelmarik/core/graph/context.hpp>
#include <zelmarik/program/admission.hpp>
#include <zelmarik/program/compiler.hpp>
#include <zelmarik/program/runtime.hpp>

namespace zelmarik::program {

struct LocalProgramHostConfig {
    RegistrySnapshot registry;
    std::string owner_scope;
    RunBudget budget_ceiling;
    ProgramCompilerConfig compiler;
    std::uint64_t scheduler_threads = 1;
    graph::NodeContext node_context;
    // "Type: message" of a node's exception (see RuntimeConfig).
    std::function<std::string(std::exception_ptr)> describe_error;
};

class ZK_API LocalProgramHost {
public:
    // Builds the profile "python-local-program-profile" and the policy
    // "python-local-program-policy" (1.0.0) from the registry snapshot;
    // std::invalid_argument for a ceiling it cannot hold.
    explicit LocalProgramHost(LocalProgramHostConfig config);
    // Cancels the live runs and joins the scheduler threads.
    ~LocalProgramHost();
    LocalProgramHost(const LocalProgramHost&) = delete;
    LocalProgramHost& operator=(const LocalProgramHost&) = delete;

    const std::string& owner_scope() const noexcept { return owner_scope_; }
    const AdmissionProfile& admission_profile() const noexcept { return *profile_; }
    const PolicySnapshot& policy() const noexcept { return *policy_; }

    // Throws ProgramCompileError.
    ProgramBundle compile(const ProgramSource& source, const RunBudget& budget) const;
    // Throws std::invalid_argument when the bundle is not admitted.
    ProgramVersion admit(const ProgramBundle& bundle);
    ProgramHandle start(const ProgramVersion& version, const ProgramInvocation& invocation);
    ProgramHandle resume(const std::string& run_id, const ProgramResume& resume);
    // At process exit: cancels the runs and waits at most `grace` for the
    // threads (see ProgramRuntime::shutdown).
    void shutdown(std::chrono::milliseconds grace);

private:
    std::string owner_scope_;
    std::optional<AdmissionProfile> profile_;
    std::optional<PolicySnapshot> policy_;
    std::shared_ptr<ProgramCompiler> compiler_;
    std::shared_ptr<ProgramCatalog> catalog_;
    std::unique_ptr<ProgramRuntime> runtime_;
};

}  // namespace zelmarik::program
