#include "graph_authoring/register.hpp"

namespace zelmarik::pybind {

void init_node(py::module_& m) {
    // GraphState, NodeResult, CancelToken, RunContext, NodeInput come first.
    register_node_factory(m);
}

}  // namespace zelmarik::pybind
