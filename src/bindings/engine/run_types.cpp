#include "engine/register.hpp"

namespace zelmarik::pybind {

void register_run_types(py::module_& m) { (void)m; }

}  // namespace zelmarik::pybind
