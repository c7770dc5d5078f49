// Node-facing records: the graph state view, node results, cancel tokens, run
// contexts and node inputs.
#include <pybind11/stl.h>

#include <zelmarik/core/graph/types.hpp>

#include "graph_authoring/lent.hpp"
#include "graph_authoring/register.hpp"
#include "module/convert.hpp"
#include "module/lists.hpp"

namespace zelmarik::pybind {

namespace {

using graph::CancelToken;

void register_graph_state(py::module_& m) {
    // Each accessor reaches the state through self.get() and only reads it; nodes change state by
    // returning ChannelWrite objects in their result.
    py::class_<GraphStateView>(m, "GraphState",
                               "Read-only view of graph state during node execution. Nodes communicate state "
                               "changes by returning ChannelWrite objects \u2014 do not look for setters here.")
        .def(
            "get",
            [](const GraphStateView& self, const std::string& channel) -> py::object {
                // Converted from the state's own value, without a copy first.
                const graph::GraphState::Value value = self.get().get_shared(channel);
                // An empty Value from get_shared is how a missing channel shows up, and it becomes
                // Python None instead of an error.
                if (!value) return py::none();
                return json_to_python(*value);
            },
            py::arg("channel"), "Read a channel's current value. Returns None for missing channels.")
        .def(
            "get_messages", [](const GraphStateView& self) { return py::cast(self.get().get_messages()); },
            "Convenience: parse the 'messages' channel as a list of ChatMessage objects.")
        .def(
            "serialize", [](const GraphStateView& self) { return json_to_python(self.get().serialize()); },
            "Whole-state JSON snapshot (channels + global version). Mostly useful for debugging custom nodes.")
        .def(
            "channel_names", [](const GraphStateView& self) { return self.get().channel_names(); },
            "List of all channel names declared by the graph definition.")
        .def(
            "channel_version",
            [](const GraphStateView& self, const std::string& channel) { return self.get().channel_version(channel); },
            py::arg("channel"), "Per-channel version counter (incremented on each write).")
        .def(
            "global_version", [](const GraphStateView& self) { return self.get().global_version(); },
            "Sum of all channel versions; useful for detecting any change since a given snapshot.");
}

// Binds NodeResult, whose command is optional and whose writes and sends are plain vectors, so a
// node can return one result that mixes all three.
void register_node_result(py::module_& m) {
    using graph::ChannelWrite;
    using graph::Command;
    using graph::NodeResult;
    using graph::Send;
    using Writes = std::vector<ChannelWrite>;
    using Sends = std::vector<Send>;
    py::class_<NodeResult>(m, "NodeResult",
                           "Full node return shape: writes + optional Command (routing override) + optional "
                           "Sends (dynamic fan-out). Construct one explicitly when emitting Command/Send; for "
                           "writes-only nodes, just return a list of ChannelWrite from run(input).")
        .def(py::init([](const Writes& writes, py::handle command, const Sends& sends) {
                 NodeResult r;
                 r.writes = writes;
                 // Only a non-None handle sets r.command, so leaving the argument out keeps the
                 // optional empty.
                 if (!command.is_none()) r.command = command.cast<Command>();
                 r.sends = sends;
                 return r;
             }),
             py::arg("writes") = Writes{}, py::arg("command") = py::none(), py::arg("sends") = Sends{})
        .def_property(
            "writes", [](NodeResult& r) -> Writes& { return r.writes; },
            list_setter(&NodeResult::writes))
        .def_property(
            "command",
            [](const NodeResult& r) -> py::object {
                if (!r.command) return py::none();
                // The stored Command is copied into a new Python object, so editing the returned
                // object leaves the result unchanged. To change it, assign through the setter.
                return py::cast(Command(*r.command));
            },
            [](NodeResult& r, py::handle command) {
                // Assigning None clears the command, matching the constructor. Any other value
                // must cast to Command.
                if (command.is_none()) {
                    r.command.reset();
                } else {
                    r.command = command.cast<Command>();
                }
            })
        .def_property(
            "sends", [](NodeResult& r) -> Sends& { return r.sends; },
            list_setter(&NodeResult::sends));
}

void register_cancel_token(py::module_& m) {
    // The token is held by shared_ptr, so the object a caller puts in RunConfig and the one a node
    // reads from input.ctx can be the same token, and a cancel() on one is seen through the other.
    py::class_<CancelToken, std::shared_ptr<CancelToken>>(
        m, "CancelToken",
        "Cooperative cancel handle for an in-flight run.\n"
        "\n"
        "Attach one to ``RunConfig.cancel_token`` and call ``cancel()`` from any thread to stop the "
        "run at its next cancellation point. Nodes read it as ``input.ctx.cancel_token`` and poll "
        "``is_cancelled()`` inside their own loops.")
        .def(py::init([] { return std::make_shared<CancelToken>(); }))
        .def("is_cancelled", &CancelToken::is_cancelled, "Lock-free polling read of the cancel flag.")
        .def("cancel", &CancelToken::cancel, "Request cancellation. Thread-safe, idempotent.");
}

void register_run_context(py::module_& m) {
    // Every property reads the engine's RunContext through self.get(), and none of them writes to
    // it.
    py::class_<RunContextView>(m, "RunContext",
                               "Per-run dispatch metadata threaded by the engine. New nodes read this from "
                               "``input.ctx`` inside their ``run(input)`` override. Read-only \u2014 the engine "
                               "constructs and owns it.")
        .def_property_readonly(
            "cancel_token",
            [](const RunContextView& self) {
                // The caller's token itself when the run has no deadline;
                // otherwise (or without a caller's token) the run's own, which
                // hears the caller's token, the budget token, the deadline and
                // Ctrl-C.
                const graph::RunContext& ctx = self.get();
                // With a caller's token and no deadline, the caller's token is returned as is. For
                // example, cancel_token=T and deadline empty gives T.
                if (ctx.cancel_token && !ctx.deadline) return ctx.cancel_token;
                // With a deadline, the run's own token is preferred and the caller's is the
                // fallback. If neither token exists, the null shared_ptr reaches Python as None.
                return ctx.run_token ? ctx.run_token : ctx.cancel_token;
            },
            "The active CancelToken for this run: the caller's, or the run's own, which a cancel, the deadline and "
            "Ctrl-C cancel.")
        .def_property_readonly(
            "step", [](const RunContextView& self) { return self.get().step; },
            "Current super-step index, updated by the engine at the top of each super-step iteration.")
        .def_property_readonly(
            "thread_id", [](const RunContextView& self) { return self.get().thread_id; },
            "Mirrors ``RunConfig.thread_id``.")
        .def_property_readonly(
            "run_id", [](const RunContextView& self) { return self.get().run_id; },
            "Durable Program run identity supplied through RunMetadata.")
        .def_property_readonly(
            "trace_id", [](const RunContextView& self) { return self.get().trace_id; },
            "Trace correlator supplied through RunMetadata.")
        .def_property_readonly("model_token_budget",
                               [](const RunContextView& self) { return self.get().model_token_budget; })
        .def_property_readonly("budget_cancel_token",
                               [](const RunContextView& self) { return self.get().budget_cancel_token; })
        .def_property_readonly("has_deadline",
                               [](const RunContextView& self) { return self.get().deadline.has_value(); })
        .def_property_readonly("deadline_remaining_ms",
                               [](const RunContextView& self) { return self.get().deadline_remaining_ms(); })
        .def_property_readonly(
            "stream_mode",
            [](const RunContextView& self) { return static_cast<unsigned>(self.get().stream_mode); },
            "Mirrors ``RunConfig.stream_mode`` as the underlying flag bits.")
        .def_property_readonly(
            "store", [](const RunContextView& self) { return self.get().store; },
            "The engine's Store, or None when none was installed.\n"
            "\n"
            "This is how a node body remembers something across conversations, e.g. "
            "``input.ctx.store.get([\"users\", user_id], \"prefs\")``.")
        .def_property_readonly(
            "resume_value",
            [](const RunContextView& self) -> py::object {
                const auto& ctx = self.get();
                // An empty resume_value becomes None. Any value that is present, even a falsy one,
                // is converted from JSON and returned.
                if (!ctx.resume_value) return py::none();
                return json_to_python(*ctx.resume_value);
            },
            "The value passed to ``engine.resume(thread_id, value)`` \u2014 the human's answer to a "
            "``NodeInterrupt``. None on a fresh run, so a node can tell \"nobody has answered yet\" "
            "from an answer of no.");
}

void register_node_input(py::module_& m) {
    // Each property checks its pointer in the underlying NodeInput, so a partly filled input gives
    // None for the missing parts instead of failing.
    py::class_<NodeInputView>(m, "NodeInput",
                              "Per-call input bundle of a Python node's ``run()``. Python nodes "
                              "override ``def run(self, input)`` and read ``input.state`` / ``input.ctx`` / "
                              "``input.stream_cb``.")
        .def_property_readonly(
            "state",
            [](const NodeInputView& self) -> py::object {
                const auto& in = self.get();
                // A null state gives None. Otherwise the state is handed out through lend_state
                // under this input's lease.
                if (in.state == nullptr) return py::none();
                return lend_state(self.lease, *in.state);
            },
            "Read-only ``GraphState`` for this dispatch.")
        .def_property_readonly(
            "ctx",
            [](const NodeInputView& self) -> py::object {
                const auto& in = self.get();
                // Same pattern as state: a null ctx gives None, and a present one is lent as a
                // RunContext under the same lease.
                if (in.ctx == nullptr) return py::none();
                return lend_run_context(self.lease, *in.ctx);
            },
            "``RunContext`` carrying cancel_token, step, thread_id, etc.")
        .def_property_readonly(
            "stream_cb",
            [](const NodeInputView& self) -> py::object {
                const auto& in = self.get();
                // A null stream_cb means the run is not streaming, and the node sees None.
                // Otherwise the callback is lent under the lease like the other fields.
                if (in.stream_cb == nullptr) return py::none();
                return lent_stream_callback(self.lease, in.stream_cb);
            },
            "Streaming sink \u2014 a callable that takes a GraphEvent, or None when the caller used a "
            "non-streaming ``run`` / ``run_async`` entry. Emit ``LLM_TOKEN`` events through this when non-null.");
}

}  // namespace

// Registers the five record classes of this module, then wires the node factory registry that
// builds Python nodes from them.
void init_node(py::module_& m) {
    register_graph_state(m);
    register_node_result(m);
    register_cancel_token(m);
    register_run_context(m);
    register_node_input(m);
    register_node_factory(m);
}

}  // namespace zelmarik::pybind
