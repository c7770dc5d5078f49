// GraphEngine: the hook runtime and the dispatch interposition. Each object
// passed stays alive as long as the engine's Python object (keep-alive), also
// after a later call replaced it.
#include <zelmarik/core/hooks/hook_runtime.hpp>
#include <zelmarik/core/runtime_context/interposition.hpp>

#include "engine/graph_engine_members.hpp"

namespace zelmarik::pybind {

using graph::GraphEngine;

void register_engine_attachments(GraphEngineClass& cls) {
    cls.def(
        "set_hook_runtime",
        [](GraphEngine& self, std::shared_ptr<HookRuntime> runtime) { self.set_hook_runtime(std::move(runtime)); },
        py::arg("runtime"), py::keep_alive<1, 2>(),
        "Install the host-owned mandatory lifecycle Hook runtime. Pass None to clear it.");
    cls.def(
        "set_runtime_interposition",
        [](GraphEngine& self, std::shared_ptr<RuntimeInterpositionController> controller) {
            self.set_runtime_interposition(std::move(controller));
        },
        py::arg("controller"), py::keep_alive<1, 2>(),
        "Opt into epoch-assembled, receipt-journaled dispatch for built-in LLMCallNode instances. Pass None to retain "
        "direct provider behavior.");
}

}  // namespace zelmarik::pybind
