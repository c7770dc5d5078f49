#include "init.hpp"

namespace zelmarik::pybind {

void init_llm(py::module_& m) { (void)m; }

}  // namespace zelmarik::pybind
