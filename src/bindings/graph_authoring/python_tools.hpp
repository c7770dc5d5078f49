#pragma once
// Tools given to a graph from Python: the items of a NodeContext's "_pytools".
#include <memory>
#include <vector>

#include "module/pybind11_checked.hpp"

#include <zelmarik/core/graph/context.hpp>
#include <zelmarik/core/tool.hpp>

namespace zelmarik::pybind {

namespace py = ::pybind11;

// Reads ctx's "_pytools" (absent: nothing changes, no tool is made; None: the
// copy gets no tools) and makes one engine tool per item: a shared reference
// to an engine Tool, or an owner of any other Python object. The copy's tool
// list then points at them; the caller keeps them alive (GraphEngine::own_tools).
// Holds the interpreter lock.
std::vector<std::unique_ptr<Tool>> adopt_python_tools(py::handle ctx, graph::NodeContext& copy);

}  // namespace zelmarik::pybind
