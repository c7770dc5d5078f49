#pragma once
// How a run publishes its lifecycle events to the engine's hook runtime.
#include <zelmarik/export.hpp>
#include <zelmarik/hooks/definitions.hpp>
#include <zelmarik/json.hpp>

namespace zelmarik::graph {
struct RunContext;
}

namespace zelmarik {

// Publishes one event of the run (nothing without a run or a hook runtime).
// The event's id is the run id (or thread id) with the phase name, the step
// and discriminator, so an event published again on replay keeps its id.
// Throws HookBoundaryBlocked when a mandatory hook blocks the boundary.
ZK_API void publish_run_hook(const graph::RunContext* run, HookPhase phase, json data,
                             const std::string& discriminator = {});

}  // namespace zelmarik
