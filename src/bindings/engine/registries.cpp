#include "engine/register.hpp"

namespace zelmarik::pybind {

void register_registries(py::module_& m) { (void)m; }

}  // namespace zelmarik::pybind
