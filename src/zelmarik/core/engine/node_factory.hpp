#pragma once
// NodeFactory: the process-wide registry of node types that compilation asks
// for every node of a definition.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/graph/context.hpp>
#include <zelmarik/core/graph/named_entries.hpp>
#include <zelmarik/core/graph/node.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik::graph {

// The process-wide registry of node types. Compilation asks it for every node
// of a definition by the node's "type". Built in: "llm_call",
// "intent_classifier", "subgraph" (and "tool_dispatch" once tools register
// it). Registering a type again replaces it. A factory runs without any
// registry lock held, so it may itself compile graphs or register types.
class ZK_API NodeFactory {
public:
    using Factory = std::function<std::unique_ptr<GraphNode>(const std::string& name, const json& config,
                                                            const NodeContext& ctx)>;

    static NodeFactory& instance();

    void register_type(const std::string& type, Factory factory);
    bool has_type(const std::string& type) const;
    std::vector<std::string> types() const;
    // Throws std::runtime_error for a type nobody registered, and when the
    // factory returns no node.
    std::unique_ptr<GraphNode> create(const std::string& type, const std::string& name, const json& config,
                                      const NodeContext& ctx) const;
    // What a type says about itself, for registry snapshots: the JSON Schema
    // of its config and the effects its nodes may have (built-in types
    // describe theirs; a type registered without a description gives null).
    // Both throw std::invalid_argument for a type nobody registered.
    json config_schema(const std::string& type) const;
    json node_effects(const std::string& type) const;
    // The topology JSON Schema (Draft 2020-12) listing the types, reducers and
    // conditions registered now.
    json export_schema() const;

private:
    NodeFactory();
    NamedEntries<Factory> factories_;
};

// Registers the built-in node types (called once by NodeFactory itself).
void register_builtin_nodes(NodeFactory& factory);

}  // namespace zelmarik::graph
