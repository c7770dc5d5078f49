// export_schema() and the cancel-safe future completions.
#include <zelmarik/core/engine/node_factory.hpp>

#include "engine/register.hpp"
#include "module/convert.hpp"
#include "module/thread_state.hpp"

namespace zelmarik::pybind {

void register_schema_and_asyncio(py::module_& m) {
    m.def(
        "export_schema", [] { return json_to_python(graph::NodeFactory::instance().export_schema()); },
        "Return the engine's topology JSON Schema (Draft 2020-12) as a dict. Drift-proof palette source for external "
        "tooling.");
    m.def(
        "_safe_set_future_result",
        [](py::object future, py::object value) {
            if (!call_method_parking(future, "done").cast<bool>()) call_method_parking(future, "set_result", value);
        },
        py::arg("future"), py::arg("value"),
        "Internal: cancel-safe peer of Future.set_result. No-op when the future is already done/cancelled (raised "
        "InvalidStateError pre-fix).");
    m.def(
        "_safe_set_future_exception",
        [](py::object future, py::object exception) {
            if (!call_method_parking(future, "done").cast<bool>()) call_method_parking(future, "set_exception", exception);
        },
        py::arg("future"), py::arg("exception"),
        "Internal: cancel-safe peer of Future.set_exception. No-op when the future is already done/cancelled.");
}

}  // namespace zelmarik::pybind
