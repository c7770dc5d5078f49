#pragma once
// What a nested run keeps of its work when it pauses (docs/engine.md §4): its
// state at the paused step's start, the step's tasks and the results of those
// that finished, so that a resume continues it there. The record travels up
// with the interrupt and is stored with the pause as JSON; reading it back
// treats it as outside input (a stored row): every field is checked and a
// record that does not hold is refused with the reason. Private to the engine.
#include <cstdint>
#include <string>
#include <vector>

#include <zelmarik/core/graph/checkpoint.hpp>
#include <zelmarik/core/json.hpp>

#include "checkpointing.hpp"

namespace zelmarik::graph {

struct PauseProgress {
    std::int32_t step = 0;       // the paused step of the nested run
    std::string input_digest;    // of the input the nested run started from
    json channel_values;         // its state as the paused step began
    json channel_versions;
    json barrier_state;          // {barrier: [sources]}
    std::vector<checkpointing::PlannedTask> tasks;  // the paused step's tasks
    std::vector<PendingWrite> done;  // results of the step's finished tasks (task_path, node_name, writes, command, sends)
    bool messages = false;       // the nested graph has a "messages" channel
    bool turn = false;           // on resume: add the answer to its messages
    json progress;               // what its task that paused kept (the next level down)
    // The step's other tasks that paused and kept progress, unanswered:
    // [{path, progress}] (path as interrupt_path, from that task down).
    json paused = json::array();

    json to_json() const;
    // Throws std::invalid_argument naming the field that does not hold.
    static PauseProgress from_json(const json& record);
};

// Checks a list of paused tasks' kept progress ([{path, progress}], the
// "paused" of a record and a pause's metadata.paused_progress); throws
// std::invalid_argument naming what does not hold.
void check_paused(const json& paused);

// Digest of a run's input (FNV-1a of its CBOR form, 16 hex digits).
std::string input_digest(const json& input);

}  // namespace zelmarik::graph
