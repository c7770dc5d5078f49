#include "providers/register.hpp"

namespace zelmarik::pybind {

void init_llm(py::module_& m) {
    // Chat records, Provider and its adapter, Tool, _CallbackThreadProvider;
    // the native providers at their place in the order.
    register_native_providers(m);
}

}  // namespace zelmarik::pybind
