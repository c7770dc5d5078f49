#include "providers/register.hpp"

namespace zelmarik::pybind {

void register_native_providers(py::module_& m) { (void)m; }

}  // namespace zelmarik::pybind
