#pragma once
// How a run publishes its lifecycle events to the engine's hook runtime.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/hooks/definitions.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik::graph {
struct RunContext;
struct NodeInput;
}

namespace zelmarik {

class HookRuntime;

// Where an event of a run goes when not to the run's own hook runtime: the
// hook runtime of the controller that routes a model call, under the
// controller's event id (its dispatch). The event's run id, owner scope and
// data are the run's all the same, and its waits end with the run's cancel
// and deadline.
struct HookRoute {
    std::shared_ptr<HookRuntime> runtime;  // empty: the run's own
    std::string_view event_id;
};

// A new run id for a run that was given none.
ZK_API std::string make_hook_run_id();

// Publishes one event of the run (nothing without a run or a hook runtime).
// The event id says which event of which run it is:
//
//   <run id>:<phase>:<scope><step>[/<task>][:<call index>.<tool call id>]
//
// with the run's hook run id (RunContext::hook_run_id), the graph's scope
// (RunContext::hook_scope, empty at the top level), the step, the task's path
// (NodeInput::task) for events of a task, and the call's index in the model's
// message and its id for tool events. Free text in it (run id, task path,
// tool call id) has '%', ':', '/' and '@' written as %25, %3A, %2F and %40,
// so ids of different events never coincide, and an invocation id
// (definition id "@" event id) splits at its last '@'. The same task of a step that runs again
// under the same run id (a resumed run given its run id back) publishes the
// same ids. Throws HookBoundaryBlocked when a mandatory hook blocks the
// boundary, and the run's CancelledException (or DeadlineExceeded) when the
// run is cancelled while a hook is waited for.
ZK_API void publish_run_hook(const graph::RunContext* run, HookPhase phase, json data, std::string_view task = {},
                             std::int64_t call_index = -1, std::string_view call_id = {});
ZK_API void publish_run_hook(const graph::RunContext* run, HookPhase phase, json data, std::string_view task,
                             std::int64_t call_index, std::string_view call_id, const HookRoute& route);

// The path of the task of `input`, or `fallback` for a node called outside a
// step.
ZK_API std::string_view hook_task_path(const graph::NodeInput& input, std::string_view fallback);

// The scope of a graph nested in the task of `input` ("" without a run):
// the enclosing scope, then "<step>/<task path>/".
ZK_API std::string hook_nested_scope(const graph::NodeInput& input, std::string_view fallback);

}  // namespace zelmarik
