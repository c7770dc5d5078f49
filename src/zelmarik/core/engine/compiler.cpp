// GraphCompiler: reads a graph definition and builds its nodes through the node
// factory; validation is a separate step.
#include <zelmarik/core/engine/compiler.hpp>

#include <zelmarik/core/engine/node_factory.hpp>

namespace zelmarik::graph {

CompiledGraph::CompiledGraph() = default;
CompiledGraph::CompiledGraph(CompiledGraph&&) noexcept = default;
CompiledGraph& CompiledGraph::operator=(CompiledGraph&&) noexcept = default;
CompiledGraph::~CompiledGraph() = default;

CompiledGraph GraphCompiler::compile(const json& definition, const NodeContext& ctx) {
    CompiledGraph graph;
    graph.topology = parse_topology(definition);
    graph.context = ctx;
    auto& factory = NodeFactory::instance();
    for (const auto& spec : graph.topology.nodes) {
        graph.nodes.emplace(spec.name, factory.create(spec.type, spec.name, spec.config, ctx));
    }
    return graph;
}

json GraphCompiler::upgrade_to_latest(const json& definition) { return upgrade_topology(definition); }

}  // namespace zelmarik::graph
