// Where a resume's answer goes (docs/engine.md §4): the one task of the
// resumed step that paused, with what it kept of its work; and a nested run's
// side of that: the record it keeps when it pauses and its start from it.
#include "run_executor.hpp"

#include <zelmarik/core/graph/checkpoint_values.hpp>

#include "printable.hpp"

namespace zelmarik::graph {

namespace {

// Reads every record kept under `progress` for the pause at `path` (one per
// nested level, and those of the other paused tasks each level keeps),
// throwing std::invalid_argument at the first that does not hold. `levels`
// counts the nested levels walked so far: no run nests deeper than a path
// can be long.
void check_kept(const json& path, const json& progress, std::size_t levels) {
    const json* record = &progress;
    PauseProgress p;
    for (std::size_t level = 1; level < path.size() && !record->is_null(); ++level) {
        if (++levels > checkpointing::kMaxNestedDepth) {
            throw std::invalid_argument("zelmarik: the stored progress of a paused nested run nests deeper than " +
                                        std::to_string(checkpointing::kMaxNestedDepth) + " levels");
        }
        p = PauseProgress::from_json(*record);
        for (const auto& other : p.paused) check_kept(other["path"], other["progress"], levels);
        record = &p.progress;
    }
}

}  // namespace

void RunExecutor::keep_unanswered(const json& paused, std::int32_t step) {
    for (const auto& entry : paused) {
        Answer a;
        a.step = step;
        a.path = entry.at("path");
        a.task = a.path.front().at("task").get<std::string>();
        a.progress = entry.at("progress");
        unanswered_.push_back(std::move(a));
    }
}

void RunExecutor::take_answer(const Checkpoint& cp, std::int32_t first_step) {
    const json* path = nullptr;
    const json* progress = nullptr;
    const json* interrupt = nullptr;
    if (cp.metadata.is_object()) {
        if (auto it = cp.metadata.find("interrupt_path"); it != cp.metadata.end()) {
            if (!checkpointing::valid_interrupt_path(*it)) {
                throw std::runtime_error("zelmarik: checkpoint '" + detail::printable(cp.id) +
                                         "' has a malformed \"interrupt_path\" in its metadata");
            }
            path = &*it;
        }
        if (auto it = cp.metadata.find("interrupt_progress"); it != cp.metadata.end() && !it->is_null()) progress = &*it;
        if (auto it = cp.metadata.find("interrupt"); it != cp.metadata.end()) interrupt = &*it;
        // The step's other tasks that paused go on from what they kept,
        // unanswered (they ask again).
        if (auto it = cp.metadata.find("paused_progress"); it != cp.metadata.end()) {
            try {
                check_paused(*it);
                for (const auto& other : *it) check_kept(other["path"], other["progress"], 0);
            } catch (const std::invalid_argument& e) {
                throw std::runtime_error("zelmarik: checkpoint '" + detail::printable(cp.id) +
                                         "' has a malformed \"paused_progress\" in its metadata: " + e.what());
            }
            keep_unanswered(*it, first_step);
        }
    }
    // A pause raised in a nested run keeps one record per nested level on
    // its path (each holding the next); read here, before anything runs, so
    // that a damaged one fails the resume naming the checkpoint.
    std::vector<PauseProgress> chain;
    if (progress != nullptr && path != nullptr && path->size() > 1) {
        try {
            const json* record = progress;
            for (std::size_t level = 1; level < path->size(); ++level) {
                chain.push_back(PauseProgress::from_json(*record));
                for (const auto& other : chain.back().paused) check_kept(other["path"], other["progress"], level);
                record = &chain.back().progress;
            }
        } catch (const std::invalid_argument& e) {
            throw std::runtime_error("zelmarik: checkpoint '" + detail::printable(cp.id) +
                                     "' has a malformed \"interrupt_progress\" in its metadata: " + e.what());
        }
    }
    if (!start_->resume_value) return;
    Answer a;
    a.step = first_step;
    a.value = start_->resume_value;
    if (interrupt != nullptr) a.interrupt = *interrupt;
    if (path != nullptr) {
        a.task = path->front().at("task").get<std::string>();
        a.path = *path;
        if (progress != nullptr) a.progress = *progress;
    }
    // The user turn goes to the deepest graph on the path that has a
    // messages channel and kept its progress; this graph adds it when none
    // does (or the pause kept none).
    bool nested_turn = false;
    if (!start_->resume_value->is_null()) {
        for (std::size_t k = chain.size(); k-- > 0;) {
            if (!chain[k].messages) continue;
            chain[k].turn = true;
            nested_turn = true;
            break;
        }
    }
    if (nested_turn) {
        for (std::size_t k = chain.size(); k-- > 1;) chain[k - 1].progress = chain[k].to_json();
        a.progress = chain.front().to_json();
    }
    if (!nested_turn && !start_->resume_value->is_null() && state_.has_channel("messages")) {
        add_user_turn(*start_->resume_value, first_step);
    }
    answer_.emplace(std::move(a));
}

std::vector<Task> RunExecutor::start_from_progress(const PauseProgress& kept, std::int32_t& first_step) {
    Checkpoint cp;
    cp.channel_values = kept.channel_values;
    cp.channel_versions = kept.channel_versions;
    checkpointing::restore(state_, cp);
    std::map<std::string, std::set<std::string>> barriers;
    for (auto it = kept.barrier_state.begin(); it != kept.barrier_state.end(); ++it) {
        for (const auto& source : it.value()) barriers[it.key()].insert(source.get<std::string>());
    }
    barrier_seen_ = checkpointing::barriers_from_state(plan_.barriers, barriers);
    std::vector<Task> tasks;
    for (const auto& t : kept.tasks) tasks.push_back(task_named(t.name, t.send_input, t.path));
    first_step = kept.step;
    for (PendingWrite w : kept.done) {
        w.step = kept.step;
        w.task_id = checkpointing::task_id(checkpoints_.parent_id(), kept.step, w.task_path);
        std::string id = w.task_id;
        replay_.emplace(std::move(id), std::move(w));
    }
    if (kept.turn && answer_ && answer_->value && !answer_->value->is_null() && state_.has_channel("messages")) {
        add_user_turn(*answer_->value, first_step);
    }
    return tasks;
}

std::optional<json> RunExecutor::input_before_turn() const {
    if (!turn_beside_.is_object() || !config_.input.is_object()) return std::nullopt;
    auto messages = config_.input.find("messages");
    if (messages == config_.input.end() || *messages != turn_beside_["after"]) return std::nullopt;
    json before = config_.input;
    before["messages"] = turn_beside_["before"];
    return before;
}

bool RunExecutor::same_input(const std::string& digest) const {
    if (digest == input_digest(config_.input)) return true;
    std::optional<json> before = input_before_turn();
    return before && digest == input_digest(*before);
}

json RunExecutor::progress_of(const std::vector<Task>& tasks, const std::vector<Outcome>& outcomes, std::size_t first,
                              std::int32_t step) const {
    PauseProgress p;
    p.step = step;
    p.input_digest = input_digest(config_.input);
    p.channel_values = state_values();
    p.channel_versions = checkpointing::versions_of(state_);
    p.barrier_state = checkpoint_detail::barrier_to_json(checkpointing::barriers_to_state(plan_.barriers, barrier_seen_));
    for (const auto& t : tasks) p.tasks.push_back(checkpointing::PlannedTask{t.name, t.send_input, t.path});
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (outcomes[i].interrupt || outcomes[i].error) continue;
        p.done.push_back(checkpointing::to_pending_write(outcomes[i].result, "", step, tasks[i].path, tasks[i].name));
    }
    p.messages = state_.has_channel("messages");
    p.progress = outcomes[first].interrupt->progress();
    p.paused = paused_of(tasks, outcomes, first, step);
    return p.to_json();
}

}  // namespace zelmarik::graph
