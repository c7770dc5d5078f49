// The durable-program area: values, the registry builder, the compiler and
// the local program host.
#include "programs/register.hpp"

namespace zelmarik::pybind {

void init_program(py::module_& m) {
    register_program_manifest(m);
    register_program_enums(m);
    register_program_budget(m);
    register_program_source_snapshot(m);
    register_program_registry_builder(m);
    register_program_bundle(m);
    register_program_compiler(m);
    register_program_version(m);
    register_program_results(m);
    register_program_host(m);
}

}  // namespace zelmarik::pybind
