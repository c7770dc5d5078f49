#include <memory>

#include <zelmarik/interposition.hpp>

#include "init.hpp"

namespace zelmarik::pybind {

void init_runtime_context(py::module_& m) {
    // Handle of an engine dispatch interposition controller, shared with every
    // engine it is installed on (GraphEngine.set_runtime_interposition).
    py::class_<RuntimeInterpositionController, std::shared_ptr<RuntimeInterpositionController>>(
        m, "RuntimeInterpositionController");
}

}  // namespace zelmarik::pybind
