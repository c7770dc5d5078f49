#include <memory>

#include <zelmarik/hook_runtime.hpp>

#include "init.hpp"

namespace zelmarik::pybind {

void init_hooks(py::module_& m) {
    // Opaque handle of an engine hook runtime, shared with every engine it is
    // installed on (GraphEngine.set_hook_runtime).
    py::class_<HookRuntime, std::shared_ptr<HookRuntime>>(m, "HookRuntime");
}

}  // namespace zelmarik::pybind
