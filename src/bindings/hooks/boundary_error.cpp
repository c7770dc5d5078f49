// HookBoundaryBlocked: a mandatory hook blocked a run's boundary. Its
// translator goes to the front of the translator list, ahead of the
// system-error translator registered earlier.
#include <zelmarik/core/hooks/definitions.hpp>

#include <pybind11/gil_safe_call_once.h>

#include "hooks/register.hpp"

namespace zelmarik::pybind {

namespace {

PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<py::exception<HookBoundaryBlocked>> g_hook_blocked;

void translate_hook_boundary_blocked(std::exception_ptr p) {
    if (!p) return;
    try {
        std::rethrow_exception(p);
    } catch (const HookBoundaryBlocked& e) {
        py::set_error(g_hook_blocked.get_stored(), e.what());
    }
}

}  // namespace

void register_hook_boundary_error(py::module_& m) {
    g_hook_blocked.call_once_and_store_result(
        [&]() { return py::exception<HookBoundaryBlocked>(m, "HookBoundaryBlocked", PyExc_Exception); });
    g_hook_blocked.get_stored().attr("__doc__") =
        "Raised when a blocking lifecycle hook stops the call it guards (it refused, failed or timed out).";
    py::register_exception_translator(&translate_hook_boundary_blocked);
}

}  // namespace zelmarik::pybind
