#include "init.hpp"

namespace zelmarik::pybind {

void init_program(py::module_& m) { (void)m; }

}  // namespace zelmarik::pybind
