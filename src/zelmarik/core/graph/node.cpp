// GraphNode: the base of every node.
#include <zelmarik/core/graph/node.hpp>

namespace zelmarik::graph {

GraphNode::~GraphNode() = default;

}  // namespace zelmarik::graph
