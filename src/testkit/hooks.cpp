// Hook runtimes driven from an engine-owned thread, their journals and
// target contracts, as the engine sees them.
#include <thread>

#include <zelmarik/core/hooks/hook_runtime.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>

#include "testkit/engine_thread.hpp"
#include "testkit/testkit.hpp"

namespace zelmarik::testkit {
namespace {

// Copies each field of the receipt's data into a dict under the same name.
py::dict receipt_dict(const HookExecutionReceipt& r) {
    const auto& d = r.data();
    py::dict out;
    out["invocation_id"] = d.invocation_id;
    out["attempt"] = d.attempt;
    out["status"] = d.status;
    out["idempotency_key"] = d.idempotency_key;
    out["final_attempt"] = d.final_attempt;
    out["completed"] = d.completed;
    out["summary"] = d.summary;
    out["error"] = d.error;
    return out;
}

void register_hooks(py::module_& m) {
    // Publishes one event on a new engine thread and returns its receipts.
    m.def("hook_publish", [](std::shared_ptr<HookRuntime> runtime, HookPhase phase, const std::string& event_id,
                             const std::string& data) {
        // run_id and owner_scope are fixed values; the data is parsed from JSON text on this
        // thread, so invalid text raises before any worker thread starts.
        RuntimeEvent event;
        event.type = std::string(hook_phase_name(phase));
        event.run_id = "run-1";
        event.owner_scope = "owner";
        event.event_id = event_id;
        event.data = json::parse(data);
        std::vector<HookExecutionReceipt> receipts;
        on_engine_thread([&] {
            // The scope is made on the worker itself, so it covers the thread that publishes and
            // ends before that thread exits.
            EngineThreadScope scope;
            receipts = runtime->publish(phase, event);  // HookBoundaryBlocked, or a callback's interrupt, leave
        });
        py::list out;
        for (const auto& r : receipts) out.append(receipt_dict(r));
        return out;
    });
    // Publishes events prefix0 .. prefix{count-1} one after another on one
    // engine thread; returns how many receipts came back.
    m.def("hook_publish_many", [](std::shared_ptr<HookRuntime> runtime, HookPhase phase, const std::string& prefix,
                                  std::size_t count) {
        std::size_t receipts = 0;
        on_engine_thread([&] {
            EngineThreadScope scope;
            // One event is reused and only its id changes: prefix "e" with count 3 publishes e0,
            // e1 and e2, one after another.
            RuntimeEvent event;
            event.type = std::string(hook_phase_name(phase));
            event.run_id = "run-1";
            event.data = json::object();
            for (std::size_t i = 0; i < count; ++i) {
                event.event_id = prefix + std::to_string(i);
                receipts += runtime->publish(phase, event).size();
            }
        });
        return receipts;
    });
    m.def("hook_journal", [](const std::shared_ptr<HookRuntime>& runtime) {
        py::list out;
        // Gives an empty list when the runner's journal is not the in-memory kind.
        auto* journal = dynamic_cast<InMemoryHookJournal*>(&runtime->runner()->journal());
        if (journal != nullptr)
            for (const auto& r : journal->all()) out.append(receipt_dict(r));
        return out;
    });
    // (name, description, parameters as text, capabilities, effect) of a target.
    m.def("hook_target", [](const std::shared_ptr<HookRuntime>& runtime, const std::string& target_id) -> py::object {
        // An unknown target id gives an empty contract, which is returned as None.
        auto contract = runtime->runner()->registry().contract(target_id);
        if (!contract) return py::none();
        ChatTool def = contract->tool->get_definition();
        py::list caps;
        for (const auto& c : contract->capabilities) caps.append(c);
        // Both the tool's own name and the name in its definition are returned, so a test can
        // compare the two.
        return py::make_tuple(contract->tool->get_name(), def.name, def.description, def.parameters.dump(), caps,
                              static_cast<int>(contract->effect));
    });
    m.def("hook_target_execute", [](const std::shared_ptr<HookRuntime>& runtime, const std::string& target_id) {
        auto contract = runtime->runner()->registry().contract(target_id);
        return const_cast<Tool*>(contract->tool)->execute(json::object());
    });
}

const Registrar registrar_hooks(&register_hooks);

}  // namespace
}  // namespace zelmarik::testkit
