// Admitted programs: the bundle store, the compiled-engine cache and the
// catalog of versions with its admission rules (docs/programs.md §8). Their
// locks are held only to look up or change their maps, and never while an
// engine is dropped: a fork takes them (a child finds them free).
#include <zelmarik/program/catalog.hpp>

#include <map>
#include <mutex>

#include <zelmarik/core/engine/engine.hpp>
#include <zelmarik/core/engine/fork_safe_mutex.hpp>

namespace zelmarik::program {

struct InMemoryProgramStore::Impl {
    mutable ForkSafeMutex m;
    std::map<std::string, ProgramBundle> bundles;
};
InMemoryProgramStore::InMemoryProgramStore() : impl_(std::make_unique<Impl>()) {}
InMemoryProgramStore::~InMemoryProgramStore() = default;
void InMemoryProgramStore::put(const ProgramBundle& bundle) {
    std::lock_guard lock(impl_->m);
    impl_->bundles.emplace(bundle.id(), bundle);
}
std::optional<ProgramBundle> InMemoryProgramStore::get(const std::string& id) const {
    std::lock_guard lock(impl_->m);
    auto it = impl_->bundles.find(id);
    if (it == impl_->bundles.end()) return std::nullopt;
    return it->second;
}

struct EngineGenerationCache::Impl {
    ForkSafeMutex m;
    std::map<std::string, std::shared_ptr<graph::GraphEngine>> engines;
};
EngineGenerationCache::EngineGenerationCache() : impl_(std::make_unique<Impl>()) {}
EngineGenerationCache::~EngineGenerationCache() = default;
std::shared_ptr<graph::GraphEngine> EngineGenerationCache::get(const SealedCoreDefinition& d,
                                                                const std::shared_ptr<graph::CheckpointStore>& store,
                                                                const graph::NodeContext& context) {
    {
        std::lock_guard lock(impl_->m);
        auto it = impl_->engines.find(d.definition_hash);
        if (it != impl_->engines.end()) return it->second;
    }
    // Compiled outside the lock: Python node factories run here.
    std::shared_ptr<graph::GraphEngine> engine = graph::GraphEngine::compile(d.definition, context, store);
    std::lock_guard lock(impl_->m);
    // Another thread's may be there first: this one is dropped after the
    // lock is let go.
    return impl_->engines.try_emplace(d.definition_hash, engine).first->second;
}

struct ProgramCatalog::Impl {
    mutable ForkSafeMutex m;
    std::map<std::string, std::pair<ProgramVersion, ProgramBundle>> versions;
};
ProgramCatalog::ProgramCatalog(CatalogConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {
    if (!config_.store || !config_.engines) throw std::invalid_argument("zelmarik: catalog needs a store and a cache");
}
ProgramCatalog::~ProgramCatalog() = default;

ProgramVersion ProgramCatalog::admit(const ProgramBundle& bundle, const ProgramAdmission& admission) {
    if (bundle.registry_fingerprint() != config_.registry.fingerprint() ||
        admission.admission_profile.registry().fingerprint() != config_.registry.fingerprint()) {
        throw std::invalid_argument("zelmarik: program bundle " + bundle.id() +
                                    " was sealed against another registry snapshot");
    }
    check_admission(bundle, admission);
    config_.store->put(bundle);
    ProgramVersion version = ProgramVersion::make(bundle, admission.owner_scope, admission.admission_profile.id(),
                                                  admission.policy.id());
    std::lock_guard lock(impl_->m);
    impl_->versions.emplace(version.id(), std::make_pair(version, bundle));
    return version;
}

std::optional<std::pair<ProgramVersion, ProgramBundle>> ProgramCatalog::find(const std::string& version_id) const {
    std::lock_guard lock(impl_->m);
    auto it = impl_->versions.find(version_id);
    if (it == impl_->versions.end()) return std::nullopt;
    return it->second;
}

}  // namespace zelmarik::program
