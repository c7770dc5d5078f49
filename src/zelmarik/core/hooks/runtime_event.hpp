#pragma once
// One lifecycle event of a run, as hooks see it: the phase's name, the run
// it belongs to, and the event's data.
#include <string>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik {

// One lifecycle event of a run. event_id identifies the event within its run;
// with a definition id it forms the invocation id, so a replayed event maps
// to the same invocations.
struct ZK_API RuntimeEvent {
    std::string type;         // the phase name, e.g. "CheckpointPublished"
    std::string owner_scope;  // the thread id of the run
    std::string run_id;
    std::string event_id;
    json data;
};

}  // namespace zelmarik
