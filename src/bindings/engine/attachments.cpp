// GraphEngine: the hook runtime and the dispatch interposition. The engine
// holds the object passed (and with it its Python object, which keeps what
// it was made with alive) as long as it is installed, and each run that took
// it when it started holds it until it ends: one replaced is let go once no
// run uses it.
#include <zelmarik/core/hooks/hook_runtime.hpp>
#include <zelmarik/core/runtime_context/interposition.hpp>

#include "engine/graph_engine_members.hpp"
#include "module/keepalive.hpp"

namespace zelmarik::pybind {

using graph::GraphEngine;

namespace {

// `attached` holding its Python object too (none for None). Lock held.
template <class T>
std::shared_ptr<T> holding_its_object(std::shared_ptr<T> attached) {
    if (!attached) return attached;
    py::object owner = py::cast(attached);
    return keeping_owner(std::move(attached), owner);
}

}  // namespace

void register_engine_attachments(GraphEngineClass& cls) {
    cls.def(
        "set_hook_runtime",
        [](GraphEngine& self, std::shared_ptr<HookRuntime> runtime) {
            self.set_hook_runtime(holding_its_object(std::move(runtime)));
        },
        py::arg("runtime"), "Install the host-owned mandatory lifecycle Hook runtime. Pass None to clear it.");
    cls.def(
        "set_runtime_interposition",
        [](GraphEngine& self, std::shared_ptr<RuntimeInterpositionController> controller) {
            self.set_runtime_interposition(holding_its_object(std::move(controller)));
        },
        py::arg("controller"),
        "Opt into epoch-assembled, receipt-journaled dispatch for built-in LLMCallNode instances. Pass None to retain "
        "direct provider behavior.");
}

}  // namespace zelmarik::pybind
