#include "engine/register.hpp"

namespace zelmarik::pybind {

void register_tool_policy(py::module_& m) { (void)m; }

}  // namespace zelmarik::pybind
