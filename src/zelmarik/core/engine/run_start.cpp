// Where a run starts (its input, or a checkpoint it resumes from, with the
// results of tasks that finished before), and the checkpoints it saves.
#include "run_executor.hpp"

#include <algorithm>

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
        // The turn builds on the latest: every save of it must still do so.
        checkpoints_.set_claim(checkpointing::RunCheckpoints::Claim::Every);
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
        branch_ = checkpoints_.parent_id();  // a fresh run starts a branch at its input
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
        for (;;) {
            cp = checkpointing::load_latest(store, config_.thread_id);
            if (!cp) {
                throw std::runtime_error("zelmarik: thread '" + config_.thread_id + "' has no checkpoint to resume");
            }
            if (!checkpointing::resumable(*cp)) {
                throw checkpointing::not_waiting(
                    config_.thread_id,
                    std::string("its latest checkpoint is ") + checkpointing::phase_name(cp->interrupt_phase));
            }
            // A claim found as the latest is answered as the pause it copies
            // only once the writer it names is known to be gone; one still
            // there is waited for, and the thread read again.
            if (!checkpointing::is_claim(*cp) || checkpoints_.claim_answerable(*cp)) break;
        }
    } else {
        cp = store.load_by_id(start_->checkpoint_id);
        if (!cp) throw std::invalid_argument("zelmarik: no checkpoint '" + start_->checkpoint_id + "'");
        if (cp->thread_id != config_.thread_id) {
            throw std::invalid_argument("zelmarik: checkpoint '" + start_->checkpoint_id + "' belongs to thread '" +
                                        cp->thread_id + "', not to '" + config_.thread_id + "'");
        }
    }
    // Continuing the thread's latest checkpoint (a resume, or resume_from
    // of the latest: the pause, or a claim a crash left) goes on along its
    // branch, so a step made again finds the model calls it made; any
    // other checkpoint starts a new branch, whose calls are made anew.
    if (start_->kind == RunStart::Kind::Interrupted) {
        branch_ = checkpointing::branch_of(*cp);
    } else {
        std::optional<Checkpoint> latest = checkpointing::load_latest(store, config_.thread_id);
        branch_ = latest && latest->id == cp->id ? checkpointing::branch_of(*cp) : Checkpoint::generate_id();
    }
    checkpointing::restore(state_, *cp);
    barrier_seen_ = checkpointing::barriers_from_state(plan_.barriers, cp->barrier_state);
    std::vector<Task> tasks;
    for (auto& t : checkpointing::planned_tasks(*cp)) {
        tasks.push_back(task_named(t.name, std::move(t.send_input), std::move(t.path)));
    }
    checkpoints_.set_parent(cp->id);
    first_step = static_cast<std::int32_t>(checkpointing::next_step(*cp));
    // What the resumed step's tasks take as input, the answer's turn aside:
    // its records hold for that input only (an edit runs them again).
    resumed_input_ = input_digest(state_values());
    take_answer(*cp, first_step);
    // Of several resumes of this pause only the one that claims it runs
    // anything: the claim is saved before the resumed step (once the pause
    // has been read whole), and the step runs from it.
    if (start_->kind == RunStart::Kind::Interrupted) checkpoints_.claim_pause(*cp);
    replay_ = checkpoints_.pending();
    // What the step finishes (its tasks, and below them nested runs' tasks
    // and tool calls) is kept against the claim as it finishes; what earlier
    // resumes of this pause kept came back with it, and every way on reads
    // it: resume_from() of a handed-back pause or of a claim too.
    std::vector<PendingWrite> pending;
    for (const auto& [id, w] : replay_) pending.push_back(w);
    ctx_.resumed_step = std::make_shared<ResumedStep>(checkpoints_, first_step, pending,
                                                      start_->kind == RunStart::Kind::Interrupted);
    ctx_.resumed_place = json::array();
    return tasks;
}

// The human's answer as a user message of the conversation.
// The turn as the channel's reducer applied it is what the step's nested
// runs and its commit recognise (ctx_.resume_turn: the message and the
// channel before and after it).
void RunExecutor::add_user_turn(const json& value, std::int32_t step) {
    add_user_turn_message(
        json{{"role", "user"}, {"content", value.is_string() ? value.get<std::string>() : value.dump()}}, step);
}

void RunExecutor::add_user_turn_message(json message, std::int32_t step) {
    const GraphState::Value before = state_.get_shared("messages");
    if (!append_turn(message, step)) return;
    const GraphState::Value after = state_.get_shared("messages");
    ctx_.resume_turn = json{{"message", std::move(message)}, {"before", before ? *before : json()},
                            {"after", after ? *after : json()}};
}

bool RunExecutor::append_turn(const json& message, std::int32_t step) {
    if (writer_.reducer_name("messages") == "overwrite") {
        GraphState::Value current = state_.get_shared("messages");
        if (current && !current->is_null() && !current->is_array()) return false;  // not a conversation
        json list = current && current->is_array() ? *current : json::array();
        list.push_back(message);
        apply(ChannelWrite{"messages", std::move(list), ChannelWrite::Mode::OVERWRITE}, "__resume__", step);
    } else {
        apply(ChannelWrite{"messages", json::array({message}), ChannelWrite::Mode::REDUCE}, "__resume__", step);
    }
    return true;
}

// After the resumed step's commit: a task that replaced the conversation
// with one computed before the turn (a subgraph's "messages" output, from a
// nested run that went on from its kept state) dropped it; it is added again.
void RunExecutor::keep_turn(std::int32_t step) {
    const json& after = ctx_.resume_turn["after"];
    if (!after.is_array() || after.empty()) return;
    const json& applied = after.back();
    const GraphState::Value now = state_.get_shared("messages");
    if (now && !now->is_null() && !now->is_array()) return;
    const json& before = ctx_.resume_turn["before"];
    const std::size_t from = before.is_array() ? std::min(before.size(), after.size() - 1) : 0;
    if (now && now->size() > from && std::find(now->begin() + static_cast<std::ptrdiff_t>(from), now->end(), applied) != now->end()) {
        return;
    }
    append_turn(ctx_.resume_turn["message"], step);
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
    if (json paused = paused_of(tasks, outcomes, first, step); !paused.empty()) {
        cp.metadata["paused_progress"] = std::move(paused);
    }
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
    cp.metadata.get_ref<json::object_t&>().reserve(6);  // the members below and an interrupt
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
    if (!branch_.empty()) cp.metadata["branch"] = branch_;
    cp.step = step;
    return cp;
}

}  // namespace zelmarik::graph
