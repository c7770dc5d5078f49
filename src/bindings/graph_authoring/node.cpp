#include "init.hpp"

namespace zelmarik::pybind {

void init_node(py::module_& m) { (void)m; }

}  // namespace zelmarik::pybind
