#include "graph_authoring/register.hpp"

namespace zelmarik::pybind {

void register_validation(py::module_& m) { (void)m; }

}  // namespace zelmarik::pybind
