// ProgramRegistryBuilder: describes executables already registered with the
// engine's node factory, reducer and condition registries, and seals them
// into a ProgramRegistrySnapshot.
#include <memory>
#include <stdexcept>

#include <pybind11/stl.h>

#include <zelmarik/core/engine/node_factory.hpp>
#include <zelmarik/core/engine/registries.hpp>
#include <zelmarik/program/values.hpp>

#include "module/text_arguments.hpp"
#include "programs/register.hpp"

namespace zelmarik::pybind {

using namespace pybind11::literals;
using program::ExecutableKind;
using program::ExecutableManifest;
using program::ExecutionGuarantee;
using program::RegistrySnapshot;
using program::RegistrySnapshotBuilder;

namespace {

// Written as the origin of every manifest this builder makes, for nodes, reducers and conditions
// alike.
constexpr const char* kOrigin = "python-registered-executable";

// The node factory a snapshot keeps for one type: the type name and nothing
// else, so it may run on any engine thread without touching Python.
struct registered_node_factory {
    // The key the node type was registered under in the factory, copied from the type_name
    // argument.
    std::string type;
    std::unique_ptr<graph::GraphNode> operator()(const std::string& name, const json& config,
                                                 const graph::NodeContext& ctx) const {
        // The global factory is consulted on each call, so every node is created from whatever is
        // registered under this type at that moment.
        return graph::NodeFactory::instance().create(type, name, config, ctx);
    }
};

// Wraps a RegistrySnapshotBuilder that can be used once. Until build() the pointer is set; after
// it the pointer is null, and every add or build call throws std::logic_error.
class ProgramRegistryBuilderBinding {
public:
    ProgramRegistryBuilderBinding() : builder_(std::make_unique<RegistrySnapshotBuilder>()) {}
    // Copying is deleted because the builder is held by a unique_ptr. A moved-from binding is left
    // with a null pointer, so it behaves as sealed.
    ProgramRegistryBuilderBinding(const ProgramRegistryBuilderBinding&) = delete;
    ProgramRegistryBuilderBinding(ProgramRegistryBuilderBinding&&) = default;

    // Reads the type's config schema and effects from the node factory. It then records them
    // together with a manifest that carries the caller's capabilities, effects and execution
    // guarantee.
    ProgramRegistryBuilderBinding& add_registered_node(const Utf8Arg<"type_name">& type_name, std::string semantic_version,
                                                       std::string implementation_digest,
                                                       std::vector<std::string> required_capabilities,
                                                       std::vector<std::string> declared_effects,
                                                       ExecutionGuarantee execution_guarantee) {
        check_open();
        auto& factory = graph::NodeFactory::instance();
        json schema = factory.config_schema(type_name);
        json effects = factory.node_effects(type_name);
        // Any value that is not a JSON object is replaced. A schema of null, for example, becomes
        // {"type": "object"}, and non-object effects become an empty object.
        if (!schema.is_object()) schema = json{{"type", "object"}};
        if (!effects.is_object()) effects = json::object();
        ExecutableManifest manifest;
        manifest.kind = ExecutableKind::Node;
        manifest.name = type_name.value;
        manifest.semantic_version = std::move(semantic_version);
        manifest.implementation_digest = std::move(implementation_digest);
        manifest.origin = kOrigin;
        manifest.required_capabilities = std::move(required_capabilities);
        manifest.declared_effects = std::move(declared_effects);
        manifest.execution_guarantee = execution_guarantee;
        // The stored factory captures only a copy of the type name and no Python object, so
        // calling it later does not need the interpreter.
        builder_->add_node(std::move(manifest), registered_node_factory{type_name.value}, std::move(schema),
                           std::move(effects), {});
        // Returning the binding itself lets calls chain. The Python registration pairs this with
        // reference_internal.
        return *this;
    }

    ProgramRegistryBuilderBinding& add_registered_reducer(const std::string& name, std::string semantic_version,
                                                          std::string implementation_digest) {
        check_open();
        // The reducer is fetched from the global registry when it is added, then moved into the
        // builder under a manifest built by manifest().
        auto reducer = graph::ReducerRegistry::instance().get(name);
        builder_->add_reducer(manifest(ExecutableKind::Reducer, name, std::move(semantic_version),
                                       std::move(implementation_digest)),
                              std::move(reducer));
        return *this;
    }

    ProgramRegistryBuilderBinding& add_registered_condition(const std::string& name, std::string semantic_version,
                                                            std::string implementation_digest) {
        check_open();
        auto& registry = graph::ConditionRegistry::instance();
        auto condition = registry.get(name);
        // The condition and its spec are both looked up by the same name and stored together.
        auto spec = registry.condition_spec(name);
        builder_->add_condition(manifest(ExecutableKind::Condition, name, std::move(semantic_version),
                                         std::move(implementation_digest)),
                                std::move(condition), std::move(spec));
        return *this;
    }

    RegistrySnapshot build() {
        check_open();
        // The builder is moved into a local and the member is reset before building. The binding
        // therefore counts as sealed even if build() throws.
        RegistrySnapshotBuilder local(std::move(*builder_));
        builder_.reset();
        // build() is called on an rvalue, which consumes the local builder.
        return std::move(local).build();
    }

private:
    void check_open() const {
        if (!builder_) throw std::logic_error("ProgramRegistryBuilder is already sealed");
    }
    // Reducer and condition manifests set only kind, name, version, digest and origin.
    // Capabilities, effects and guarantee keep their defaults, unlike node manifests.
    static ExecutableManifest manifest(ExecutableKind kind, const std::string& name, std::string version,
                                       std::string digest) {
        ExecutableManifest m;
        m.kind = kind;
        m.name = name;
        m.semantic_version = std::move(version);
        m.implementation_digest = std::move(digest);
        m.origin = kOrigin;
        return m;
    }

    std::unique_ptr<RegistrySnapshotBuilder> builder_;
};

}  // namespace

void register_program_registry_builder(py::module_& m) {
    // With reference_internal, each add call returns the same Python object and keeps it alive
    // with its parent. This lets b.add_registered_node(...).add_registered_reducer(...) chain on
    // one builder. Node capabilities and effects default to empty lists, and the guarantee
    // defaults to Strict.
    py::class_<ProgramRegistryBuilderBinding>(m, "ProgramRegistryBuilder",
        "Collects the node types, reducers and conditions programs may use, into a ProgramRegistrySnapshot.")
        .def(py::init<>())
        .def("add_registered_node", &ProgramRegistryBuilderBinding::add_registered_node, "type_name"_a,
             "semantic_version"_a, "implementation_digest"_a, "required_capabilities"_a = std::vector<std::string>{},
             "declared_effects"_a = std::vector<std::string>{},
             "execution_guarantee"_a = ExecutionGuarantee::Strict, py::return_value_policy::reference_internal)
        .def("add_registered_reducer", &ProgramRegistryBuilderBinding::add_registered_reducer, "name"_a,
             "semantic_version"_a, "implementation_digest"_a, py::return_value_policy::reference_internal)
        .def("add_registered_condition", &ProgramRegistryBuilderBinding::add_registered_condition, "name"_a,
             "semantic_version"_a, "implementation_digest"_a, py::return_value_policy::reference_internal)
        .def("build", &ProgramRegistryBuilderBinding::build);
}

}  // namespace zelmarik::pybind
