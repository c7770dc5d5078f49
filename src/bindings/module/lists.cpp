#include "init.hpp"

namespace zelmarik::pybind {

void init_lists(py::module_& m) { (void)m; }

}  // namespace zelmarik::pybind
