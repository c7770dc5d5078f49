#pragma once
// The pieces of the `mcp` submodule, registered by init_mcp in this order.
#include "module/pybind11_checked.hpp"

#include <zelmarik/core/json.hpp>

namespace zelmarik::pybind {

namespace py = ::pybind11;

void register_mcp_config(py::module_& mcp);   // protocols/mcp_config.cpp
void register_mcp_records(py::module_& mcp);  // protocols/mcp_records.cpp
void register_mcp_tool(py::module_& mcp);     // protocols/mcp_tool.cpp
void register_mcp_client(py::module_& mcp);   // protocols/mcp_client.cpp

// The arguments of a tool call: None gives an empty object, anything else
// its JSON value as it is. Caller holds the interpreter lock.
json mcp_arguments(py::handle arguments);

}  // namespace zelmarik::pybind
