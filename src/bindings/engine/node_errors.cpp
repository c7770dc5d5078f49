#include "engine/register.hpp"

namespace zelmarik::pybind {

void register_node_error_translator(py::module_& m) { (void)m; }

}  // namespace zelmarik::pybind
