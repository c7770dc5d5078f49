#include <zelmarik/graph/node_factory.hpp>

namespace zelmarik::graph {

void register_builtin_nodes(NodeFactory& factory) { (void)factory; }

}  // namespace zelmarik::graph
