// MCPTool: one remote tool, usable by graphs as a Tool and callable directly.
#include <memory>

#include <pybind11/stl.h>

#include <zelmarik/mcp/tool.hpp>

#include "protocols/mcp.hpp"
#include "protocols/unlocked.hpp"

namespace zelmarik::pybind {

// MCPTool is bound with Tool as its base and a shared_ptr holder, the same holder that wrap_tools
// casts into. A tool from get_tools is therefore accepted wherever a Tool is. get_mcp_definition
// uses reference_internal, so its result is a view that keeps the tool alive.
void register_mcp_tool(py::module_& m) {
    using mcp::MCPTool;
    py::class_<MCPTool, Tool, std::shared_ptr<MCPTool>>(
        m, "MCPTool",
        "A tool living on an MCP server. Produced by MCPClient.get_tools(); you do not construct these yourself.\n"
        "\n"
        "It is an asynchronous engine tool: while a call waits for the server, the graph's worker thread is free "
        "— it genuinely suspends. Graph dispatch keeps repeated calls to one tool name conservative by default; "
        "after the host marks a server-safe tool Reentrant through ToolExecutionPolicyRegistry, HTTP requests and "
        "stdio JSON-RPC IDs can overlap when the server supports concurrency.")
        .def("get_name", &MCPTool::get_name)
        .def("get_definition", &MCPTool::get_definition,
             "The ChatTool the model sees: name, description, parameter schema.")
        .def("get_mcp_definition", &MCPTool::get_mcp_definition, py::return_value_policy::reference_internal,
             "The complete MCP tool definition, including output schema and metadata.")
        .def(
            "execute_result",
            [](MCPTool& tool, py::object arguments) {
                // The arguments are converted while the lock is still held, and None becomes an
                // empty JSON object.
                const json args = mcp_arguments(arguments);
                // execute_result runs with the lock released. pybind11 converts its result after
                // the lock has been taken back.
                return unlocked([&] { return tool.execute_result(args); });
            },
            py::arg("arguments") = py::none(),
            "Execute directly and preserve structured, non-text, error, and metadata fields.");
}

}  // namespace zelmarik::pybind
