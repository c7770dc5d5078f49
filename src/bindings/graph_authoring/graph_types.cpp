#include "init.hpp"

namespace zelmarik::pybind {

void init_graph_types(py::module_& m) { (void)m; }

}  // namespace zelmarik::pybind
