#include "init.hpp"

namespace zelmarik::pybind {

void init_artifact(py::module_& m) { (void)m; }

}  // namespace zelmarik::pybind
