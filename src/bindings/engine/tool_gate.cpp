// The tool gate bridge: a Python callable in the engine's gate slot, and the
// engine methods that install the gate and the tool execution controller.
#include <pybind11/stl.h>

#include <zelmarik/core/tools/tool_gate.hpp>
#include <zelmarik/core/tools/tool_policy.hpp>

#include "engine/graph_engine_members.hpp"
#include "module/keepalive.hpp"
#include "module/thread_state.hpp"

namespace zelmarik::pybind {

namespace {

// One gate call. Runs without suspending, on the thread that awaits it.
asio::awaitable<ToolDecision> ask_gate(PyHandle gate, ToolCall call, ToolGateContext gctx) {
    PythonLock lock;
    parked_object verdict = call_parking(*gate, py::cast(std::move(call)), py::cast(std::move(gctx)));
    if (!py::isinstance<ToolDecision>(verdict)) {
        // A gate written with async def hands back a coroutine that will never
        // be awaited; close it so it does not linger as a warning.
        const bool coroutine = PyCoro_CheckExact(verdict.ptr()) != 0;
        if (coroutine) call_method_parking(verdict, "close");
        throw py::cast_error("Unable to cast Python instance of type " +
                             py::str(py::type::handle_of(verdict)).cast<std::string>() +
                             " to C++ type 'zelmarik::ToolDecision': a tool gate must return "
                             "ToolDecision.allow(), .deny() or .interrupt()" +
                             (coroutine ? std::string("; an async def gate is not awaited, write it as a plain "
                                                      "function")
                                        : std::string()) +
                             ". No tool of the batch ran.");
    }
    co_return verdict.cast<ToolDecision>();
}

}  // namespace

void register_tool_boundary_methods(GraphEngineClass& cls) {
    cls.def(
        "set_tool_gate",
        [](graph::GraphEngine& self, py::object gate) {
            if (gate.is_none()) {
                self.set_tool_gate({});
                return;
            }
            PyHandle held = hold_py(std::move(gate));
            self.set_tool_gate([held = std::move(held)](ToolCall call, ToolGateContext gctx) {
                return ask_gate(held, std::move(call), std::move(gctx));
            });
        },
        py::arg("gate"),
        "Intercept every tool call before it runs.\n\n``gate(call, gctx) -> ToolDecision`` is consulted for every call in "
        "a batch BEFORE any tool runs, so an Interrupt has no side effects to undo and the resumed node cannot "
        "double-apply a sibling's effects.\n\nIt lives on the engine rather than RunConfig on purpose: ``resume()`` "
        "builds its own RunConfig, so a per-run gate would vanish the moment a human answered the very prompt it "
        "raised, and the dangerous tool would run unchecked. Set it once; it holds for every run and resume.\n\nPass "
        "None to remove it.");
    cls.def(
        "set_tool_execution_controller",
        [](graph::GraphEngine& self, std::shared_ptr<ToolExecutionController> controller) {
            self.set_tool_execution_controller(std::move(controller));
        },
        py::arg("controller"),
        "Install the host-owned tool execution controller. Its policies survive run() and resume(); configure before "
        "concurrent use. Pass None to restore the conservative process-default policy.");
}

}  // namespace zelmarik::pybind
