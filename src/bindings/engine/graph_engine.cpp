#include "engine/register.hpp"

namespace zelmarik::pybind {

void register_graph_engine(py::module_& m) { (void)m; }

}  // namespace zelmarik::pybind
