// NodeFactory: the registry of node types, with the built-in ones registered at
// first use.
#include <zelmarik/core/engine/node_factory.hpp>

#include <stdexcept>

#include <zelmarik/core/engine/registries.hpp>
#include <zelmarik/core/engine/topology.hpp>

namespace zelmarik::graph {

// The constructor is private, so instance() is the only place a NodeFactory is built. The built-in
// types are therefore registered before any caller sees the registry.
NodeFactory::NodeFactory() { register_builtin_nodes(*this); }

NodeFactory& NodeFactory::instance() {
    // The function-local static is initialised once, on first call, and other threads wait for
    // that initialisation to finish.
    static NodeFactory factory;
    return factory;
}

void NodeFactory::register_type(const std::string& type, Factory factory) { factories_.set(type, std::move(factory)); }
bool NodeFactory::has_type(const std::string& type) const { return factories_.has(type); }
std::vector<std::string> NodeFactory::types() const { return factories_.names(); }

std::unique_ptr<GraphNode> NodeFactory::create(const std::string& type, const std::string& name,
                                               const json& config, const NodeContext& ctx) const {
    // The shared_ptr copy keeps this factory alive for the whole call, even if register_type
    // replaces the type while the factory runs.
    std::shared_ptr<const Factory> factory = factories_.get(type);
    if (!factory) {
        std::string known;
        // The known types are joined with ", ", e.g. "llm_call, subgraph", for the error message.
        for (const auto& t : types()) known += (known.empty() ? "" : ", ") + t;
        throw std::runtime_error("zelmarik: node '" + name + "' has type '" + type +
                                 "', which no NodeFactory registration provides (known types: " + known + ")");
    }
    auto node = (*factory)(name, config, ctx);
    // A factory that returns a null pointer is refused here, so callers never receive an empty
    // node.
    if (!node) throw std::runtime_error("zelmarik: the factory of node type '" + type + "' returned no node");
    return node;
}

namespace {

// The descriptions of the built-in types; other types describe nothing.
json builtin_description(const std::string& type, bool effects) {
    // One function answers both questions: `effects` selects the effects object, otherwise the
    // config schema is returned. For example, ("tool_dispatch", true) gives {"tool_call": true}.
    auto str = [] { return json{{"type", "string"}}; };
    if (type == "llm_call") {
        if (effects) return json{{"model_call", true}};
        return json{{"type", "object"},
                    {"properties",
                     {{"model", str()},
                      {"instructions", str()},
                      {"temperature", {{"type", "number"}}},
                      {"max_tokens", {{"type", "integer"}}},
                      {"output_channel", str()}}}};
    }
    if (type == "intent_classifier") {
        if (effects) return json{{"model_call", true}};
        return json{{"type", "object"},
                    {"properties",
                     {{"intents", {{"type", "array"}, {"items", str()}}}, {"output_channel", str()}, {"default", str()}}}};
    }
    if (type == "tool_dispatch") {
        if (effects) return json{{"tool_call", true}};
        return json{{"type", "object"}, {"properties", {{"input_channel", str()}}}};
    }
    if (type == "subgraph") {
        if (effects) return json{{"nested_graph", true}};
        return json{{"type", "object"},
                    {"properties",
                     {{"graph", {{"type", "object"}}},
                      {"inputs", {{"type", "array"}, {"items", str()}}},
                      {"outputs", {{"type", "array"}, {"items", str()}}}}}};
    }
    // JSON null for any type not listed above.
    return nullptr;
}

}  // namespace

json NodeFactory::config_schema(const std::string& type) const {
    // The registration check comes first, so an unknown type throws instead of returning the null
    // that means "registered but undescribed".
    if (!has_type(type)) throw std::invalid_argument("zelmarik: no node type '" + type + "' is registered");
    return builtin_description(type, false);
}

json NodeFactory::node_effects(const std::string& type) const {
    if (!has_type(type)) throw std::invalid_argument("zelmarik: no node type '" + type + "' is registered");
    return builtin_description(type, true);
}

json NodeFactory::export_schema() const {
    // The schema is built from the names registered at this moment; types, reducers or conditions
    // registered later appear only on a later call.
    return topology_json_schema(types(), ReducerRegistry::instance().names(), ConditionRegistry::instance().names());
}

}  // namespace zelmarik::graph
