#pragma once
// How a run publishes its lifecycle events to the engine's hook runtime.
#include <string>

#include <zelmarik/export.hpp>
#include <zelmarik/hooks/definitions.hpp>
#include <zelmarik/json.hpp>

namespace zelmarik::graph {
struct RunContext;
}

namespace zelmarik {

// Publishes one event of the run (nothing without a run or a hook runtime).
// The event's id is the run's hook run id (RunContext::hook_run_id) with the
// phase name, the step and discriminator, so an event published again on
// replay under the same run id keeps its id, and events of different runs
// never share one. Throws HookBoundaryBlocked when a mandatory hook blocks
// the boundary, and the run's CancelledException (or DeadlineExceeded) when
// the run is cancelled while a hook is waited for.
// A new run id for a run that was given none.
ZK_API std::string make_hook_run_id();

ZK_API void publish_run_hook(const graph::RunContext* run, HookPhase phase, json data,
                             const std::string& discriminator = {});

}  // namespace zelmarik
