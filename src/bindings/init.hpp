#pragma once
// The module's areas, each registered by one init_* function.
#include "module/pybind11_checked.hpp"

namespace zelmarik::pybind {

namespace py = ::pybind11;

// One registration function per area, called once per interpreter by the
// module's execution step in this order.
void init_lists(py::module_& m);
void init_llm(py::module_& m);
void init_graph_types(py::module_& m);
void init_graph(py::module_& m);
void init_node(py::module_& m);
void init_artifact(py::module_& m);
void init_store(py::module_& m);
void init_hooks(py::module_& m);
void init_runtime_context(py::module_& m);
void init_program(py::module_& m);
void init_a2a(py::module_& m);
void init_mcp(py::module_& m);

}  // namespace zelmarik::pybind
