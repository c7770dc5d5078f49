// The `a2a` submodule: task states, roles, records and the client.
#include "protocols/a2a.hpp"

#include <zelmarik/a2a/types.hpp>

#include "init.hpp"

namespace zelmarik::pybind {

// Creates the a2a submodule under m. The two enums are registered here, before the records,
// because register_a2a_records then binds Message.role and Task.state, which take and return these
// types.
void init_a2a(py::module_& m) {
    auto a2a = m.def_submodule("a2a",
                               "Agent-to-Agent protocol — call remote agents via JSON-RPC over Streamable HTTP. "
                               "AgentCard discovery, message/send, tasks/get, tasks/cancel, as the A2A protocol "
                               "defines them.");
    using a2a::TaskState;
    // The Python names are CamelCase. The string that Task.__repr__ prints comes from
    // a2a::task_state_to_string instead.
    py::enum_<TaskState>(a2a, "TaskState", "Lifecycle state of a Task, as the A2A protocol defines it (kebab-case strings on the wire).")
        .value("Submitted", TaskState::Submitted)
        .value("Working", TaskState::Working)
        .value("InputRequired", TaskState::InputRequired)
        .value("Completed", TaskState::Completed)
        .value("Canceled", TaskState::Canceled)
        .value("Failed", TaskState::Failed)
        .value("Rejected", TaskState::Rejected)
        .value("AuthRequired", TaskState::AuthRequired)
        .value("Unknown", TaskState::Unknown);
    py::enum_<a2a::Role>(a2a, "Role", "Sender of a Message: user (the calling agent) or agent (this agent).")
        .value("User", a2a::Role::User)
        .value("Agent", a2a::Role::Agent);
    // Records go before the client, in the order the header lists. The client's methods return
    // Task and AgentCard, which are bound in that step.
    register_a2a_records(a2a);
    register_a2a_client(a2a);
}

}  // namespace zelmarik::pybind
