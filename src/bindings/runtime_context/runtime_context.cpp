// The runtime-context area: records with canonical texts, context and
// dispatch receipt stores, turn assembly, controlled dispatch. Registered in
// one fixed order.
#include "runtime_context/register.hpp"

namespace zelmarik::pybind {

void init_runtime_context(py::module_& m) {
    register_runtime_context_enums(m);
    register_context_records(m);
    register_context_stores(m);
    register_context_requirements(m);
    register_transform_receipt(m);
    register_turn_assembly(m);
    register_dispatch_receipts(m);
    register_receipt_stores(m);
    register_dispatch_error_text();
    register_interposition(m);
}

}  // namespace zelmarik::pybind
