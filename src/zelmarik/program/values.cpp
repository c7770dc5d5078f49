// Program sources, registries, bundles and versions as canonical JSON, checked
// member by member when read.
#include <zelmarik/program/values.hpp>

#include <map>
#include <set>
#include <utility>

#include <zelmarik/core/canonical.hpp>

#include "record_io.hpp"

namespace zelmarik::program {

using namespace detail;

namespace {
constexpr const char* kSourceFormat = "zelmarik.program.source/v1";
constexpr const char* kRegistryFormat = "zelmarik.program.registry/v1";
constexpr const char* kBundleFormat = "zelmarik.program.bundle/v1";
constexpr const char* kVersionFormat = "zelmarik.program.version/v1";

// A record's "format" member, checked before anything else so that texts of
// another kind are refused as such.
void expect_format(const json& record, const char* format, std::string_view what) {
    // The object check comes first, so a top-level array or scalar is refused as "expected an
    // object" rather than as missing a format; the format string must then match exactly, so a
    // registry text given to a bundle reader is refused here before any other member is looked at.
    if (!record.is_object()) refuse(what, "expected an object");
    auto it = record.find("format");
    if (it == record.end() || !it->is_string()) refuse(what, "missing member 'format'");
    // get_ref compares without copying the string; a copy is made only to build the refusal
    // message.
    if (it->get_ref<const std::string&>() != format) {
        refuse(what, "unsupported format '" + it->get<std::string>() + "' (expected '" + format + "')");
    }
}

// Splits "id" off a parsed record and checks it against the content.
json take_id(json record, const char* prefix, std::string_view what, std::string& id_out) {
    // The record is taken by value because "id" is erased from it: the id is computed by
    // canonical::make_id over everything else, so it never covers itself. A stored bundle {format,
    // ..., id: X} passes only if X equals make_id("bundle", the same record without id), the same
    // value from_record assigns.
    auto it = record.find("id");
    if (it == record.end() || !it->is_string()) refuse(what, "missing member 'id'");
    id_out = it->get<std::string>();
    record.erase("id");
    if (canonical::make_id(prefix, record) != id_out) refuse(what, "id does not match the record's content");
    return record;
}

// A stored record with its id: its canonical text (a text stored before
// numbers took their shortest form keeps its id), its format, its id checked
// against the content, and its content read by `read`.
template <class Read>
auto parse_stored(std::string_view text, const char* format, const char* prefix, std::string_view what, Read&& read) {
    // The flag reports whether the stored text used the earlier number form; stored_form is built
    // from it and stays in scope until return, spanning the format check, the id check in take_id
    // and the `read` call.
    bool earlier_numbers = false;
    json doc = canonical::parse(text, &earlier_numbers);
    canonical::EarlierNumbers stored_form(earlier_numbers);
    expect_format(doc, format, what);
    std::string id;
    json record = take_id(std::move(doc), prefix, what, id);
    // The readers build Content without knowing the id, so it is set here after they succeed;
    // their stored record has no "id", and serialize_canonical adds it back.
    auto c = read(std::move(record));
    c->id = std::move(id);
    return c;
}
}  // namespace

// --- ProgramSource ------------------------------------------------------------

struct ProgramSource::Content {
    // source_hash is always text_hash(text): from_javascript computes it and parse refuses a
    // mismatch.
    SourceKind kind = SourceKind::JavaScript;
    std::string source_id;
    std::string text;
    std::string source_hash;
};

ProgramSource::ProgramSource(std::shared_ptr<const Content> content) : content_(std::move(content)) {}

ProgramSource ProgramSource::from_javascript(std::string source_id, std::string source_text,
                                             std::vector<ImportRef> imports, std::vector<SourceMapEntry> source_map,
                                             std::vector<SealedJavaScriptModule> sealed_modules) {
    // Every check runs before any Content is built, so a refused call allocates nothing.
    constexpr std::string_view what = "program source";
    if (!valid_utf8(source_id)) refuse(what, "source_id is not valid UTF-8");
    if (!valid_utf8(source_text)) refuse(what, "source text is not valid UTF-8");
    // The combined size of text and id is capped at half of canonical::kMaxBytes, so the whole
    // canonical document stays within that limit.
    if (source_text.size() + source_id.size() > canonical::kMaxBytes / 2) refuse(what, "source text is too large");
    // Non-empty lists are refused here, as parse refuses them in a stored text, so both ways in
    // give the same kind of value.
    if (!imports.empty() || !source_map.empty() || !sealed_modules.empty()) {
        refuse(what, "imports, source maps and sealed modules are not supported");
    }
    auto c = std::make_shared<Content>();
    c->kind = SourceKind::JavaScript;
    c->source_id = std::move(source_id);
    // The hash is taken before the text is moved on the next line; swapping the two would hash a
    // moved-from string.
    c->source_hash = text_hash(source_text);
    c->text = std::move(source_text);
    return ProgramSource(std::move(c));
}

ProgramSource ProgramSource::parse(std::string_view text) {
    constexpr std::string_view what = "program source";
    // Unlike bundles and versions, a source text has no "id" member, so it goes through
    // canonical::parse directly instead of parse_stored.
    json doc = canonical::parse(text);
    expect_format(doc, kSourceFormat, what);
    expect_members(doc, {"format", "kind", "source_id", "text", "source_hash", "imports", "source_map", "sealed_modules"},
                   what);
    auto c = std::make_shared<Content>();
    // The kind name is turned into SourceKind first (source_kind_from refuses names it does not
    // know), then anything other than JavaScript is refused.
    c->kind = source_kind_from(text_member(doc, "kind", what), what);
    if (c->kind != SourceKind::JavaScript) refuse(what, "only JavaScript sources are supported");
    c->source_id = text_member(doc, "source_id", what);
    c->text = text_member(doc, "text", what);
    c->source_hash = text_member(doc, "source_hash", what);
    // A stored text whose text was edited without recomputing source_hash is refused here.
    if (c->source_hash != text_hash(c->text)) refuse(what, "source_hash does not match the text");
    // Each list must be present, an array and empty, which matches what document() writes, so
    // serialize_canonical output parses back.
    for (const char* list : {"imports", "source_map", "sealed_modules"}) {
        if (!array_member(doc, list, what).empty()) refuse(what, std::string("'") + list + "' must be empty");
    }
    return ProgramSource(std::move(c));
}

SourceKind ProgramSource::kind() const { return content_->kind; }
const std::string& ProgramSource::source_id() const { return content_->source_id; }
const std::string& ProgramSource::source_hash() const { return content_->source_hash; }
const std::string& ProgramSource::text() const { return content_->text; }

// Builds a fresh document on each call; every member parse reads is written, with the three lists
// always empty.
json ProgramSource::document() const {
    return json{{"format", kSourceFormat},
                {"kind", to_string(content_->kind)},
                {"source_id", content_->source_id},
                {"text", content_->text},
                {"source_hash", content_->source_hash},
                {"imports", json::array()},
                {"source_map", json::array()},
                {"sealed_modules", json::array()}};
}

std::string ProgramSource::serialize_canonical() const { return canonical::dump(document()); }

// --- RegistrySnapshot ---------------------------------------------------------

namespace {
// One registered executable; only the members for its manifest.kind are set: factory,
// config_schema and node_effects by add_node, reducer by add_reducer, condition and spec by
// add_condition. The rest stay default-constructed.
struct Executable {
    ExecutableManifest manifest;
    NodeFactoryFn factory;
    ReducerFn reducer;
    ConditionFn condition;
    json config_schema;
    json node_effects;
    std::optional<graph::ConditionSpec> spec;
};
using ExecutableKey = std::pair<ExecutableKind, std::string>;

json identity_json(const ExecutableIdentity& id) {
    return json{{"kind", to_string(id.kind)},
                {"name", id.name},
                {"semantic_version", id.semantic_version},
                {"implementation_digest", id.implementation_digest}};
}

// Serializes every member, set or not, so each entry in the manifest has the same shape whatever
// its kind; condition_spec is null unless a spec was given.
json executable_json(const Executable& e) {
    const auto& m = e.manifest;
    json expands = json::array();
    for (const auto& id : m.expands_to) expands.push_back(identity_json(id));
    json spec = nullptr;
    if (e.spec) spec = json{{"routes", e.spec->routes}, {"config_schema", e.spec->config_schema}};
    return json{{"kind", to_string(m.kind)},
                {"name", m.name},
                {"semantic_version", m.semantic_version},
                {"implementation_digest", m.implementation_digest},
                {"origin", m.origin},
                {"required_capabilities", m.required_capabilities},
                {"declared_effects", m.declared_effects},
                {"expands_to", expands},
                {"execution_guarantee", to_string(m.execution_guarantee)},
                {"config_schema", e.config_schema},
                {"node_effects", e.node_effects},
                {"condition_spec", spec}};
}
}  // namespace

struct RegistrySnapshotBuilder::Entries {
    // Keyed by (kind, name), so a node and a reducer may share a name, while a second node with
    // the same name is refused by add.
    std::map<ExecutableKey, Executable> executables;

    void add(Executable e) {
        const auto& m = e.manifest;
        if (!valid_utf8(m.name)) refuse("registry snapshot", "executable names must be valid UTF-8");
        ExecutableKey key{m.kind, m.name};
        // The check is needed because emplace on an existing key would keep the first entry and
        // drop the new one without any error.
        if (executables.count(key)) {
            refuse("registry snapshot", std::string(to_string(m.kind)) + " '" + m.name + "' is already in the snapshot");
        }
        executables.emplace(std::move(key), std::move(e));
    }
};

struct RegistrySnapshot::Content {
    std::map<ExecutableKey, Executable> executables;
    json manifest;
    std::string fingerprint;
};

RegistrySnapshot::RegistrySnapshot(std::shared_ptr<const Content> content) : content_(std::move(content)) {}

// The special members are defaulted here, where Entries is complete, as std::unique_ptr<Entries>
// needs. A move leaves entries_ null in the source, which every method below tests.
RegistrySnapshotBuilder::RegistrySnapshotBuilder() : entries_(std::make_unique<Entries>()) {}
RegistrySnapshotBuilder::RegistrySnapshotBuilder(RegistrySnapshotBuilder&&) noexcept = default;
RegistrySnapshotBuilder& RegistrySnapshotBuilder::operator=(RegistrySnapshotBuilder&&) noexcept = default;
RegistrySnapshotBuilder::~RegistrySnapshotBuilder() = default;

RegistrySnapshotBuilder& RegistrySnapshotBuilder::add_node(ExecutableManifest manifest, NodeFactoryFn factory,
                                                           json config_schema, json node_effects, Expander) {
    // A moved-from builder, or one whose build() has run, has null entries_; this is a programming
    // error, so logic_error rather than a refusal.
    if (!entries_) throw std::logic_error("zelmarik: registry snapshot builder was moved from");
    if (manifest.kind != ExecutableKind::Node) refuse("registry snapshot", "add_node needs a node manifest");
    if (!factory) refuse("registry snapshot", "node type '" + manifest.name + "' has no factory");
    Executable e;
    e.manifest = std::move(manifest);
    e.factory = std::move(factory);
    e.config_schema = std::move(config_schema);
    e.node_effects = std::move(node_effects);
    entries_->add(std::move(e));
    return *this;
}

RegistrySnapshotBuilder& RegistrySnapshotBuilder::add_reducer(ExecutableManifest manifest, ReducerFn reducer) {
    if (!entries_) throw std::logic_error("zelmarik: registry snapshot builder was moved from");
    if (manifest.kind != ExecutableKind::Reducer) refuse("registry snapshot", "add_reducer needs a reducer manifest");
    // Refuses both a null pointer and a pointee that tests false.
    if (!reducer || !*reducer) refuse("registry snapshot", "no reducer '" + manifest.name + "' is registered");
    Executable e;
    e.manifest = std::move(manifest);
    e.reducer = std::move(reducer);
    entries_->add(std::move(e));
    return *this;
}

RegistrySnapshotBuilder& RegistrySnapshotBuilder::add_condition(ExecutableManifest manifest, ConditionFn condition,
                                                                std::optional<graph::ConditionSpec> spec) {
    if (!entries_) throw std::logic_error("zelmarik: registry snapshot builder was moved from");
    if (manifest.kind != ExecutableKind::Condition) {
        refuse("registry snapshot", "add_condition needs a condition manifest");
    }
    if (!condition || !*condition) refuse("registry snapshot", "no condition '" + manifest.name + "' is registered");
    Executable e;
    e.manifest = std::move(manifest);
    e.condition = std::move(condition);
    e.spec = std::move(spec);
    entries_->add(std::move(e));
    return *this;
}

// Callable only on an rvalue, as std::move(builder).build(). The entries are moved out and
// entries_ reset, so later add_* or build calls on the builder throw logic_error.
RegistrySnapshot RegistrySnapshotBuilder::build() && {
    if (!entries_) throw std::logic_error("zelmarik: registry snapshot builder was moved from");
    auto c = std::make_shared<RegistrySnapshot::Content>();
    c->executables = std::move(entries_->executables);
    entries_.reset();
    json list = json::array();
    // std::map iterates in (kind, name) order, so the manifest and the fingerprint depend only on
    // which executables were added, not on the order of the add_* calls.
    for (const auto& [key, e] : c->executables) list.push_back(executable_json(e));
    c->manifest = json{{"format", kRegistryFormat}, {"executables", std::move(list)}};
    // The fingerprint covers the manifest without a "fingerprint" member; serialize_canonical adds
    // that member only to its output.
    c->fingerprint = canonical::make_id("registry", c->manifest);
    return RegistrySnapshot(std::move(c));
}

std::vector<ExecutableIdentity> RegistrySnapshot::identities() const {
    std::vector<ExecutableIdentity> out;
    // Same map order, so the result is sorted by kind, then name.
    for (const auto& [key, e] : content_->executables) {
        out.push_back({e.manifest.kind, e.manifest.name, e.manifest.semantic_version, e.manifest.implementation_digest});
    }
    return out;
}

std::optional<ExecutableManifest> RegistrySnapshot::find(ExecutableKind kind, const std::string& name) const {
    auto it = content_->executables.find({kind, name});
    if (it == content_->executables.end()) return std::nullopt;
    // Returns a copy of the manifest; the snapshot's own copy is never handed out.
    return it->second.manifest;
}

NodeFactoryFn RegistrySnapshot::node_factory(const std::string& type) const {
    auto it = content_->executables.find({ExecutableKind::Node, type});
    // An empty function both when the name is absent and when it is registered only as another
    // kind, since the lookup key includes ExecutableKind::Node.
    return it == content_->executables.end() ? NodeFactoryFn{} : it->second.factory;
}

ReducerFn RegistrySnapshot::reducer(const std::string& name) const {
    auto it = content_->executables.find({ExecutableKind::Reducer, name});
    return it == content_->executables.end() ? ReducerFn{} : it->second.reducer;
}

ConditionFn RegistrySnapshot::condition(const std::string& name) const {
    auto it = content_->executables.find({ExecutableKind::Condition, name});
    return it == content_->executables.end() ? ConditionFn{} : it->second.condition;
}

const std::string& RegistrySnapshot::fingerprint() const { return content_->fingerprint; }
json RegistrySnapshot::manifest() const { return content_->manifest; }
std::string RegistrySnapshot::serialize_canonical() const {
    json doc = content_->manifest;
    // Copies the manifest before adding the fingerprint, so manifest() and the fingerprint's input
    // stay without it.
    doc["fingerprint"] = content_->fingerprint;
    return canonical::dump(doc);
}

// --- ProgramBundle ------------------------------------------------------------

struct ProgramBundle::Content {
    json record;  // without "id"
    std::string id;
    SourceKind source_kind = SourceKind::JavaScript;
    std::string source_id;
    std::string source_hash;
    std::string code;
    bool has_entry = false;
    std::string registry_fingerprint;
    ExecutionGuarantee guarantee = ExecutionGuarantee::Strict;
    std::vector<SealedCoreDefinition> sealed;
    std::vector<ProgramDiagnostic> diagnostics;
    std::optional<RunBudget> budget;
    // 0 until read_bundle sets it from the compiler member.
    std::uint32_t program_schema_version = 0;
};

ProgramBundle::ProgramBundle(std::shared_ptr<const Content> content) : content_(std::move(content)) {}

namespace {
// Used both by from_record and, through parse_stored, by parse; every member is checked before the
// record is stored, and the record passed in carries no "id".
std::shared_ptr<ProgramBundle::Content> read_bundle(json record) {
    constexpr std::string_view what = "program bundle";
    expect_format(record, kBundleFormat, what);
    expect_members(record,
                   {"format", "compiler", "registry_fingerprint", "source_kind", "source_id", "source_hash", "code",
                    "has_entry", "execution_guarantee", "sealed_core_definitions", "diagnostics", "budget"},
                   what);
    const json& compiler = record.at("compiler");
    expect_members(compiler,
                   {"build_id", "config_version", "engine_identity_digest", "runtime_settings",
                    "sealed_module_format", "bundle_schema_version", "program_schema_version"},
                   "program bundle compiler");
    // These five must be text, but their values are only kept inside the stored record.
    for (const char* k :
         {"build_id", "config_version", "engine_identity_digest", "runtime_settings", "sealed_module_format"}) {
        text_member(compiler, k, "program bundle compiler");
    }
    // Only schema version 1 is read; any other number is refused before the rest of the record is
    // looked at.
    if (unsigned_member(compiler, "bundle_schema_version", "program bundle compiler", UINT32_MAX) != 1) {
        refuse(what, "unsupported bundle schema version");
    }
    // Read with the same UINT32_MAX limit as the version above; the cast a few lines down narrows
    // it to uint32_t.
    const auto schema = unsigned_member(compiler, "program_schema_version", "program bundle compiler", UINT32_MAX);

    auto c = std::make_shared<ProgramBundle::Content>();
    c->program_schema_version = static_cast<std::uint32_t>(schema);
    c->registry_fingerprint = text_member(record, "registry_fingerprint", what);
    c->source_kind = source_kind_from(text_member(record, "source_kind", what), what);
    c->source_id = text_member(record, "source_id", what);
    c->source_hash = text_member(record, "source_hash", what);
    c->code = text_member(record, "code", what);
    // The code must hash to source_hash, so a stored bundle whose code was changed alone is
    // refused.
    if (text_hash(c->code) != c->source_hash) refuse(what, "source_hash does not match the code");
    c->has_entry = bool_member(record, "has_entry", what);
    c->guarantee = guarantee_from(text_member(record, "execution_guarantee", what), what);
    // Names seen so far; with duplicates refused, find_sealed's first match is the only match.
    std::set<std::string> sealed_names;
    for (const auto& s : array_member(record, "sealed_core_definitions", what)) {
        expect_members(s, {"name", "definition_hash", "definition"}, "sealed core definition");
        SealedCoreDefinition d{text_member(s, "name", "sealed core definition"),
                               text_member(s, "definition_hash", "sealed core definition"), s.at("definition")};
        // The object check comes before hashing; the hash must equal text_hash of the definition's
        // canonical dump.
        if (!d.definition.is_object()) refuse("sealed core definition", "definition must be an object");
        if (text_hash(canonical::dump(d.definition)) != d.definition_hash) {
            refuse("sealed core definition", "definition_hash of '" + d.name + "' does not match its definition");
        }
        if (!sealed_names.insert(d.name).second) {
            refuse("sealed core definition", "two definitions are named '" + d.name + "'");
        }
        c->sealed.push_back(std::move(d));
    }
    for (const auto& d : array_member(record, "diagnostics", what)) {
        c->diagnostics.push_back(diagnostic_from_json(d, "program diagnostic"));
    }
    // A null budget leaves the optional empty; any other value must parse as a budget.
    const json& budget = record.at("budget");
    if (!budget.is_null()) c->budget = budget_from_json(budget, "program bundle budget");
    // Moved in only after every check passed, so a Content is never built from a refused record.
    c->record = std::move(record);
    return c;
}
}  // namespace

ProgramBundle ProgramBundle::from_record(json record) {
    auto c = read_bundle(std::move(record));
    // The "bundle" prefix is the one parse passes to parse_stored, so serialize_canonical output
    // parses back with a matching id.
    c->id = canonical::make_id("bundle", c->record);
    return ProgramBundle(std::move(c));
}

ProgramBundle ProgramBundle::parse(std::string_view text) {
    return ProgramBundle(parse_stored(text, kBundleFormat, "bundle", "program bundle", read_bundle));
}

const std::string& ProgramBundle::id() const { return content_->id; }
SourceKind ProgramBundle::source_kind() const { return content_->source_kind; }
const std::string& ProgramBundle::source_hash() const { return content_->source_hash; }
const std::string& ProgramBundle::source_id() const { return content_->source_id; }
const std::string& ProgramBundle::code() const { return content_->code; }
bool ProgramBundle::has_entry() const { return content_->has_entry; }
const std::string& ProgramBundle::registry_fingerprint() const { return content_->registry_fingerprint; }
ExecutionGuarantee ProgramBundle::execution_guarantee() const { return content_->guarantee; }
// Returns a copy; find_sealed avoids copying by pointing into the shared content.
std::vector<SealedCoreDefinition> ProgramBundle::sealed_core_definitions() const { return content_->sealed; }
// Linear search. The pointer stays valid as long as any ProgramBundle sharing this content is
// alive.
const SealedCoreDefinition* ProgramBundle::find_sealed(const std::string& name) const {
    for (const auto& d : content_->sealed) {
        if (d.name == name) return &d;
    }
    return nullptr;
}
std::vector<ProgramDiagnostic> ProgramBundle::diagnostics() const { return content_->diagnostics; }
std::optional<RunBudget> ProgramBundle::budget() const { return content_->budget; }
std::uint32_t ProgramBundle::program_schema_version() const { return content_->program_schema_version; }
std::string ProgramBundle::serialize_canonical() const {
    // The stored record has no "id"; it is added to a copy, and parse strips and rechecks it.
    json doc = content_->record;
    doc["id"] = content_->id;
    return canonical::dump(doc);
}

// --- ProgramVersion -----------------------------------------------------------

struct ProgramVersion::Content {
    // The record as read, without "id"; admission_profile and policy are kept only here.
    json record;
    std::string id;
    std::string bundle_id;
    std::string owner_scope;
    ExecutionGuarantee guarantee = ExecutionGuarantee::Strict;
};

ProgramVersion::ProgramVersion(std::shared_ptr<const Content> content) : content_(std::move(content)) {}

namespace {
// Shared by make and parse, so a made version has passed the same checks as a stored one.
std::shared_ptr<ProgramVersion::Content> read_version(json record) {
    constexpr std::string_view what = "program version";
    expect_format(record, kVersionFormat, what);
    expect_members(record, {"format", "bundle_id", "owner_scope", "execution_guarantee", "admission_profile", "policy"},
                   what);
    auto c = std::make_shared<ProgramVersion::Content>();
    c->bundle_id = text_member(record, "bundle_id", what);
    c->owner_scope = text_member(record, "owner_scope", what);
    c->guarantee = guarantee_from(text_member(record, "execution_guarantee", what), what);
    // Both must be text, but their values are kept only in the record.
    text_member(record, "admission_profile", what);
    text_member(record, "policy", what);
    c->record = std::move(record);
    return c;
}
}  // namespace

ProgramVersion ProgramVersion::make(const ProgramBundle& bundle, std::string owner_scope, std::string admission_profile,
                                    std::string policy) {
    // The guarantee is copied from the bundle, so a version always carries the guarantee of the
    // bundle it names.
    json record{{"format", kVersionFormat},
                {"bundle_id", bundle.id()},
                {"owner_scope", std::move(owner_scope)},
                {"execution_guarantee", to_string(bundle.execution_guarantee())},
                {"admission_profile", std::move(admission_profile)},
                {"policy", std::move(policy)}};
    auto c = read_version(std::move(record));
    // The "version" prefix matches the one parse passes to parse_stored, so serialized versions
    // parse back with the same id.
    c->id = canonical::make_id("version", c->record);
    return ProgramVersion(std::move(c));
}

ProgramVersion ProgramVersion::parse(std::string_view text) {
    return ProgramVersion(parse_stored(text, kVersionFormat, "version", "program version", read_version));
}

const std::string& ProgramVersion::id() const { return content_->id; }
const std::string& ProgramVersion::bundle_id() const { return content_->bundle_id; }
// Returns the "owner_scope" member.
const std::string& ProgramVersion::ownership_scope() const { return content_->owner_scope; }
ExecutionGuarantee ProgramVersion::execution_guarantee() const { return content_->guarantee; }
std::string ProgramVersion::serialize_canonical() const {
    json doc = content_->record;
    // Restores "id" on a copy of the record; parse_stored removes it again and checks it against
    // the rest.
    doc["id"] = content_->id;
    return canonical::dump(doc);
}

}  // namespace zelmarik::program
