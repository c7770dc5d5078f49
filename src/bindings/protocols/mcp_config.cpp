// MCPClientConfig: the HTTP transport's time limit and static headers.
#include <pybind11/chrono.h>
#include <pybind11/stl.h>

#include <zelmarik/mcp/client.hpp>

#include "protocols/mcp.hpp"

namespace zelmarik::pybind {

void register_mcp_config(py::module_& m) {
    using mcp::MCPClientConfig;
    py::class_<MCPClientConfig>(m, "MCPClientConfig")
        .def(py::init<>())
        .def_readwrite("request_timeout", &MCPClientConfig::request_timeout)
        .def_readwrite("headers", &MCPClientConfig::headers,
                       "Static HTTP headers as (name, value) pairs. Use this for bearer tokens that do not need "
                       "per-request refresh.");
}

}  // namespace zelmarik::pybind
