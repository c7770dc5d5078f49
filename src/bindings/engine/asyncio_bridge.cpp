#include "engine/register.hpp"

namespace zelmarik::pybind {

void register_schema_and_asyncio(py::module_& m) { (void)m; }

}  // namespace zelmarik::pybind
