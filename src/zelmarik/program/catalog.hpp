#pragma once
// Admitted programs: the bundle store, the compiled-engine cache and the
// catalog of versions with its admission rules (docs/programs.md §8). Each
// is thread-safe.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/graph/checkpoint.hpp>
#include <zelmarik/core/graph/context.hpp>
#include <zelmarik/program/admission.hpp>
#include <zelmarik/program/types.hpp>
#include <zelmarik/program/values.hpp>

namespace zelmarik::graph {
class GraphEngine;
}

namespace zelmarik::program {

// Bundles by id. Thread-safe.
class ZK_API InMemoryProgramStore {
public:
    InMemoryProgramStore();
    ~InMemoryProgramStore();
    void put(const ProgramBundle& bundle);
    std::optional<ProgramBundle> get(const std::string& bundle_id) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Compiled graph engines, one per sealed definition hash. Thread-safe.
class ZK_API EngineGenerationCache {
public:
    EngineGenerationCache();
    ~EngineGenerationCache();
    std::shared_ptr<graph::GraphEngine> get(const SealedCoreDefinition& definition,
                                            const std::shared_ptr<graph::CheckpointStore>& store,
                                            const graph::NodeContext& context);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct CatalogConfig {
    std::shared_ptr<InMemoryProgramStore> store;
    RegistrySnapshot registry;
    std::shared_ptr<EngineGenerationCache> engines;
    std::string compiler_build_id;
};

class ZK_API ProgramCatalog {
public:
    explicit ProgramCatalog(CatalogConfig config);
    ~ProgramCatalog();
    // Refuses (std::invalid_argument) a bundle sealed against another
    // registry, or one that the admission's profile and policy do not allow
    // (check_admission).
    ProgramVersion admit(const ProgramBundle& bundle, const ProgramAdmission& admission);
    // The admitted version and its bundle; empty when not admitted here.
    std::optional<std::pair<ProgramVersion, ProgramBundle>> find(const std::string& version_id) const;
    const CatalogConfig& config() const noexcept { return config_; }

private:
    CatalogConfig config_;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelmarik::program
