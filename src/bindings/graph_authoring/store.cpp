#include "init.hpp"

namespace zelmarik::pybind {

void init_store(py::module_& m) { (void)m; }

}  // namespace zelmarik::pybind
