#pragma once
// The pieces of the `a2a` submodule, registered by init_a2a in this order.
#include "module/pybind11_checked.hpp"

namespace zelmarik::pybind {

namespace py = ::pybind11;

void register_a2a_records(py::module_& a2a);  // protocols/a2a_records.cpp
void register_a2a_client(py::module_& a2a);   // protocols/a2a_client.cpp

}  // namespace zelmarik::pybind
