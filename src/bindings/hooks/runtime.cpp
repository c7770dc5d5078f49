// HookRuntime: the opaque, shared handle of an engine hook runtime.
#include <memory>

#include <zelmarik/hook_runtime.hpp>

#include "hooks/register.hpp"

namespace zelmarik::pybind {

void register_hook_runtime(py::module_& m) {
    py::class_<HookRuntime, std::shared_ptr<HookRuntime>>(m, "HookRuntime");
}

void register_create_hook_runtime(py::module_&) {}

}  // namespace zelmarik::pybind
