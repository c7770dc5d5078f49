#pragma once
// The pieces of init_graph, one per file, called in the order the engine area
// registers them.
#include "init.hpp"

namespace zelmarik::pybind {

void register_node_error_translator(py::module_& m);   // engine/node_errors.cpp
void register_schema_and_asyncio(py::module_& m);      // engine/asyncio_bridge.cpp
void register_run_types(py::module_& m);               // engine/run_types.cpp
void register_checkpoints(py::module_& m);             // engine/checkpoints.cpp
void register_tool_policy(py::module_& m);             // engine/tool_policy.cpp
void register_graph_engine(py::module_& m);            // engine/graph_engine.cpp
void register_registries(py::module_& m);              // engine/registries.cpp

}  // namespace zelmarik::pybind
