// A run's checkpoints: task ids, snapshots of the state, pending writes and
// their replay, saved through the engine's CheckpointStore.
#include "checkpointing.hpp"

#include "printable.hpp"
#include "task_path.hpp"

#include <chrono>
#include <limits>
#include <thread>

#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/core/graph/checkpoint_values.hpp>

#include <stdexcept>

namespace zelmarik::graph::checkpointing {

// Ids are deterministic: the same parent id, step and path always give the same id. A write stored
// under one checkpoint must therefore be rekeyed when it moves to another. The key is hashed with
// 64-bit FNV-1a and printed as 16 lowercase hex digits.
std::string task_id(const std::string& parent_id, std::int64_t step, const std::string& path) {
    const std::string key = parent_id + '\n' + std::to_string(step) + '\n' + path;
    const std::uint64_t h = checkpoint_detail::fnv1a64(key.data(), key.size());
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(16, '0');
    // Digit i takes the hash's nibble at bits 60−4i to 63−4i, so the most significant nibble comes
    // first and leading zeros are kept.
    for (int i = 0; i < 16; ++i) out[i] = hex[(h >> (4 * (15 - i))) & 0xf];
    return out;
}

json writes_to_json(const std::vector<ChannelWrite>& writes) {
    json out = json::array();
    for (const auto& w : writes) {
        // The mode is stored as its integer value, which writes_from_json casts back.
        out.push_back(json{{"channel", w.channel}, {"value", w.value}, {"mode", static_cast<int>(w.mode)}});
    }
    return out;
}

// Null stands for "no writes". A non-array, or an entry without a string "channel", throws with
// the stored JSON in the message. A missing "value" or a non-integer "mode" leaves the
// ChannelWrite's default.
std::vector<ChannelWrite> writes_from_json(const json& value) {
    std::vector<ChannelWrite> out;
    if (value.is_null()) return out;
    if (!value.is_array()) {
        throw std::invalid_argument("zelmarik: stored channel writes are not a list: " + value.dump());
    }
    for (const auto& w : value) {
        if (!w.is_object() || !w.contains("channel") || !w["channel"].is_string()) {
            throw std::invalid_argument("zelmarik: stored channel write has no channel: " + w.dump());
        }
        ChannelWrite cw;
        cw.channel = w["channel"].get<std::string>();
        if (auto it = w.find("value"); it != w.end()) cw.value = *it;
        if (auto it = w.find("mode"); it != w.end() && it->is_number_integer()) {
            cw.mode = static_cast<ChannelWrite::Mode>(it->get<std::int32_t>());
        }
        out.push_back(std::move(cw));
    }
    return out;
}

// The task id is derived from `parent_id`, step and path, so the same task under a new parent gets
// a new id. "command" is set only when the result has one, while "sends" is always an array, empty
// when nothing was sent.
PendingWrite to_pending_write(const NodeResult& result, const std::string& parent_id, std::int64_t step,
                              const std::string& path, const std::string& node) {
    PendingWrite pw;
    pw.task_id = task_id(parent_id, step, path);
    pw.task_path = path;
    pw.node_name = node;
    pw.writes = writes_to_json(result.writes);
    if (result.command) {
        pw.command = json{{"goto", result.command->goto_node}, {"updates", writes_to_json(result.command->updates)}};
    }
    pw.sends = json::array();
    for (const auto& s : result.sends) {
        pw.sends.push_back(json{{"node", s.target_node}, {"input", s.input}, {"source", s.source_node}});
    }
    pw.step = step;
    pw.timestamp = checkpoint_clock_ms();
    return pw;
}

// The inverse of to_pending_write. The command is rebuilt only from an object, and a non-string
// "goto" is left at its default. A send without a string "node" throws, while a send missing
// "input" or a string "source" keeps the Send's defaults.
NodeResult to_node_result(const PendingWrite& write) {
    NodeResult r;
    r.writes = writes_from_json(write.writes);
    if (write.command.is_object()) {
        Command c;
        if (auto it = write.command.find("goto"); it != write.command.end() && it->is_string()) {
            c.goto_node = it->get<std::string>();
        }
        if (auto it = write.command.find("updates"); it != write.command.end()) c.updates = writes_from_json(*it);
        r.command = std::move(c);
    }
    if (write.sends.is_array()) {
        for (const auto& s : write.sends) {
            if (!s.is_object() || !s.contains("node") || !s["node"].is_string()) {
                throw std::invalid_argument("zelmarik: stored send has no node: " + s.dump());
            }
            Send send;
            send.target_node = s["node"].get<std::string>();
            if (auto it = s.find("input"); it != s.end()) send.input = *it;
            if (auto it = s.find("source"); it != s.end() && it->is_string()) send.source_node = it->get<std::string>();
            r.sends.push_back(std::move(send));
        }
    }
    return r;
}

// Takes the writes by value and returns them with ids recomputed for `parent_id`. Path and step
// are kept, so each write still names the same task under its new checkpoint.
std::vector<PendingWrite> rekey(std::vector<PendingWrite> writes, const std::string& parent_id) {
    for (auto& w : writes) w.task_id = task_id(parent_id, w.step, w.task_path);
    return writes;
}

json values_of(const GraphState& state) {
    json out = json::object();
    out.get_ref<json::object_t&>().reserve(state.size());
    state.for_each_channel([&](const std::string& name, const GraphState::Value& v, std::uint64_t) {
        // A channel whose value handle is empty becomes JSON null.
        out[name] = v ? *v : json();
    });
    return out;
}

json versions_of(const GraphState& state) {
    json out = json::object();
    out.get_ref<json::object_t&>().reserve(state.size());
    state.for_each_channel(
        [&](const std::string& name, const GraphState::Value&, std::uint64_t version) { out[name] = version; });
    return out;
}

// The store's answer is checked against the thread asked for, so a store that returns another
// thread's checkpoint fails here instead of being restored into this thread.
std::optional<Checkpoint> load_latest(CheckpointStore& store, const std::string& thread_id) {
    std::optional<Checkpoint> latest = store.load_latest(thread_id);
    if (latest && latest->thread_id != thread_id) {
        throw std::invalid_argument("zelmarik: checkpoint '" + latest->id + "' belongs to thread '" +
                                    latest->thread_id + "', not to '" + thread_id +
                                    "' (the checkpoint store's load_latest returned it for '" + thread_id + "')");
    }
    return latest;
}

void require_dict_values(const Checkpoint& checkpoint) {
    // Null means "no values saved" and is allowed. Any other non-object type is refused.
    if (checkpoint.channel_values.is_object() || checkpoint.channel_values.is_null()) return;
    throw std::invalid_argument("zelmarik: checkpoint '" + checkpoint.id +
                                "' holds channel values that are not a dict (" +
                                checkpoint.channel_values.type_name() + ")");
}

void restore(GraphState& state, const Checkpoint& checkpoint) {
    // A record of a later layout may hold what this build would misread.
    if (checkpoint.schema_version > Checkpoint{}.schema_version) {
        throw std::runtime_error("zelmarik: checkpoint '" + checkpoint.id + "' has layout version " +
                                 std::to_string(checkpoint.schema_version) + "; this build reads versions up to " +
                                 std::to_string(Checkpoint{}.schema_version));
    }
    require_dict_values(checkpoint);
    if (checkpoint.channel_values.is_null()) return;
    const json& versions = checkpoint.channel_versions;
    for (auto it = checkpoint.channel_values.begin(); it != checkpoint.channel_values.end(); ++it) {
        state.set(it.key(), it.value());
        // Unsigned versions are taken as they are, and positive signed ones are converted.
        // Missing, negative, zero or non-numeric versions restore as 0, so a stored -3 becomes 0.
        std::uint64_t version = 0;
        if (versions.is_object()) {
            auto v = versions.find(it.key());
            if (v != versions.end() && v->is_number_unsigned()) version = v->get<std::uint64_t>();
            else if (v != versions.end() && v->is_number_integer() && v->get<std::int64_t>() > 0)
                version = static_cast<std::uint64_t>(v->get<std::int64_t>());
        }
        // The version is set after set(), so whatever version set() assigned is replaced by the
        // stored one.
        state.set_version(it.key(), version);
    }
}

std::map<std::string, std::set<std::string>> barriers_to_state(
    const std::vector<const EdgeSpec*>& barriers,
    const std::unordered_map<std::size_t, std::set<std::string>>& seen) {
    std::map<std::string, std::set<std::string>> out;
    // Converts index-keyed barrier progress into name-keyed state for storage. Empty sets and
    // indices beyond `barriers` are dropped.
    for (const auto& [index, nodes] : seen) {
        if (nodes.empty() || index >= barriers.size()) continue;
        out[barriers[index]->name].insert(nodes.begin(), nodes.end());
    }
    return out;
}

std::unordered_map<std::size_t, std::set<std::string>> barriers_from_state(
    const std::vector<const EdgeSpec*>& barriers, const std::map<std::string, std::set<std::string>>& state) {
    std::unordered_map<std::size_t, std::set<std::string>> out;
    for (std::size_t i = 0; i < barriers.size(); ++i) {
        auto it = state.find(barriers[i]->name);
        if (it == state.end()) continue;
        // Only nodes still among the barrier's sources are restored. With stored {"join": {"a",
        // "x"}} and join.from = ["a", "b"], index i gets {"a"}. Barriers not found by name get
        // nothing.
        const std::set<std::string> sources(barriers[i]->from.begin(), barriers[i]->from.end());
        for (const auto& n : it->second) {
            if (sources.count(n) != 0) out[i].insert(n);
        }
    }
    return out;
}

bool valid_interrupt_path(const json& path) noexcept {
    // A valid path is 1 to kMaxNestedDepth entries long. Each entry is an object with exactly the
    // two keys "step" (an integer from 0 to INT32_MAX) and "task" (a string).
    if (!path.is_array() || path.empty() || path.size() > kMaxNestedDepth) return false;
    for (const auto& entry : path) {
        if (!entry.is_object() || entry.size() != 2) return false;
        auto step = entry.find("step");
        auto task = entry.find("task");
        if (step == entry.end() || !step->is_number_integer() || task == entry.end() || !task->is_string()) {
            return false;
        }
        const auto n = step->get<std::int64_t>();
        if (n < 0 || n > std::numeric_limits<std::int32_t>::max()) return false;
    }
    return true;
}

std::vector<PlannedTask> planned_tasks(const Checkpoint& checkpoint) {
    std::vector<PlannedTask> out;
    out.reserve(checkpoint.next_nodes.size());
    // Every next node first gets a plain node path with no send input. The "sends" metadata then
    // turns some of them into send tasks.
    for (const auto& name : checkpoint.next_nodes) out.push_back(PlannedTask{name, std::nullopt, node_task_path(name)});
    if (!checkpoint.metadata.is_object()) return out;
    auto sends = checkpoint.metadata.find("sends");
    if (sends == checkpoint.metadata.end() || !sends->is_array()) return out;
    std::size_t k = 0;
    for (const auto& s : *sends) {
        // Entries without an unsigned "index", or with an index past the task list, are skipped
        // without counting. The send number `k` therefore follows the order of the accepted
        // entries in the metadata.
        if (!s.is_object() || !s.contains("index") || !s["index"].is_number_unsigned()) continue;
        const std::size_t index = s["index"].get<std::size_t>();
        if (index >= out.size()) continue;
        PlannedTask& t = out[index];
        // A send stored without "input" gets an empty object.
        t.send_input = s.contains("input") ? s["input"] : json::object();
        t.path = send_task_path(t.name, k++);
    }
    return out;
}

json sends_metadata(const std::vector<PlannedTask>& tasks) {
    json out = json::array();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (!tasks[i].send_input) continue;
        // Records each send task with its position in `tasks`, which planned_tasks uses as "index"
        // to put the input back on the same task.
        out.push_back(json{{"node", tasks[i].name}, {"input", *tasks[i].send_input}, {"index", i}});
    }
    return out;
}

bool resumable(const Checkpoint& checkpoint) {
    // A checkpoint can be resumed when a node interrupted, or when an update (phase Updated) left
    // nodes still to run.
    return checkpoint.interrupt_phase == CheckpointPhase::NodeInterrupt ||
           (checkpoint.interrupt_phase == CheckpointPhase::Updated && !checkpoint.next_nodes.empty());
}

// Starts a checkpoint that continues `from`: it keeps the planned nodes, barrier progress, step,
// and the pause-related metadata, and takes `from` as its parent. The id, thread, values,
// versions, phase and current node are left for the caller to set.
Checkpoint carry_on(const Checkpoint& from) {
    Checkpoint cp;
    cp.next_nodes = from.next_nodes;
    cp.barrier_state = from.barrier_state;
    cp.step = from.step;
    cp.parent_id = from.id;
    cp.metadata = json::object();
    if (from.metadata.is_object()) {
        for (const char* key : {"sends", "interrupt", "interrupt_path", "interrupt_progress", "paused_progress"}) {
            if (auto it = from.metadata.find(key); it != from.metadata.end()) cp.metadata[key] = *it;
        }
    }
    cp.metadata["branch"] = branch_of(from);
    return cp;
}

std::string branch_of(const Checkpoint& checkpoint) {
    if (checkpoint.metadata.is_object()) {
        auto it = checkpoint.metadata.find("branch");
        // A checkpoint with no branch name starts its own branch, named by its id. Its descendants
        // inherit that name through carry_on.
        if (it != checkpoint.metadata.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            return it->get<std::string>();
        }
    }
    return checkpoint.id;
}

bool is_claim(const Checkpoint& checkpoint) {
    if (!checkpoint.metadata.is_object()) return false;
    auto it = checkpoint.metadata.find("source");
    return it != checkpoint.metadata.end() && it->is_string() && it->get_ref<const std::string&>() == "resume";
}

// Returns the error rather than throwing it, so callers write `throw not_waiting(...)`.
std::runtime_error not_waiting(const std::string& thread_id, const std::string& why) {
    return std::runtime_error("zelmarik: thread '" + thread_id + "' is not waiting at an interrupt (" + why +
                              "); use run() or resume_from()");
}

const char* phase_name(CheckpointPhase phase) {
    switch (phase) {
        case CheckpointPhase::Before: return "Before";
        case CheckpointPhase::After: return "After";
        case CheckpointPhase::Completed: return "Completed";
        case CheckpointPhase::NodeInterrupt: return "NodeInterrupt";
        case CheckpointPhase::Updated: return "Updated";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown";
}

json state_view(const Checkpoint& checkpoint) {
    require_dict_values(checkpoint);
    json channels = json::object();
    if (checkpoint.channel_values.is_object()) {
        const json& versions = checkpoint.channel_versions;
        for (auto it = checkpoint.channel_values.begin(); it != checkpoint.channel_values.end(); ++it) {
            json version = 0;
            // A channel with no stored version shows version 0.
            if (versions.is_object() && versions.contains(it.key())) version = versions[it.key()];
            channels[it.key()] = json{{"value", it.value()}, {"version", std::move(version)}};
        }
    }
    return json{{"channels", std::move(channels)},
                {"step", checkpoint.step},
                {"next", checkpoint.next_nodes},
                {"checkpoint_id", checkpoint.id}};
}

void save_checkpoint(CheckpointStore& store, CheckpointStore* writes_keeper, const Checkpoint& checkpoint,
                     const std::vector<PendingWrite>& writes, bool clear_parent_writes) {
    // Without a separate writes keeper, the store saves the checkpoint and its writes in one call.
    if (writes_keeper == nullptr) {
        store.save_with_writes(checkpoint, writes, clear_parent_writes);
        return;
    }
    // The writes before the checkpoint: a stored checkpoint has them all.
    for (const auto& w : writes) writes_keeper->put_writes(checkpoint.thread_id, checkpoint.id, w);
    store.save(checkpoint);
    // Clearing is skipped when there is no parent, or when the parent id is the checkpoint's own
    // id, so a checkpoint never clears its own writes.
    if (clear_parent_writes && !checkpoint.parent_id.empty() && checkpoint.parent_id != checkpoint.id) {
        writes_keeper->clear_writes(checkpoint.thread_id, checkpoint.parent_id);
    }
}

std::vector<PendingWrite> load_writes(CheckpointStore& store, CheckpointStore* writes_keeper,
                                      const std::string& thread_id, const std::string& parent_id) {
    // Writes are read from wherever they are put: the keeper when there is one, otherwise the
    // store.
    return (writes_keeper != nullptr ? *writes_keeper : store).get_writes(thread_id, parent_id);
}

void save_checkpoint(CheckpointStore& store, CheckpointStore* writes_keeper, Checkpoint&& checkpoint,
                     const SharedChannels& channels, const std::vector<PendingWrite>& writes,
                     bool clear_parent_writes, bool claim) {
    // With no keeper, a claim save goes through save_claiming and a plain one through
    // save_shared_taking. Each takes the checkpoint by move and its writes together.
    if (writes_keeper == nullptr) {
        if (claim) {
            store.save_claiming(std::move(checkpoint), channels, writes, clear_parent_writes);
        } else {
            store.save_shared_taking(std::move(checkpoint), channels, writes, clear_parent_writes);
        }
        return;
    }
    // The writes before the checkpoint: a stored checkpoint has them all.
    for (const auto& w : writes) writes_keeper->put_writes(checkpoint.thread_id, checkpoint.id, w);
    if (claim) {
        Checkpoint kept = checkpoint;  // the writes need its ids (its channels are not in it)
        try {
            store.save_claiming(std::move(kept), channels, {}, false);
        } catch (const CheckpointClaimLost&) {
            // The writes were put under this checkpoint's id before the claim failed. They are
            // cleared so that no writes are left under an id that was never saved.
            writes_keeper->clear_writes(checkpoint.thread_id, checkpoint.id);
            throw;
        }
    } else {
        store.save_shared(checkpoint, channels, {}, false);
    }
    if (clear_parent_writes && !checkpoint.parent_id.empty() && checkpoint.parent_id != checkpoint.id) {
        writes_keeper->clear_writes(checkpoint.thread_id, checkpoint.parent_id);
    }
}

// Pairs each channel name with its Value handle, as the shared-channel save calls take them,
// instead of converting values to JSON.
SharedChannels shared_values_of(const GraphState& state) {
    SharedChannels out;
    out.reserve(state.size());
    state.for_each_channel(
        [&](const std::string& name, const GraphState::Value& v, std::uint64_t) { out.emplace_back(name, v); });
    return out;
}

// An empty thread id means no store, which turns saving off. keep(), flush_held() and
// release_claim() return at once in that case.
RunCheckpoints::RunCheckpoints(std::shared_ptr<CheckpointStore> store, std::shared_ptr<CheckpointStore> writes_keeper,
                               std::string thread_id)
    : store_(thread_id.empty() ? nullptr : std::move(store)),
      writes_keeper_(std::move(writes_keeper)),
      thread_id_(std::move(thread_id)) {}

// Moving goes through the assignment below. `held_mu_` is not transferred (a mutex cannot be
// moved), so each object keeps its own lock.
RunCheckpoints::RunCheckpoints(RunCheckpoints&& other) noexcept { *this = std::move(other); }

RunCheckpoints& RunCheckpoints::operator=(RunCheckpoints&& other) noexcept {
    store_ = std::move(other.store_);
    writes_keeper_ = std::move(other.writes_keeper_);
    thread_id_ = std::move(other.thread_id_);
    parent_id_ = std::move(other.parent_id_);
    cancelled_ = std::move(other.cancelled_);
    hold_ = std::move(other.hold_);
    handback_error_ = std::move(other.handback_error_);
    claim_ = other.claim_;
    claimed_ = std::move(other.claimed_);
    unrecorded_ = other.unrecorded_;
    held_ = std::move(other.held_);
    return *this;
}

// The order matters: the hold is checked, the held result is taken, the checkpoint is filled and
// saved, and only then does `parent_id_` advance. A failed save therefore leaves the run
// continuing from the old parent.
void RunCheckpoints::save(Checkpoint&& checkpoint, const GraphState& state, const std::vector<PendingWrite>& writes,
                          bool clear_parent_writes) {
    // Another writer may have the thread once this one's hold is lost:
    // nothing more is saved.
    require_hold();
    std::optional<Finished> held;
    {
        std::lock_guard<std::mutex> lock(held_mu_);
        // Resetting the count means results that finish after this save are written at once
        // instead of being held.
        unrecorded_ = 0;
        held.swap(held_);
    }
    // A held result goes with the parent's other writes: dropped by a save
    // that clears them, kept by one that does not.
    if (held && !clear_parent_writes) {
        // The held result is written against the old parent, since that is the checkpoint its task
        // ran from.
        writes_store().put_writes(thread_id_, parent_id_, pending_write(*held));
        held.reset();
    }
    checkpoint.id = Checkpoint::generate_id();
    checkpoint.thread_id = thread_id_;
    checkpoint.parent_id = parent_id_;
    checkpoint.timestamp = checkpoint_clock_ms();
    // Values travel as shared channels, so the JSON copy stays empty while the versions are
    // recorded here.
    checkpoint.channel_values = json();
    checkpoint.channel_versions = versions_of(state);
    // The id is copied before the checkpoint is moved. It keys the rekeyed writes and becomes the
    // next parent.
    std::string id = checkpoint.id;
    try {
        const CancelWaits cancel(cancelled_ ? &cancelled_ : nullptr);
        save_checkpoint(*store_, writes_keeper_.get(), std::move(checkpoint), shared_values_of(state),
                        rekey(writes, id), clear_parent_writes, claim_ != Claim::None);
    } catch (const CheckpointClaimLost&) {
        // Another writer has the thread: the held result is not recorded
        // against a checkpoint this run no longer continues.
        claim_lost(parent_id_);
    } catch (...) {
        // Not saved: the result stays held for flush_held().
        std::lock_guard<std::mutex> lock(held_mu_);
        // The held result is put back only when it was not already written. A result that went
        // into the store is not held twice.
        if (held) held_ = std::move(held);
        throw;
    }
    parent_id_ = std::move(id);
    // Claim::First applies only to the first save of a claim. claim_pause then switches to
    // Claim::Every for the resume's later saves.
    if (claim_ == Claim::First) claim_ = Claim::None;
}

void RunCheckpoints::hold(const std::string& writer, std::function<void()> stop) {
    // Without a store there is nothing to hold. A second call keeps the existing hold, and `stop`
    // runs if that hold is later lost.
    if (store_ == nullptr || hold_) return;
    const CancelWaits cancel(cancelled_ ? &cancelled_ : nullptr);
    hold_ = store_->hold_thread(thread_id_, writer);
    if (stop) hold_->on_lost(std::move(stop));
}

bool RunCheckpoints::hold_lost() const noexcept { return hold_ && hold_->lost(); }

void RunCheckpoints::require_hold() const {
    if (hold_lost()) throw ThreadHoldLost(thread_id_);
}

void RunCheckpoints::let_go() noexcept {
    // The claim is released while the hold is still kept, because release_claim() writes only when
    // the hold is not lost.
    release_claim();
    hold_.reset();
}

void RunCheckpoints::claim_pause(const Checkpoint& pause) {
    // The claim is a copy of the pause: the same state, the pause's pending writes rekeyed to the
    // claim, and "source" set to "resume". While it is the thread's latest checkpoint, other
    // resumes see the pause as taken.
    Checkpoint cp = carry_on(pause);
    // The pause's phase (NodeInterrupt, or Updated for one edited while
    // paused) and task: the claim is the pause to every reader.
    cp.interrupt_phase = pause.interrupt_phase;
    cp.current_node = pause.current_node;
    cp.metadata["source"] = "resume";
    cp.metadata["writer"] = pause.current_node;
    // The writer that made it: the claim is answered by another resume only
    // once this writer is known to be gone (claim_answerable).
    if (hold_) cp.metadata["claimed_by"] = hold_->writer_id();
    GraphState state;
    restore(state, pause);
    std::vector<PendingWrite> writes = writes_store().get_writes(thread_id_, pause.id);
    // Setting the parent to the pause makes the claim its child. Saving without clearing keeps the
    // pause's own writes for any later resume of it.
    parent_id_ = pause.id;
    claim_ = Claim::First;
    save(std::move(cp), state, writes, false);
    // The resume's later saves too are made only on what it saved last: a
    // writer that froze past its hold, and woke after another took the
    // thread over, saves nothing more.
    claim_ = Claim::Every;
    // Keeps the claim's id and the pause's original source and writer. release_claim can then hand
    // the pause back as it read before it was claimed. The defaults are "interrupt" and the node
    // that paused.
    Claimed claimed{parent_id_, "interrupt", pause.current_node};
    if (is_claim(pause)) {
        // A claim whose resume ended, answered as the pause it copies.
        if (pause.interrupt_phase == CheckpointPhase::Updated) claimed.source = "update";
    } else if (pause.metadata.is_object()) {
        if (auto it = pause.metadata.find("source"); it != pause.metadata.end()) claimed.source = *it;
        if (auto it = pause.metadata.find("writer"); it != pause.metadata.end()) claimed.writer = *it;
    }
    claimed_ = std::move(claimed);
}

void RunCheckpoints::release_claim() noexcept {
    std::optional<Claimed> claimed;
    claimed.swap(claimed_);
    // The pause is handed back only if the claim is still what this run saved last. Once a later
    // step was saved, the run has moved past the pause and nothing is written.
    if (!claimed || store_ == nullptr || parent_id_ != claimed->id) return;
    // A lost hold writes nothing more: the claim stays, with what finished
    // before the loss, and is answered now that its writer is gone.
    if (hold_lost()) return;
    try {
        std::optional<Checkpoint> claim = store_->load_by_id(claimed->id);
        if (!claim) return;
        // The copy restores the original source and writer and carries over the writes recorded
        // against the claim, rekeyed to the copy. It is saved as a claim, so the resumes that
        // follow treat it as the pause again.
        Checkpoint cp = carry_on(*claim);
        cp.id = Checkpoint::generate_id();
        cp.thread_id = thread_id_;
        cp.interrupt_phase = claim->interrupt_phase;
        cp.current_node = claim->current_node;
        cp.metadata["source"] = claimed->source;
        cp.metadata["writer"] = claimed->writer;
        cp.timestamp = checkpoint_clock_ms();
        GraphState state;
        restore(state, *claim);
        cp.channel_versions = versions_of(state);
        std::vector<PendingWrite> writes = rekey(writes_store().get_writes(thread_id_, claim->id), cp.id);
        std::string id = cp.id;
        save_checkpoint(*store_, writes_keeper_.get(), std::move(cp), shared_values_of(state), writes, false, true);
        parent_id_ = std::move(id);
    } catch (const CheckpointClaimLost&) {
        // Another writer answered the claim (this one's hold was lost): the
        // pause is no longer this run's to hand back.
    } catch (...) {
        // The claim stays the latest, with what finished recorded against
        // it; the next resume answers it once this writer is gone. The
        // error (a store's, Ctrl-C) reaches the run's caller.
        handback_error_ = std::current_exception();
    }
}

// Polls the named writer every 5 ms until it is gone or unknown, or until kThreadHoldWait runs
// out. A writer already gone at the first check gives Gone. One that ends while being waited for
// gives Waited, so the caller reads the thread again. An empty or missing "claimed_by" gives
// Unnamed without waiting.
ClaimWait wait_for_claim_writer(CheckpointStore& store, const Checkpoint& claim, const std::string& thread_id,
                                const std::function<bool()>* cancelled) {
    std::string writer;
    if (claim.metadata.is_object()) {
        if (auto it = claim.metadata.find("claimed_by"); it != claim.metadata.end() && it->is_string()) {
            writer = it->get<std::string>();
        }
    }
    if (writer.empty()) return ClaimWait::Unnamed;
    const CancelWaits cancel(cancelled);
    const auto deadline = std::chrono::steady_clock::now() + kThreadHoldWait;
    for (bool first = true;; first = false) {
        switch (store.claim_writer(writer)) {
            case WriterState::Gone: return first ? ClaimWait::Gone : ClaimWait::Waited;
            case WriterState::Unknown: return ClaimWait::Unknown;
            case WriterState::Live: break;
        }
        // The host's interrupt stops the wait as a cancellation instead of waiting out the full
        // timeout.
        if (host_interrupted()) throw CancelledException();
        if (std::chrono::steady_clock::now() >= deadline) {
            throw ThreadBusy("zelmarik: thread '" + thread_id + "' is claimed (checkpoint '" +
                             detail::printable(claim.id) + "') by a resume that is still running (writer " + writer +
                             ") and did not end within " + std::to_string(kThreadHoldWait.count() / 1000) +
                             " s; nothing was run or saved: try again once it has ended");
        }
        const BlockingRegion unlocked;  // the writer may need the host's lock to end
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool RunCheckpoints::claim_answerable(const Checkpoint& claim) {
    const auto refuse_unknown = [&] {
        return not_waiting(thread_id_, "another resume claimed the pause first (checkpoint '" +
                                           detail::printable(claim.id) +
                                           "'); it may still run in another process, and if that process ended, "
                                           "resume_from() that checkpoint answers it");
    };
    // Returns true when the claim may be answered now and false when the thread must be read
    // again. It throws when the claim cannot be answered safely.
    switch (wait_for_claim_writer(*store_, claim, thread_id_, cancelled_ ? &cancelled_ : nullptr)) {
        case ClaimWait::Gone: return true;
        case ClaimWait::Waited: return false;  // read the thread again
        case ClaimWait::Unknown: throw refuse_unknown();
        case ClaimWait::Unnamed:
            // Saved by an older build, which names no writer: answered when
            // the hold reaches every process (the holder of the thread is
            // then the only writer there is).
            if (!store_->holds_across_processes()) throw refuse_unknown();
            return true;
    }
    return true;
}

void RunCheckpoints::claim_lost(const std::string& parent) const {
    // Every branch throws. On a claim's first save, the latest checkpoint decides the message: a
    // checkpoint that cannot be resumed is named by its phase, and anything else means another
    // resume got there first.
    if (claim_ == Claim::First) {
        // A store error (or the host's interrupt) while finding out passes on.
        const std::optional<Checkpoint> latest = load_latest(*store_, thread_id_);
        if (latest && !resumable(*latest)) {
            throw not_waiting(thread_id_,
                              std::string("its latest checkpoint is ") + phase_name(latest->interrupt_phase));
        }
        throw not_waiting(thread_id_, "another resume answered the pause first");
    }
    // A resume that already holds a claim lost the thread after its first save. Its later steps
    // are the ones not saved.
    if (claimed_) {
        throw std::runtime_error("zelmarik: thread '" + thread_id_ +
                                 "' moved on while this resume ran (its latest checkpoint is no longer '" +
                                 detail::printable(parent) +
                                 "', the one the resume continued): another writer took the thread over; the "
                                 "resume's further steps were not saved");
    }
    throw std::runtime_error("zelmarik: thread '" + thread_id_ +
                             "' moved on while this turn ran (its latest checkpoint is no longer '" +
                             detail::printable(parent) +
                             "', the one the turn continued); the turn's further steps were not saved: run it again");
}

void RunCheckpoints::begin_step(std::size_t tasks) {
    // When saving is off, no count is kept, so record() writes every result directly; with no
    // store, nothing is held.
    if (!enabled()) return;  // nothing is recorded: no count to keep
    std::lock_guard<std::mutex> lock(held_mu_);
    // Sets how many task results this step still expects. record() holds the last of them instead
    // of writing it, and the next save() then decides whether it is kept.
    unrecorded_ = tasks;
}

PendingWrite RunCheckpoints::pending_write(const Finished& finished) const {
    return to_pending_write(finished.result, parent_id_, finished.step, finished.path, finished.node);
}

void RunCheckpoints::record(const NodeResult& result, std::int64_t step, const std::string& path,
                            const std::string& node, bool answered) const {
    {
        std::lock_guard<std::mutex> lock(held_mu_);
        // Only a resume that holds its claim records the answered task's
        // result (against the claim); resume_from() claims nothing, and a
        // result written against the checkpoint it answers would answer
        // that checkpoint's later resumes too.
        if (answered && !claimed_) {
            if (unrecorded_ > 0) --unrecorded_;
            return;
        }
        // With begin_step(3), the first two results are written at once and the third is held. The
        // test decrements only a positive count, so results after the count reaches 0 are written
        // directly.
        if (unrecorded_ > 0 && --unrecorded_ == 0) {
            held_ = Finished{result, step, path, node};
            return;
        }
    }
    // The hold is checked outside the lock, just before writing. A run that lost the thread writes
    // no more results.
    require_hold();
    writes_store().put_writes(thread_id_, parent_id_, to_pending_write(result, parent_id_, step, path, node));
}

void RunCheckpoints::flush_held() const {
    std::optional<Finished> held;
    {
        std::lock_guard<std::mutex> lock(held_mu_);
        // The held result is taken under the lock, so a concurrent record() or save() cannot write
        // it a second time.
        held.swap(held_);
    }
    if (!held || store_ == nullptr) return;
    require_hold();
    writes_store().put_writes(thread_id_, parent_id_, pending_write(*held));
}

void RunCheckpoints::keep(const NodeResult& result, std::int64_t step, const std::string& path,
                          const std::string& node) const {
    // Writes a result directly against the current parent, outside the step's count, so it is
    // never held.
    if (store_ == nullptr) return;
    require_hold();
    writes_store().put_writes(thread_id_, parent_id_, to_pending_write(result, parent_id_, step, path, node));
}

std::unordered_map<std::string, PendingWrite> RunCheckpoints::pending() {
    std::unordered_map<std::string, PendingWrite> out;
    if (parent_id_.empty()) return out;
    // Keyed by task id. If two writes share an id, the later one read replaces the earlier.
    for (auto& w : writes_store().get_writes(thread_id_, parent_id_)) out[w.task_id] = std::move(w);
    return out;
}

}  // namespace zelmarik::graph::checkpointing
