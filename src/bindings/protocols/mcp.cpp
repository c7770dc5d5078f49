#include "init.hpp"

namespace zelmarik::pybind {

void init_mcp(py::module_& m) {
    auto mcp = m.def_submodule("mcp", "MCP (Model Context Protocol) client: remote tools over HTTP or a spawned process.");
    (void)mcp;
}

}  // namespace zelmarik::pybind
