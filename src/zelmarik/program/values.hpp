#pragma once
// Program values: sources, registry snapshots, bundles and versions. Each is
// one shared reference to immutable content; copies share it and every
// accessor is safe from any thread. Canonical texts and ids follow
// docs/programs.md §1; every parse refusal is std::invalid_argument.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/graph/context.hpp>
#include <zelmarik/core/graph/node.hpp>
#include <zelmarik/core/engine/registries.hpp>
#include <zelmarik/core/json.hpp>
#include <zelmarik/program/types.hpp>

namespace zelmarik::program {

struct ImportRef {
    std::string specifier;
    std::string source_hash;
};
struct SourceMapEntry {
    std::string generated;
    std::string original;
};
struct SealedJavaScriptModule {
    std::string specifier;
    std::string format;
    std::string text;
};

class ZK_API ProgramSource {
public:
    // Refuses text that is not valid UTF-8 or longer than the compiler
    // accepts at all, and non-empty imports, source maps or sealed modules
    // (this engine resolves none).
    static ProgramSource from_javascript(std::string source_id, std::string source_text,
                                         std::vector<ImportRef> imports, std::vector<SourceMapEntry> source_map,
                                         std::vector<SealedJavaScriptModule> sealed_modules);
    static ProgramSource parse(std::string_view text);

    SourceKind kind() const;
    const std::string& source_id() const;
    const std::string& source_hash() const;
    const std::string& text() const;
    json document() const;
    std::string serialize_canonical() const;

    struct Content;

private:
    explicit ProgramSource(std::shared_ptr<const Content> content);
    std::shared_ptr<const Content> content_;
};

using NodeFactoryFn = std::function<std::unique_ptr<graph::GraphNode>(
    const std::string& name, const json& config, const graph::NodeContext& ctx)>;
using ReducerFn = std::shared_ptr<const graph::Reducer>;
using ConditionFn = std::shared_ptr<const graph::ConfiguredCondition>;
using Expander = std::function<std::vector<ExecutableIdentity>(const json&)>;

class RegistrySnapshotBuilder;

class ZK_API RegistrySnapshot {
public:
    // Sorted by kind, then name.
    std::vector<ExecutableIdentity> identities() const;
    std::optional<ExecutableManifest> find(ExecutableKind kind, const std::string& name) const;
    // Implementations, bound when the snapshot was built (by name: see
    // docs/programs.md §2). Null when the snapshot has no such executable.
    NodeFactoryFn node_factory(const std::string& type) const;
    ReducerFn reducer(const std::string& name) const;
    ConditionFn condition(const std::string& name) const;

    const std::string& fingerprint() const;
    json manifest() const;
    std::string serialize_canonical() const;

    struct Content;

private:
    friend class RegistrySnapshotBuilder;
    explicit RegistrySnapshot(std::shared_ptr<const Content> content);
    std::shared_ptr<const Content> content_;
};

class ZK_API RegistrySnapshotBuilder {
public:
    RegistrySnapshotBuilder();
    RegistrySnapshotBuilder(RegistrySnapshotBuilder&&) noexcept;
    RegistrySnapshotBuilder& operator=(RegistrySnapshotBuilder&&) noexcept;
    ~RegistrySnapshotBuilder();

    // Each refuses (std::invalid_argument) an empty implementation, a kind
    // that does not match, and a kind and name added before.
    RegistrySnapshotBuilder& add_node(ExecutableManifest manifest, NodeFactoryFn factory, json config_schema,
                                      json node_effects, Expander expander);
    RegistrySnapshotBuilder& add_reducer(ExecutableManifest manifest, ReducerFn reducer);
    RegistrySnapshotBuilder& add_condition(ExecutableManifest manifest, ConditionFn condition,
                                           std::optional<graph::ConditionSpec> spec);
    RegistrySnapshot build() &&;

    struct Entries;

private:
    std::unique_ptr<Entries> entries_;
};

struct SealedCoreDefinition {
    std::string name;
    std::string definition_hash;
    json definition;
};

class ZK_API ProgramBundle {
public:
    static ProgramBundle parse(std::string_view text);

    const std::string& id() const;
    SourceKind source_kind() const;
    const std::string& source_hash() const;
    const std::string& source_id() const;
    const std::string& code() const;
    bool has_entry() const;
    const std::string& registry_fingerprint() const;
    ExecutionGuarantee execution_guarantee() const;
    std::vector<SealedCoreDefinition> sealed_core_definitions() const;
    // The sealed definition named `name` (shared with the bundle), or null.
    const SealedCoreDefinition* find_sealed(const std::string& name) const;
    std::vector<ProgramDiagnostic> diagnostics() const;
    std::optional<RunBudget> budget() const;
    std::uint32_t program_schema_version() const;
    std::string serialize_canonical() const;

    struct Content;
    // Made by the compiler from a complete record (without "id").
    static ProgramBundle from_record(json record);

private:
    explicit ProgramBundle(std::shared_ptr<const Content> content);
    std::shared_ptr<const Content> content_;
};

class ZK_API ProgramVersion {
public:
    static ProgramVersion parse(std::string_view text);
    // Made by admission.
    static ProgramVersion make(const ProgramBundle& bundle, std::string owner_scope, std::string admission_profile,
                               std::string policy);

    const std::string& id() const;
    const std::string& bundle_id() const;
    const std::string& ownership_scope() const;
    ExecutionGuarantee execution_guarantee() const;
    std::string serialize_canonical() const;

    struct Content;

private:
    explicit ProgramVersion(std::shared_ptr<const Content> content);
    std::shared_ptr<const Content> content_;
};

}  // namespace zelmarik::program
