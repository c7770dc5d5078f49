#include "init.hpp"

namespace zelmarik::pybind {

void init_graph(py::module_& m) { (void)m; }

}  // namespace zelmarik::pybind
