#include <zelmarik/graph/node_factory.hpp>

#include <stdexcept>

#include <zelmarik/graph/registries.hpp>
#include <zelmarik/graph/topology.hpp>

namespace zelmarik::graph {

NodeFactory::NodeFactory() { register_builtin_nodes(*this); }

NodeFactory& NodeFactory::instance() {
    static NodeFactory factory;
    return factory;
}

void NodeFactory::register_type(const std::string& type, Factory factory) { factories_.set(type, std::move(factory)); }
bool NodeFactory::has_type(const std::string& type) const { return factories_.has(type); }
std::vector<std::string> NodeFactory::types() const { return factories_.names(); }

std::unique_ptr<GraphNode> NodeFactory::create(const std::string& type, const std::string& name,
                                               const json& config, const NodeContext& ctx) const {
    std::shared_ptr<const Factory> factory = factories_.get(type);
    if (!factory) {
        std::string known;
        for (const auto& t : types()) known += (known.empty() ? "" : ", ") + t;
        throw std::runtime_error("zelmarik: node '" + name + "' has type '" + type +
                                 "', which no NodeFactory registration provides (known types: " + known + ")");
    }
    auto node = (*factory)(name, config, ctx);
    if (!node) throw std::runtime_error("zelmarik: the factory of node type '" + type + "' returned no node");
    return node;
}

json NodeFactory::export_schema() const {
    return topology_json_schema(types(), ReducerRegistry::instance().names(), ConditionRegistry::instance().names());
}

}  // namespace zelmarik::graph
