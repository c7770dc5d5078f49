// HookRuntime: the opaque, shared handle of an engine hook runtime, and
// create_hook_runtime, which builds one over Python callbacks.
#include <memory>

#include <pybind11/stl.h>

#include <zelmarik/core/hooks/hook_runtime.hpp>

#include "hooks/python_target.hpp"
#include "hooks/register.hpp"

namespace zelmarik::pybind {

void register_hook_runtime(py::module_& m) {
    py::class_<HookRuntime, std::shared_ptr<HookRuntime>>(m, "HookRuntime");
}

void register_create_hook_runtime(py::module_& m) {
    m.def("create_hook_runtime", &make_python_hook_runtime, py::arg("definitions"), py::arg("callbacks"),
          py::arg_v("timeout_ms", static_cast<std::uint64_t>(30000), "30000"),
          "Create a mandatory lifecycle Hook runtime backed by Python callbacks.");
}

}  // namespace zelmarik::pybind
