#pragma once
#include <string>

#include <zelmarik/export.hpp>
#include <zelmarik/graph/context.hpp>
#include <zelmarik/graph/values.hpp>

namespace zelmarik::graph {

// A node of a graph. The runtime calls run() from its worker threads, possibly
// for several nodes at once; input and what it points to are valid only
// during the call. A node changes state only through the writes it returns.
class ZK_API GraphNode {
public:
    virtual ~GraphNode();
    virtual NodeResult run(const NodeInput& input) = 0;
    virtual std::string get_name() const = 0;
};

}  // namespace zelmarik::graph
