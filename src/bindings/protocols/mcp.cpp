// The `mcp` submodule: the MCP error and the client surface.
#include "protocols/mcp.hpp"

#include <zelmarik/mcp/errors.hpp>

#include "init.hpp"
#include "module/convert.hpp"

namespace zelmarik::pybind {

json mcp_arguments(py::handle arguments) {
    return arguments.is_none() ? json::object() : python_to_json(arguments);
}

void init_mcp(py::module_& m) {
    auto mcp = m.def_submodule("mcp",
                               "MCP (Model Context Protocol) client — connect to a remote tool server, discover its "
                               "catalogue, and hand the tools straight to a graph node.");
    // Registered last of all areas, so its translator is consulted first: an
    // engine MCP error becomes MCPError wherever it reaches Python.
    py::register_exception<mcp::MCPError>(mcp, "MCPError", PyExc_RuntimeError);
    register_mcp_config(mcp);
    register_mcp_records(mcp);
    register_mcp_tool(mcp);
    register_mcp_client(mcp);
}

}  // namespace zelmarik::pybind
