// Where a run starts (its input, or a checkpoint it resumes from, with the
// results of tasks that finished before), and the checkpoints it saves.
#include "run_executor.hpp"

#include <zelmarik/core/graph/checkpoint_values.hpp>

#include "printable.hpp"

namespace zelmarik::graph {

Task RunExecutor::task_named(const std::string& name, std::optional<json> send_input, std::string path) const {
    GraphNode* node = name == END_NODE ? nullptr : node_named(name);
    if (node == nullptr) {
        throw std::runtime_error("zelmarik: the checkpoint schedules node '" + detail::printable(name) +
                                 "', but the graph has no node of that name");
    }
    return Task{name, node, std::move(send_input), std::move(path)};
}

// Fresh runs: the input (laid over the thread's latest checkpoint with
// resume_if_exists), then the Before checkpoint.
std::vector<Task> RunExecutor::start_from_input() {
    if (config_.resume_if_exists && checkpoints_.enabled()) {
        if (auto latest = checkpointing::load_latest(checkpoints_.store(), config_.thread_id)) {
            checkpointing::restore(state_, *latest);
            checkpoints_.set_parent(latest->id);
        }
    }
    if (config_.input.is_object()) {
        for (auto it = config_.input.begin(); it != config_.input.end(); ++it) {
            apply(ChannelWrite{it.key(), it.value(), ChannelWrite::Mode::REDUCE}, START_NODE, -1);
        }
    }
    std::vector<Task> tasks = route_start();
    if (checkpoints_.enabled()) {
        Checkpoint cp = snapshot(tasks.empty() ? CheckpointPhase::Completed : CheckpointPhase::Before, "input",
                                 START_NODE, tasks, -1);
        checkpoints_.save(std::move(cp), state_, {}, false);
    }
    return tasks;
}

// resume / resume_from: the checkpoint's state, its next tasks and the
// results of those that already finished.
std::vector<Task> RunExecutor::start_from_checkpoint(std::int32_t& first_step) {
    const char* op = start_->kind == RunStart::Kind::Interrupted ? "resume" : "resume_from";
    if (!checkpoints_.enabled()) {
        if (config_.thread_id.empty()) {
            throw std::invalid_argument(std::string("zelmarik: ") + op + " needs a thread id");
        }
        throw std::logic_error(std::string("zelmarik: ") + op +
                               " needs a checkpoint store; install one with set_checkpoint_store()");
    }
    CheckpointStore& store = checkpoints_.store();
    std::optional<Checkpoint> cp;
    if (start_->kind == RunStart::Kind::Interrupted) {
        cp = checkpointing::load_latest(store, config_.thread_id);
        if (!cp) throw std::runtime_error("zelmarik: thread '" + config_.thread_id + "' has no checkpoint to resume");
        if (!checkpointing::resumable(*cp)) {
            throw std::runtime_error("zelmarik: thread '" + config_.thread_id +
                                     "' is not waiting at an interrupt (its latest checkpoint is " +
                                     checkpointing::phase_name(cp->interrupt_phase) +
                                     "); use run() or resume_from()");
        }
    } else {
        cp = store.load_by_id(start_->checkpoint_id);
        if (!cp) throw std::invalid_argument("zelmarik: no checkpoint '" + start_->checkpoint_id + "'");
        if (cp->thread_id != config_.thread_id) {
            throw std::invalid_argument("zelmarik: checkpoint '" + start_->checkpoint_id + "' belongs to thread '" +
                                        cp->thread_id + "', not to '" + config_.thread_id + "'");
        }
    }
    checkpointing::restore(state_, *cp);
    barrier_seen_ = checkpointing::barriers_from_state(plan_.barriers, cp->barrier_state);
    std::vector<Task> tasks;
    for (auto& t : checkpointing::planned_tasks(*cp)) {
        tasks.push_back(task_named(t.name, std::move(t.send_input), std::move(t.path)));
    }
    checkpoints_.set_parent(cp->id);
    first_step = static_cast<std::int32_t>(checkpointing::next_step(*cp));
    replay_ = checkpoints_.pending();
    take_answer(*cp, first_step);
    return tasks;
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
    return p.to_json();
}

// The human's answer as a user message of the conversation.
void RunExecutor::add_user_turn(const json& value, std::int32_t step) {
    json message{{"role", "user"}, {"content", value.is_string() ? value.get<std::string>() : value.dump()}};
    if (writer_.reducer_name("messages") == "overwrite") {
        GraphState::Value current = state_.get_shared("messages");
        if (current && !current->is_null() && !current->is_array()) return;  // not a conversation
        json list = current && current->is_array() ? *current : json::array();
        list.push_back(std::move(message));
        apply(ChannelWrite{"messages", std::move(list), ChannelWrite::Mode::OVERWRITE}, "__resume__", step);
    } else {
        apply(ChannelWrite{"messages", json::array({std::move(message)}), ChannelWrite::Mode::REDUCE}, "__resume__",
              step);
    }
}

// The paused step: its state as it began, its tasks, and the results of
// the tasks that finished (recorded against the new checkpoint).
std::string RunExecutor::save_interrupt(const std::vector<Task>& tasks, const std::vector<Outcome>& outcomes,
                                        std::size_t first, const json& interrupt, const json& path,
                                        const json& progress, std::int32_t step) {
    std::vector<PendingWrite> finished;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (outcomes[i].interrupt || outcomes[i].error) continue;
        finished.push_back(checkpointing::to_pending_write(outcomes[i].result, checkpoints_.parent_id(), step,
                                                           tasks[i].path, tasks[i].name));
    }
    Checkpoint cp = snapshot(CheckpointPhase::NodeInterrupt, "interrupt", tasks[first].name, tasks, step - 1);
    cp.metadata["interrupt"] = interrupt;
    cp.metadata["interrupt_path"] = path;
    if (!progress.is_null()) cp.metadata["interrupt_progress"] = progress;
    checkpoints_.save(std::move(cp), state_, finished, true);
    return checkpoints_.parent_id();
}

Checkpoint RunExecutor::snapshot(CheckpointPhase phase, const char* source, const std::string& node,
                                 const std::vector<Task>& next, std::int64_t step) const {
    // The channels are added by checkpoints_.save(), shared with state_.
    Checkpoint cp;
    cp.current_node = node;
    cp.next_nodes.reserve(next.size());
    bool sends = false;
    for (const auto& t : next) {
        cp.next_nodes.push_back(t.name);
        sends = sends || t.send_input.has_value();
    }
    cp.interrupt_phase = phase;
    if (!barrier_seen_.empty()) cp.barrier_state = checkpointing::barriers_to_state(plan_.barriers, barrier_seen_);
    cp.metadata = json::object();
    cp.metadata.get_ref<json::object_t&>().reserve(5);  // the members below and an interrupt
    cp.metadata["source"] = source;
    cp.metadata["writer"] = node;
    if (sends) {
        std::vector<checkpointing::PlannedTask> planned;
        planned.reserve(next.size());
        for (const auto& t : next) planned.push_back(checkpointing::PlannedTask{t.name, t.send_input, t.path});
        cp.metadata["sends"] = checkpointing::sends_metadata(planned);
    } else {
        cp.metadata["sends"] = json::array();
    }
    if (!ctx_.run_id.empty()) cp.metadata["run_id"] = ctx_.run_id;
    cp.step = step;
    return cp;
}

}  // namespace zelmarik::graph
