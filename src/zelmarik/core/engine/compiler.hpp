#pragma once
// GraphCompiler and CompiledGraph: a definition read and its nodes built, not
// yet validated.
#include <map>
#include <memory>
#include <string>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/graph/context.hpp>
#include <zelmarik/core/graph/node.hpp>
#include <zelmarik/core/engine/topology.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik::graph {

using NodeMap = std::map<std::string, std::unique_ptr<GraphNode>>;

// A definition read and its nodes built; not yet validated.
struct ZK_API CompiledGraph {
    Topology topology;
    NodeMap nodes;
    NodeContext context;

    CompiledGraph();
    CompiledGraph(CompiledGraph&&) noexcept;
    CompiledGraph& operator=(CompiledGraph&&) noexcept;
    ~CompiledGraph();
};

class ZK_API GraphCompiler {
public:
    // Reads the definition (either form) and builds every node through the
    // NodeFactory. Throws TopologyError for a wrong shape and the factory's
    // exception when a node cannot be built; validation is separate.
    static CompiledGraph compile(const json& definition, const NodeContext& ctx);
    // The strict form of a definition (see upgrade_topology).
    static json upgrade_to_latest(const json& definition);
};

}  // namespace zelmarik::graph
