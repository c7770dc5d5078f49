#pragma once
// The GraphEngine methods of the tool boundary: set_tool_gate and
// set_tool_execution_controller (engine/tool_gate.cpp).
#include <memory>

#include <pybind11/pybind11.h>

#include <zelmarik/graph/engine.hpp>

namespace zelmarik::pybind {

namespace py = ::pybind11;

void def_tool_boundary_methods(py::class_<graph::GraphEngine, std::shared_ptr<graph::GraphEngine>>& cls);

}  // namespace zelmarik::pybind
