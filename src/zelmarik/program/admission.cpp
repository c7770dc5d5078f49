// Admission profiles, policy snapshots and the admission rules a catalog
// applies to a bundle (docs/programs.md §8, "Admission").
#include <zelmarik/program/admission.hpp>

#include <algorithm>
#include <set>
#include <stdexcept>

#include <zelmarik/core/engine/topology.hpp>
#include <zelmarik/core/engine/validation.hpp>
#include <zelmarik/program/compiler.hpp>

namespace zelmarik::program {

// Holds an admission profile's fields. A built profile shares it read-only through a shared_ptr,
// so copies of a profile see the same content.
struct AdmissionProfile::Content {
    std::string id;
    std::string semantic_version;
    std::optional<RegistrySnapshot> registry;
    AdmissionMode mode = AdmissionMode::Enforce;
    std::uint32_t max_program_schema_version = 0;
    ExecutionGuarantee minimum_execution_guarantee = ExecutionGuarantee::Strict;
    std::vector<SourceKind> source_kinds;
    std::vector<EffectMode> effect_modes;
    std::vector<ExecutableIdentity> executables;
    std::set<std::pair<ExecutableKind, std::string>> allowed;  // kind and name of `executables`
};

// Only AdmissionProfileBuilder::build makes a profile, and it has already checked that the id is
// non-empty and the registry is set.
AdmissionProfile::AdmissionProfile(std::shared_ptr<const Content> content) : content_(std::move(content)) {}
const std::string& AdmissionProfile::id() const { return content_->id; }
const std::string& AdmissionProfile::semantic_version() const { return content_->semantic_version; }
// Dereferences without a check; build() refuses a profile with no registry, so the optional always
// holds one here.
const RegistrySnapshot& AdmissionProfile::registry() const { return *content_->registry; }
AdmissionMode AdmissionProfile::mode() const { return content_->mode; }
std::uint32_t AdmissionProfile::max_program_schema_version() const { return content_->max_program_schema_version; }
ExecutionGuarantee AdmissionProfile::minimum_execution_guarantee() const {
    return content_->minimum_execution_guarantee;
}
const std::vector<SourceKind>& AdmissionProfile::allowed_source_kinds() const { return content_->source_kinds; }
const std::vector<EffectMode>& AdmissionProfile::allowed_effect_modes() const { return content_->effect_modes; }
const std::vector<ExecutableIdentity>& AdmissionProfile::allowed_executables() const { return content_->executables; }
// Matches on kind and name alone; the version and digest were compared with the registry when
// allow_executable added them.
bool AdmissionProfile::allows(ExecutableKind kind, const std::string& name) const {
    return content_->allowed.count({kind, name}) != 0;
}

// Fields not set keep the Content defaults: Enforce mode, schema version 0, Strict minimum
// guarantee and empty allow-lists.
AdmissionProfileBuilder::AdmissionProfileBuilder() : content_(std::make_unique<AdmissionProfile::Content>()) {}
AdmissionProfileBuilder::AdmissionProfileBuilder(AdmissionProfileBuilder&&) noexcept = default;
AdmissionProfileBuilder::~AdmissionProfileBuilder() = default;
AdmissionProfileBuilder& AdmissionProfileBuilder::id(std::string id) {
    content_->id = std::move(id);
    return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::semantic_version(std::string version) {
    content_->semantic_version = std::move(version);
    return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::registry(RegistrySnapshot registry) {
    content_->registry = std::move(registry);
    return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::mode(AdmissionMode mode) {
    content_->mode = mode;
    return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::max_program_schema_version(std::uint32_t version) {
    content_->max_program_schema_version = version;
    return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::minimum_execution_guarantee(ExecutionGuarantee guarantee) {
    content_->minimum_execution_guarantee = guarantee;
    return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::allow_source_kind(SourceKind kind) {
    content_->source_kinds.push_back(kind);
    return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::allow_effect_mode(EffectMode mode) {
    content_->effect_modes.push_back(mode);
    return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::allow_executable(ExecutableIdentity identity) {
    // The registry must be set before executables: each identity is checked against that
    // registry's manifest, not against one set later.
    if (!content_->registry) throw std::invalid_argument("zelmarik: an admission profile needs its registry first");
    auto manifest = content_->registry->find(identity.kind, identity.name);
    // Refused when the registry has no such kind and name, or when its manifest differs in
    // semantic version or implementation digest.
    if (!manifest || manifest->semantic_version != identity.semantic_version ||
        manifest->implementation_digest != identity.implementation_digest) {
        throw std::invalid_argument(std::string("zelmarik: the registry has no ") + to_string(identity.kind) + " '" +
                                    identity.name + "' of this identity");
    }
    // allowed can only grow, so a second identity for the same kind and name adds to executables
    // while the set keeps a single entry.
    content_->allowed.emplace(identity.kind, identity.name);
    content_->executables.push_back(std::move(identity));
    return *this;
}
// Callable only on an rvalue builder. Moving content_ out leaves the builder empty, so it cannot
// be built or set again.
AdmissionProfile AdmissionProfileBuilder::build() && {
    if (content_->id.empty() || !content_->registry) {
        throw std::invalid_argument("zelmarik: an admission profile needs an id and a registry");
    }
    // The shared_ptr<const> makes the content read-only from here on.
    return AdmissionProfile(std::shared_ptr<const AdmissionProfile::Content>(std::move(content_)));
}

// Holds a policy snapshot's fields, shared read-only by its copies the same way as
// AdmissionProfile::Content.
struct PolicySnapshot::Content {
    std::string id;
    std::string semantic_version;
    std::string owner_scope;
    std::optional<AdmissionProfile> profile;
    RunBudget ceiling;
    ExecutionGuarantee minimum_execution_guarantee = ExecutionGuarantee::Strict;
    std::vector<std::string> capabilities;
    std::vector<std::string> effects;
};

PolicySnapshot::PolicySnapshot(std::shared_ptr<const Content> content) : content_(std::move(content)) {}
const std::string& PolicySnapshot::id() const { return content_->id; }
const std::string& PolicySnapshot::semantic_version() const { return content_->semantic_version; }
const std::string& PolicySnapshot::owner_scope() const { return content_->owner_scope; }
// build() refuses a policy with no admission profile, so the optional always holds one here.
const AdmissionProfile& PolicySnapshot::admission_profile() const { return *content_->profile; }
const RunBudget& PolicySnapshot::budget_ceiling() const { return content_->ceiling; }
ExecutionGuarantee PolicySnapshot::minimum_execution_guarantee() const { return content_->minimum_execution_guarantee; }
// Exact, case-sensitive string match by linear search; duplicates in the list do no harm.
bool PolicySnapshot::allows_capability(const std::string& capability) const {
    const auto& c = content_->capabilities;
    return std::find(c.begin(), c.end(), capability) != c.end();
}
bool PolicySnapshot::allows_effect(const std::string& effect) const {
    const auto& e = content_->effects;
    return std::find(e.begin(), e.end(), effect) != e.end();
}

PolicySnapshotBuilder::PolicySnapshotBuilder() : content_(std::make_unique<PolicySnapshot::Content>()) {}
PolicySnapshotBuilder::PolicySnapshotBuilder(PolicySnapshotBuilder&&) noexcept = default;
PolicySnapshotBuilder::~PolicySnapshotBuilder() = default;
PolicySnapshotBuilder& PolicySnapshotBuilder::id(std::string id) {
    content_->id = std::move(id);
    return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::semantic_version(std::string version) {
    content_->semantic_version = std::move(version);
    return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::owner_scope(std::string owner_scope) {
    content_->owner_scope = std::move(owner_scope);
    return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::admission_profile(AdmissionProfile profile) {
    content_->profile = std::move(profile);
    return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::budget_ceiling(RunBudget limits) {
    content_->ceiling = limits;
    return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::minimum_execution_guarantee(ExecutionGuarantee guarantee) {
    content_->minimum_execution_guarantee = guarantee;
    return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::allow_capability(std::string capability) {
    content_->capabilities.push_back(std::move(capability));
    return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::allow_effect(std::string effect) {
    content_->effects.push_back(std::move(effect));
    return *this;
}
// Requires an id and a profile. Owner scope, budget and allow-lists may stay empty; an empty list
// allows nothing.
PolicySnapshot PolicySnapshotBuilder::build() && {
    if (content_->id.empty() || !content_->profile) {
        throw std::invalid_argument("zelmarik: a policy snapshot needs an id and an admission profile");
    }
    return PolicySnapshot(std::shared_ptr<const PolicySnapshot::Content>(std::move(content_)));
}

// Gathers each node type, channel reducer and edge condition named by any sealed graph. The set
// removes duplicates, so the returned list is sorted and unique.
std::vector<std::pair<ExecutableKind, std::string>> executables_used(const ProgramBundle& bundle) {
    std::set<std::pair<ExecutableKind, std::string>> used;
    // A name that is not a JSON string is taken as its JSON text: a type of 5 becomes "5" and
    // still has to be allowed by name.
    auto text = [](const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
    for (const auto& d : bundle.sealed_core_definitions()) {
        const json& def = d.definition;
        if (auto nodes = def.find("nodes"); nodes != def.end() && nodes->is_array()) {
            for (const auto& node : *nodes) {
                if (node.is_object() && node.contains("type")) used.emplace(ExecutableKind::Node, text(node.at("type")));
            }
        }
        if (auto channels = def.find("channels"); channels != def.end() && channels->is_object()) {
            for (const auto& [name, channel] : channels->items()) {
                if (channel.is_object() && channel.contains("reducer")) {
                    used.emplace(ExecutableKind::Reducer, text(channel.at("reducer")));
                }
            }
        }
        if (auto edges = def.find("edges"); edges != def.end() && edges->is_array()) {
            for (const auto& edge : *edges) {
                if (edge.is_object() && edge.contains("condition")) {
                    used.emplace(ExecutableKind::Condition, text(edge.at("condition")));
                }
            }
        }
    }
    // Members that are absent or of the wrong JSON type are skipped; check_sealed_form is what
    // refuses such shapes.
    return {used.begin(), used.end()};
}

namespace {

// Names the executable in refusal texts, for example "node type 'llm'" or, for other kinds,
// to_string(kind) followed by the quoted name.
std::string what(ExecutableKind kind, const std::string& name) {
    return std::string(kind == ExecutableKind::Node ? "node type" : to_string(kind)) + " '" + name + "'";
}

[[noreturn]] void refuse_bundle(const ProgramBundle& bundle, const std::string& why) {
    throw std::invalid_argument("zelmarik: program bundle " + bundle.id() + " is not admitted: " + why);
}

// True when v is an object whose keys all appear in allowed; an empty object passes, and a
// non-object fails.
bool only_members(const json& v, std::initializer_list<const char*> allowed) {
    if (!v.is_object()) return false;
    for (const auto& [key, value] : v.items()) {
        // Comparing std::string with const char* compares contents, not pointers.
        if (std::none_of(allowed.begin(), allowed.end(), [&key](const char* a) { return key == a; })) return false;
    }
    return true;
}

// Node types that run a graph taken from their config: admission would have
// to check that graph too (its executables, its steps, its effects), so a
// bundle that uses one is refused.
bool runs_graph_from_config(const std::string& type) { return type == "subgraph"; }

// What the sealed graphs declare, counted as a compile counts it (nodes,
// edges, targets, routes, barrier sources), is within the compile budget's
// kCompileMaxDeclaredItems: checked on the lists' lengths alone, before any
// work that grows with what they hold.
void check_declared_size(const ProgramBundle& bundle, const std::vector<SealedCoreDefinition>& sealed) {
    // items sums the lengths of containers only. JSON size() is read without walking elements, so
    // an oversized graph is refused before its lists are iterated.
    std::uint64_t items = 0;
    auto length = [](const json& v, const char* key) -> std::uint64_t {
        if (!v.is_object()) return 0;
        auto it = v.find(key);
        return it != v.end() && (it->is_array() || it->is_object()) ? it->size() : 0;
    };
    for (const auto& d : sealed) {
        const std::uint64_t nodes = length(d.definition, "nodes"), edges = length(d.definition, "edges");
        items += nodes + edges;
        // Stops before iterating each node and edge when the top-level lengths alone already pass
        // the limit.
        if (items > kCompileMaxDeclaredItems) break;
        if (nodes) {
            // length gives 0 for a member that is not an object or has no container under the key,
            // so unexpected shapes add nothing here instead of throwing.
            for (const auto& node : d.definition.at("nodes")) items += length(node, "targets");
        }
        if (edges) {
            // Conditional edges add their routes and barrier edges their from list; a plain edge's
            // from is a string and adds 0.
            for (const auto& edge : d.definition.at("edges")) items += length(edge, "routes") + length(edge, "from");
        }
        if (items > kCompileMaxDeclaredItems) break;
    }
    // After a break, items is already above the limit, so this single check covers both break
    // points and the end of the loop.
    if (items > kCompileMaxDeclaredItems) {
        refuse_bundle(bundle, "its graphs declare more than the " + std::to_string(kCompileMaxDeclaredItems) +
                                  " items (nodes, edges, targets, routes and barrier sources) a compile allows");
    }
}

// Every sealed graph passes the shape checks its compile made: the first
// finding of one that does not is the refusal.
void check_sealed_shape(const ProgramBundle& bundle) {
    // Graphs are checked in the bundle's order, and the first graph with a finding ends admission.
    for (const auto& d : bundle.sealed_core_definitions()) {
        std::string finding;
        try {
            const graph::Topology topology = graph::parse_topology(d.definition);
            const auto report = graph::GraphValidator::validate_shape(topology);
            if (report.has_errors()) {
                const graph::Diagnostic& e = report.errors().front();
                finding = e.code + " " + e.path + ": " + e.message;
            }
        } catch (const std::exception& e) {
            // A definition parse_topology cannot read is refused with the exception's message as
            // its finding.
            finding = e.what();
        }
        // An empty finding means the graph parsed and the shape validator reported no errors.
        if (!finding.empty()) refuse_bundle(bundle, "sealed graph '" + d.name + "' is not well formed: " + finding);
    }
}

// Every sealed definition is in the one form the compiler writes (format
// version 1, nodes as a list, edges as a list, nothing else): the engine
// reads other forms too, and a member admission does not read could name an
// executable it never checked.
void check_sealed_form(const ProgramBundle& bundle) {
    // Size is checked first, so an oversized bundle is refused before any of the per-member checks
    // below.
    const auto sealed = bundle.sealed_core_definitions();
    check_declared_size(bundle, sealed);
    std::set<std::string> names;
    for (const auto& d : sealed) {
        const json& def = d.definition;
        const std::string where = "sealed graph '" + d.name + "'";
        // Graph names must be unique within the bundle.
        if (!names.insert(d.name).second) refuse_bundle(bundle, "it seals two graphs named '" + d.name + "'");
        // The definition may have no keys besides these six. schema_version must be exactly 1,
        // name must equal the sealed name, channels must be an object, and nodes and edges must be
        // arrays.
        if (!only_members(def, {"schema_version", "name", "channels", "nodes", "edges", "retry_policy"}) ||
            def.value("schema_version", json()) != json(1) || def.value("name", json()) != json(d.name) ||
            !def.contains("channels") || !def.at("channels").is_object() || !def.contains("nodes") ||
            !def.at("nodes").is_array() || !def.contains("edges") || !def.at("edges").is_array()) {
            refuse_bundle(bundle, where + " is not in the compiler's form (schema_version 1, name, channels, nodes, edges)");
        }
        for (const auto& [name, channel] : def.at("channels").items()) {
            if (!only_members(channel, {"reducer", "default"}) ||
                (channel.contains("reducer") && !channel.at("reducer").is_string())) {
                refuse_bundle(bundle, where + ": channel '" + name + "' is not in the compiler's form");
            }
        }
        for (const auto& node : def.at("nodes")) {
            if (!only_members(node, {"name", "type", "config", "targets", "retry_policy"}) || !node.contains("type") ||
                !node.at("type").is_string()) {
                refuse_bundle(bundle, where + ": a node is not in the compiler's form");
            }
            const std::string type = node.at("type").get<std::string>();
            if (runs_graph_from_config(type)) {
                refuse_bundle(bundle, where + " uses node type '" + type +
                                   "', which runs a graph from its config that admission cannot check");
            }
        }
        for (const auto& edge : def.at("edges")) {
            // An edge is accepted when it matches one of three forms: plain (only from and to),
            // conditional (a string condition, optionally with from, routes and config), or
            // barrier (type "barrier", optionally with from, to and name).
            const bool plain = only_members(edge, {"from", "to"});
            const bool conditional = only_members(edge, {"from", "condition", "routes", "config"}) &&
                                     edge.contains("condition") && edge.at("condition").is_string();
            const bool barrier = only_members(edge, {"type", "from", "to", "name"}) &&
                                 edge.value("type", json()) == json("barrier");
            if (!plain && !conditional && !barrier) refuse_bundle(bundle, where + ": an edge is not in the compiler's form");
        }
    }
}

}  // namespace

// Returns the execution guarantee the bundle's graphs give, or throws std::invalid_argument on the
// first rule it breaks. Cheap checks on ownership, profile and registry run before any graph is
// read.
ExecutionGuarantee check_admission(const ProgramBundle& bundle, const ProgramAdmission& admission) {
    const AdmissionProfile& profile = admission.admission_profile;
    const PolicySnapshot& policy = admission.policy;
    // Whose: the policy is the owner scope's, and names this profile.
    if (policy.owner_scope() != admission.owner_scope) refuse_bundle(bundle, "the policy belongs to another owner scope");
    // The policy must name this very profile by id; a policy can name its profile, but the profile
    // cannot name the policy.
    if (policy.admission_profile().id() != profile.id()) {
        refuse_bundle(bundle, "the policy names admission profile '" + policy.admission_profile().id() + "', not '" +
                           profile.id() + "'");
    }
    // Enforce is the only mode accepted.
    if (profile.mode() != AdmissionMode::Enforce) refuse_bundle(bundle, "the admission profile's mode is unknown");
    // What it was sealed against and written in.
    if (bundle.registry_fingerprint() != profile.registry().fingerprint()) {
        // The bundle's executables were resolved against a registry, so names are only looked up
        // in the profile's registry when both fingerprints match.
        refuse_bundle(bundle, "it was sealed against another registry snapshot");
    }
    // The profile must list the bundle's source kind; an empty list refuses every bundle.
    const auto& kinds = profile.allowed_source_kinds();
    if (std::find(kinds.begin(), kinds.end(), bundle.source_kind()) == kinds.end()) {
        refuse_bundle(bundle, std::string("the admission profile does not allow ") + to_string(bundle.source_kind()) +
                           " sources");
    }
    // A bundle written in a program schema version newer than the profile allows is refused.
    if (bundle.program_schema_version() > profile.max_program_schema_version()) {
        refuse_bundle(bundle, "program schema version " + std::to_string(bundle.program_schema_version()) +
                           " is above the admission profile's " +
                           std::to_string(profile.max_program_schema_version()));
    }
    // Only EffectMode::Declared is checked, and the profile must list it.
    const auto& modes = profile.allowed_effect_modes();
    if (std::find(modes.begin(), modes.end(), EffectMode::Declared) == modes.end()) {
        refuse_bundle(bundle, "the admission profile allows no effect mode");
    }
    // Form is checked before shape, so parse_topology only sees definitions whose members
    // admission has read.
    check_sealed_form(bundle);
    check_sealed_shape(bundle);
    // What its graphs use: each executable, its guarantee, its capabilities
    // and its effects, from the registry's manifest of it.
    ExecutionGuarantee guarantee = ExecutionGuarantee::Strict;
    // Any executable the registry lacks, or the profile did not allow, refuses the bundle before
    // its manifest is read.
    for (const auto& [kind, name] : executables_used(bundle)) {
        auto manifest = profile.registry().find(kind, name);
        if (!manifest || !profile.allows(kind, name)) {
            refuse_bundle(bundle, "it uses " + what(kind, name) + ", which the admission profile does not allow");
        }
        // max picks the larger enum value, and larger means weaker (see the minimum check below).
        // Starting from Strict, a bundle that uses no executables gives Strict.
        guarantee = std::max(guarantee, manifest->execution_guarantee);
        for (const auto& capability : manifest->required_capabilities) {
            if (!policy.allows_capability(capability)) {
                refuse_bundle(bundle, what(kind, name) + " requires capability '" + capability +
                                   "', which the policy does not allow");
            }
        }
        for (const auto& effect : manifest->declared_effects) {
            if (!policy.allows_effect(effect)) {
                refuse_bundle(bundle, what(kind, name) + " declares effect '" + effect + "', which the policy does not allow");
            }
        }
    }
    // The bundle's claimed guarantee must equal the computed one, neither stronger nor weaker.
    if (bundle.execution_guarantee() != guarantee) {
        refuse_bundle(bundle, std::string("it claims the ") + to_string(bundle.execution_guarantee()) +
                           " guarantee, but its graphs give " + to_string(guarantee));
    }
    // Both the profile's minimum and the policy's minimum must hold. For example, if the graphs
    // give the weaker of two guarantees while either one requires Strict, the bundle is refused.
    for (ExecutionGuarantee minimum : {profile.minimum_execution_guarantee(), policy.minimum_execution_guarantee()}) {
        if (guarantee > minimum) {
            refuse_bundle(bundle, std::string("its graphs give the ") + to_string(guarantee) + " guarantee, weaker than the " +
                               to_string(minimum) + " required");
        }
    }
    // The returned guarantee is the one the bundle's own claim was checked against.
    return guarantee;
}

}  // namespace zelmarik::program
