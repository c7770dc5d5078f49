#pragma once
// GraphNode, the interface every node implements.
#include <string>

#include <asio/awaitable.hpp>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/graph/context.hpp>
#include <zelmarik/core/graph/values.hpp>

namespace zelmarik::graph {

// A node of a graph. The runtime awaits run() on its own threads, possibly
// for several nodes at once. The awaitable owns its copy of input; what the
// pointers in it designate is valid only until the awaitable completes. A
// node changes state only through the writes it returns.
class ZK_API GraphNode {
public:
    virtual ~GraphNode();
    virtual asio::awaitable<NodeResult> run(NodeInput input) = 0;
    virtual std::string get_name() const = 0;
};

}  // namespace zelmarik::graph
