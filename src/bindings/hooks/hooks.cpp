#include "init.hpp"

namespace zelmarik::pybind {

void init_hooks(py::module_& m) { (void)m; }

}  // namespace zelmarik::pybind
