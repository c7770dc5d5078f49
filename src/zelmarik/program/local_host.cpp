// The local program host: its admission profile, policy, catalog and stores
// assembled around one runtime (local_host.hpp).
#include <zelmarik/program/local_host.hpp>

#include <set>
#include <stdexcept>


namespace zelmarik::program {

namespace {

// Builds an enforcing profile that admits JavaScript sources with declared effects, schema
// versions up to 4 and guarantees down to Unmanaged. It also allows every executable identity the
// registry snapshot lists.
AdmissionProfile local_profile(const RegistrySnapshot& registry) {
    AdmissionProfileBuilder profile;
    profile.id("python-local-program-profile")
        .semantic_version("1.0.0")
        .registry(registry)
        .mode(AdmissionMode::Enforce)
        .max_program_schema_version(4)
        .minimum_execution_guarantee(ExecutionGuarantee::Unmanaged)
        .allow_source_kind(SourceKind::JavaScript)
        .allow_effect_mode(EffectMode::Declared);
    for (auto& identity : registry.identities()) profile.allow_executable(std::move(identity));
    return std::move(profile).build();
}

// The owner scope's policy: its ceiling, and as allowed capabilities and
// effects those the registry's executables declare, sorted, each once.
PolicySnapshot local_policy(const RegistrySnapshot& registry, const std::string& owner_scope,
                            const AdmissionProfile& profile, const RunBudget& ceiling) {
    PolicySnapshotBuilder policy;
    policy.id("python-local-program-policy")
        .semantic_version("1.0.0")
        .owner_scope(owner_scope)
        .admission_profile(profile)
        .budget_ceiling(ceiling)
        .minimum_execution_guarantee(ExecutionGuarantee::Unmanaged);
    // std::set sorts the names and drops duplicates, so two executables that require the same
    // capability allow it once.
    std::set<std::string> capabilities, effects;
    for (const auto& identity : registry.identities()) {
        // An identity for which find() returns no manifest contributes no capability or effect.
        if (auto manifest = registry.find(identity.kind, identity.name)) {
            capabilities.insert(manifest->required_capabilities.begin(), manifest->required_capabilities.end());
            effects.insert(manifest->declared_effects.begin(), manifest->declared_effects.end());
        }
    }
    for (const auto& capability : capabilities) policy.allow_capability(capability);
    for (const auto& effect : effects) policy.allow_effect(effect);
    return std::move(policy).build();
}

}  // namespace

LocalProgramHost::LocalProgramHost(LocalProgramHostConfig config) : owner_scope_(std::move(config.owner_scope)) {
    // The profile is built first because local_policy places it in the policy.
    profile_.emplace(local_profile(config.registry));
    // A dynamic-compile ceiling above 4294967295, the largest 32-bit unsigned value, is refused
    // with std::invalid_argument before any policy is built from it.
    if (config.budget_ceiling.max_dynamic_compiles > 4294967295ull) {
        throw std::invalid_argument("max_dynamic_compiles exceeds uint32 range");
    }
    policy_.emplace(local_policy(config.registry, owner_scope_, *profile_, config.budget_ceiling));
    // The compiler is created before the catalog because the catalog is keyed with the compiler's
    // compiler_build_id, read from its config.
    compiler_ = std::make_shared<ProgramCompiler>(config.registry, std::move(config.compiler));
    const std::string build_id = compiler_->config().compiler_build_id;
    catalog_ = std::make_shared<ProgramCatalog>(CatalogConfig{std::make_shared<InMemoryProgramStore>(), config.registry,
                                                              std::make_shared<EngineGenerationCache>(), build_id});
    // The runtime gets the catalog, a fresh in-memory transition store and the policy's ceiling
    // rather than the raw config value. It shares the compiler with compile() and gets no
    // checkpoint store.
    RuntimeConfig runtime{catalog_,
                          nullptr,  // the runtime keeps its core graphs' checkpoints itself
                          std::make_shared<InMemoryProgramTransitionStore>(),
                          config.scheduler_threads,
                          policy_->budget_ceiling(),
                          compiler_,
                          std::move(config.node_context),
                          std::move(config.describe_error)};
    runtime_ = std::make_unique<ProgramRuntime>(std::move(runtime));
}

LocalProgramHost::~LocalProgramHost() = default;

ProgramBundle LocalProgramHost::compile(const ProgramSource& source, const RunBudget& budget) const {
    return compiler_->compile(source, budget);
}

ProgramVersion LocalProgramHost::admit(const ProgramBundle& bundle) {
    // Every admission uses the host's own owner scope, profile and policy, with the last field
    // left empty.
    return catalog_->admit(bundle, ProgramAdmission{owner_scope_, *profile_, *policy_, {}});
}

// Runs are started and resumed only under the host's owner scope; a caller cannot pass another.
ProgramHandle LocalProgramHost::start(const ProgramVersion& version, const ProgramInvocation& invocation) {
    return runtime_->start(owner_scope_, version, invocation);
}

ProgramHandle LocalProgramHost::resume(const std::string& run_id, const ProgramResume& resume) {
    return runtime_->resume(owner_scope_, run_id, resume);
}

// Forwards the grace period unchanged to the runtime's shutdown.
void LocalProgramHost::shutdown(std::chrono::milliseconds grace) { runtime_->shutdown(grace); }

}  // namespace zelmarik::program
