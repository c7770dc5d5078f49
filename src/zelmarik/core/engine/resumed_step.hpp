#pragma once
// What the step a resume runs has finished below its own tasks: the tasks of
// the nested runs its tasks start and each call of a tool batch, kept as
// pending writes against the resume's claim as soon as each finishes. A
// failure, cancel or Ctrl-C later in the step (or a retry of the task) then
// finds them: the pause handed back carries them, and the next resume (or
// the retry) uses them in place of running them again (docs/engine.md §4).
// A place names what was kept by what it did: the path from the resumed
// step down ([{"step": n, "task": path, "input": digest}, ...], as an
// interrupt path; a top-level task's entry has the digest of its input, the
// step's state without the resume's own turn and its Send's input; a nested
// run's entry the digest of that run's input), with {"call": index, "id",
// "name", "arguments"} last for a tool call. An edit of any of them makes a
// place no record has, so the edited work runs. Kept records are stored
// rows: one that does not read back is not used (its work runs).
// resume() keeps them against its claim; resume_from(), which claims
// nothing, reads what the checkpoint it starts from carries and keeps what
// its own step finishes in memory only (for a retry within it).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <zelmarik/core/graph/checkpoint.hpp>
#include <zelmarik/core/graph/values.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik::graph {

namespace checkpointing {
class RunCheckpoints;
}

class ResumedStep {
public:
    // The node name of a kept record's pending write, which no task of a
    // graph can have.
    static constexpr const char* kKeptNode = "__kept__";

    // `pending`: the pending writes of the claim (what earlier resumes of
    // this pause kept, handed back with it), or of the checkpoint a
    // resume_from() starts from. `stores`: kept records are written to the
    // store (a resume's claim) rather than only held in memory.
    ResumedStep(const checkpointing::RunCheckpoints& checkpoints, std::int64_t step,
                const std::vector<PendingWrite>& pending, bool stores);

    bool stores() const noexcept { return stores_; }

    std::optional<NodeResult> kept(const json& place) const;
    // Records `result` at `place` against the claim at once (in memory only
    // for a resume_from()); throws what the store throws. Nothing once the
    // step is over.
    void keep(const json& place, const NodeResult& result);
    // The step is over (its checkpoint is saved): nothing more is kept.
    void close() noexcept { open_.store(false); }

    // `prefix` (a place) with `last` added.
    static json place(const json& prefix, json last);

private:
    const checkpointing::RunCheckpoints& checkpoints_;
    const std::int64_t step_;
    const bool stores_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, NodeResult> kept_;
    std::atomic<bool> open_{true};
};

}  // namespace zelmarik::graph
