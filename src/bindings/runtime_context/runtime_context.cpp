#include "init.hpp"

namespace zelmarik::pybind {

void init_runtime_context(py::module_& m) { (void)m; }

}  // namespace zelmarik::pybind
