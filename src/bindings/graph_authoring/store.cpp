#include "graph_authoring/register.hpp"

namespace zelmarik::pybind {

void init_store(py::module_& m) {
    // StoreItem, Store, InMemoryStore come first.
    register_validation(m);
}

}  // namespace zelmarik::pybind
