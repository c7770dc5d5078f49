#include <zelmarik/graph/node_factory.hpp>

#include <mutex>
#include <stdexcept>

#include <zelmarik/graph/registries.hpp>
#include <zelmarik/graph/topology.hpp>

namespace zelmarik::graph {

NodeFactory::NodeFactory() { register_builtin_nodes(*this); }

NodeFactory& NodeFactory::instance() {
    static NodeFactory factory;
    return factory;
}

void NodeFactory::register_type(const std::string& type, Factory factory) {
    auto entry = std::make_shared<const Factory>(std::move(factory));
    std::unique_lock lock(mutex_);
    factories_[type] = std::move(entry);
}

bool NodeFactory::has_type(const std::string& type) const {
    std::shared_lock lock(mutex_);
    return factories_.count(type) != 0;
}

std::vector<std::string> NodeFactory::types() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [k, v] : factories_) names.push_back(k);
    return names;
}

std::unique_ptr<GraphNode> NodeFactory::create(const std::string& type, const std::string& name,
                                               const json& config, const NodeContext& ctx) const {
    std::shared_ptr<const Factory> factory;
    {
        std::shared_lock lock(mutex_);
        auto it = factories_.find(type);
        if (it != factories_.end()) factory = it->second;
    }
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
