// Results kept below the tasks of a resumed step, against its claim.
#include "resumed_step.hpp"

#include "checkpointing.hpp"

namespace zelmarik::graph {

// Loads only the kept records of this same step. Each is keyed by its task_path, which keep()
// writes as the place's dump(), so kept() finds it by dumping the same place.
ResumedStep::ResumedStep(const checkpointing::RunCheckpoints& checkpoints, std::int64_t step,
                         const std::vector<PendingWrite>& pending, bool stores)
    : checkpoints_(checkpoints), step_(step), stores_(stores) {
    for (const auto& w : pending) {
        if (w.node_name != kKeptNode || w.step != step) continue;
        try {
            kept_.emplace(w.task_path, checkpointing::to_node_result(w));
        } catch (const std::invalid_argument&) {
            // Not a record this build wrote: its work runs again.
        }
    }
}

// The place is matched on its JSON text, so the same values with a different key order do not
// match. The result is copied out while the lock is held.
std::optional<NodeResult> ResumedStep::kept(const json& place) const {
    const std::string key = place.dump();
    std::lock_guard lock(mu_);
    auto it = kept_.find(key);
    if (it == kept_.end()) return std::nullopt;
    return it->second;
}

// The store write happens before the map insert and outside the lock, so a throwing store leaves
// the in-memory entries unchanged. A later keep() at the same place replaces the earlier result.
void ResumedStep::keep(const json& place, const NodeResult& result) {
    if (!open_.load()) return;
    std::string key = place.dump();
    if (stores_) checkpoints_.keep(result, step_, key, kKeptNode);
    std::lock_guard lock(mu_);
    kept_.insert_or_assign(std::move(key), result);
}

// A prefix that is not an array is treated as an empty path, so the result is [last].
json ResumedStep::place(const json& prefix, json last) {
    json out = prefix.is_array() ? prefix : json::array();
    out.push_back(std::move(last));
    return out;
}

}  // namespace zelmarik::graph
