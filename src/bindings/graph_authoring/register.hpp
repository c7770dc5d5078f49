#pragma once
// Pieces of the graph-authoring registration functions that live in their own
// files.
#include "init.hpp"

namespace zelmarik::pybind {

void register_node_factory(py::module_& m);  // graph_authoring/node_factory.cpp, end of init_node
void register_validation(py::module_& m);    // graph_authoring/validation.cpp, end of init_store

}  // namespace zelmarik::pybind
