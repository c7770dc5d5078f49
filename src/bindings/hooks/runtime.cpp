// HookRuntime: the opaque, shared handle of an engine hook runtime, and
// create_hook_runtime, which builds one over Python callbacks.
#include <memory>

#include <pybind11/stl.h>

#include <zelmarik/core/hooks/hook_runtime.hpp>

#include "hooks/python_target.hpp"
#include "hooks/register.hpp"

namespace zelmarik::pybind {

// Binds no constructor or methods here, so a HookRuntime reaches Python only as the result of a
// call such as create_hook_runtime.
void register_hook_runtime(py::module_& m) {
    // The shared_ptr holder matches the std::shared_ptr<HookRuntime> that make_python_hook_runtime
    // returns, so Python and the engine can share one runtime.
    py::class_<HookRuntime, std::shared_ptr<HookRuntime>>(m, "HookRuntime",
        "Lifecycle hooks with their Python callbacks, ready to install on an engine or a runtime profile (create_hook_runtime()).");
}

void register_create_hook_runtime(py::module_& m) {
    // No call guard releases the interpreter lock, which make_python_hook_runtime needs held;
    // timeout_ms defaults to 30000, and "30000" is the text shown in the signature.
    m.def("create_hook_runtime", &make_python_hook_runtime, py::arg("definitions"), py::arg("callbacks"),
          py::arg_v("timeout_ms", static_cast<std::uint64_t>(30000), "30000"),
          "Create a mandatory lifecycle Hook runtime backed by Python callbacks.\n\n"
          "A NonIdempotent hook runs at most once per invocation: the runtime remembers the 65,536 most "
          "recent invocations, and beyond them whatever its journal still holds (the 10,000 most recent "
          "receipts, fewer when they pass 32 MiB). An invocation whose attempt did not succeed is not run "
          "again and fails again. A timeout_ms past what the clock can count waits without end.");
}

}  // namespace zelmarik::pybind
