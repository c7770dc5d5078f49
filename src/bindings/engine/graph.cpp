// init_graph: registers the engine area (run types, checkpoints, GraphEngine and
// its awaitable runs) in the order later registrations depend on.
#include "engine/register.hpp"
#include "engine/thread_state.hpp"

namespace zelmarik::pybind {

void init_graph(py::module_& m) {
    install_engine_thread_hooks();
    register_node_error_translator(m);
    register_schema_and_asyncio(m);
    register_run_types(m);
    register_checkpoints(m);
    register_tool_policy(m);
    register_graph_engine(m);
    register_registries(m);
}

}  // namespace zelmarik::pybind
