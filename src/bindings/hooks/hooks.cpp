// init_hooks: registers the hook records, definitions, runtime and the boundary
// error, in dependency order.
#include "hooks/register.hpp"

namespace zelmarik::pybind {

void init_hooks(py::module_& m) {
    register_hook_enums(m);
    register_hook_records(m);
    register_hook_definitions(m);
    register_hook_runtime(m);
    register_hook_boundary_error(m);
    register_create_hook_runtime(m);
}

}  // namespace zelmarik::pybind
