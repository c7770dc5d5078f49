// The `mcp` submodule: the MCP error and the client surface.
#include "protocols/mcp.hpp"

#include <cstring>
#include <exception>

#include <zelmarik/mcp/errors.hpp>

#include "init.hpp"
#include "module/convert.hpp"

namespace zelmarik::pybind {

namespace {

// The Python class MCPError, created once per process.
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<py::exception<mcp::MCPError>> mcp_error_class;

// Engine MCP errors become MCPError with the engine's text unchanged. A text
// that is not UTF-8 cannot become a str; the error then carries no argument
// rather than turning into a UnicodeDecodeError.
void translate_mcp_error(std::exception_ptr p) {
    if (!p) return;
    try {
        std::rethrow_exception(p);
    } catch (const mcp::MCPError& e) {
        PyObject* cls = mcp_error_class.get_stored().ptr();
        const char* text = e.what();
        PyObject* message = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), nullptr);
        if (message == nullptr) {
            PyErr_Clear();
            PyErr_SetNone(cls);
            return;
        }
        PyErr_SetObject(cls, message);
        Py_DECREF(message);
    }
}

}  // namespace

json mcp_arguments(py::handle arguments) {
    return arguments.is_none() ? json::object() : python_to_json(arguments);
}

void init_mcp(py::module_& m) {
    auto mcp = m.def_submodule("mcp",
                               "MCP (Model Context Protocol) client — connect to a remote tool server, discover its "
                               "catalogue, and hand the tools straight to a graph node.");
    // Registered last of all areas, so its translator is consulted first: an
    // engine MCP error becomes MCPError wherever it reaches Python.
    mcp_error_class.call_once_and_store_result(
        [&] { return py::exception<mcp::MCPError>(mcp, "MCPError", PyExc_RuntimeError); });
    mcp_error_class.get_stored().attr("__doc__") =
        "An MCP server answered a request with a JSON-RPC error, or its answer broke the protocol.";
    py::register_exception_translator(&translate_mcp_error);
    register_mcp_config(mcp);
    register_mcp_records(mcp);
    register_mcp_tool(mcp);
    register_mcp_client(mcp);
}

}  // namespace zelmarik::pybind
