#include "engine/register.hpp"

namespace zelmarik::pybind {

void register_checkpoints(py::module_& m) { (void)m; }

}  // namespace zelmarik::pybind
