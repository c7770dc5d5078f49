#include "init.hpp"

namespace zelmarik::pybind {

void init_a2a(py::module_& m) {
    auto a2a = m.def_submodule("a2a", "A2A (agent-to-agent) protocol client: agent cards, messages, tasks.");
    (void)a2a;
}

}  // namespace zelmarik::pybind
