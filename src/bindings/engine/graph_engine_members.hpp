#pragma once
// Groups of GraphEngine members defined in their own files, registered by
// register_graph_engine at their place in the class.
#include <memory>

#include "module/pybind11_checked.hpp"

#include <zelmarik/core/engine/engine.hpp>

namespace zelmarik::pybind {

namespace py = ::pybind11;

using GraphEngineClass = py::class_<graph::GraphEngine, std::shared_ptr<graph::GraphEngine>>;

// set_tool_gate, set_tool_execution_controller (engine/tool_gate.cpp).
void register_tool_boundary_methods(GraphEngineClass& cls);
// set_hook_runtime, set_runtime_interposition (engine/attachments.cpp).
void register_engine_attachments(GraphEngineClass& cls);
// Worker count, retry policies and the node cache (engine/engine_tuning.cpp).
void register_engine_tuning(GraphEngineClass& cls);

}  // namespace zelmarik::pybind
