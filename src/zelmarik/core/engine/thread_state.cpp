// Reading and editing a thread's checkpointed state outside a run
// (docs/engine.md §5). Everything here runs on the calling thread.
#include <zelmarik/core/engine/engine.hpp>

#include <set>
#include <stdexcept>

#include "checkpointing.hpp"
#include "state_writer.hpp"

namespace zelmarik::graph {

namespace {

// How often an edit is made again on a thread other writers keep moving on.
constexpr int kUpdateAttempts = 16;

void require_thread(const std::string& thread_id, const char* what) {
    if (thread_id.empty()) throw std::invalid_argument(std::string("zelmarik: ") + what + " needs a thread id");
}

}  // namespace

GraphEngine::CheckpointSlots GraphEngine::require_checkpoint_store(const char* operation) const {
    CheckpointSlots slots = checkpoint_slots();
    if (!slots.store) {
        throw std::logic_error(std::string("zelmarik: ") + operation +
                               " needs a checkpoint store; install one with set_checkpoint_store()");
    }
    return slots;
}

std::optional<json> GraphEngine::get_state(const std::string& thread_id) const {
    const std::shared_ptr<CheckpointStore> store = checkpoint_slots().store;
    if (!store) return std::nullopt;
    std::optional<Checkpoint> latest = checkpointing::load_latest(*store, thread_id);
    if (!latest) return std::nullopt;
    return checkpointing::state_view(*latest);
}

std::vector<Checkpoint> GraphEngine::get_state_history(const std::string& thread_id, std::int32_t limit) const {
    if (limit < 0) throw std::invalid_argument("get_state_history: limit must be non-negative");
    const std::shared_ptr<CheckpointStore> store = checkpoint_slots().store;
    if (!store) return {};
    return store->list(thread_id, limit);
}

void GraphEngine::update_state(const std::string& thread_id, const json& values, const std::string& as_node) {
    if (!values.is_object()) {
        throw std::invalid_argument("zelmarik: update_state takes a dict of channel values, got " +
                                    std::string(values.type_name()));
    }
    std::vector<ChannelWrite> writes;
    writes.reserve(values.size());
    for (auto it = values.begin(); it != values.end(); ++it) {
        writes.push_back(ChannelWrite{it.key(), it.value(), ChannelWrite::Mode::REDUCE});
    }
    save_update(thread_id, writes, as_node);
}

void GraphEngine::update_state_writes(const std::string& thread_id, const std::vector<ChannelWrite>& writes,
                                      const std::string& as_node) {
    save_update(thread_id, writes, as_node);
}

void GraphEngine::save_update(const std::string& thread_id, const std::vector<ChannelWrite>& writes,
                              const std::string& as_node) {
    const CheckpointSlots slots = require_checkpoint_store("update_state");
    CheckpointStore& store = *slots.store;
    require_thread(thread_id, "update_state");
    if (!as_node.empty() && as_node != START_NODE && graph_.nodes.find(as_node) == graph_.nodes.end()) {
        throw std::invalid_argument("zelmarik: update_state as_node '" + as_node + "' is not a node of graph '" +
                                    graph_name_ + "'");
    }
    std::vector<const ChannelSpec*> channels;
    for (const auto& c : graph_.topology.channels) channels.push_back(&c);
    StateWriter writer(channels);
    const std::string writer_name = as_node.empty() ? std::string("update_state") : as_node;
    // One writer per thread: an edit is refused while a run, a resume or a
    // turn of the thread runs (docs/engine.md §5).
    const std::unique_ptr<ThreadHold> hold = store.hold_thread(thread_id, "update_state");
    // The edit goes onto the thread's latest checkpoint and is saved only
    // while that is still the latest: should a run, a resume or another edit
    // save meanwhile, the edit is made again on top of what it saved. So an
    // edit never brings back a state the thread has left (a pause a resume
    // already answered, which could then be answered again), and no other
    // writer's checkpoint drops out of the thread's latest.
    for (int attempt = 1;; ++attempt) {
        GraphState state;
        writer.declare(state);
        std::optional<Checkpoint> latest = checkpointing::load_latest(store, thread_id);
        // A claim whose resume still runs is not edited under it: waited for.
        if (latest && checkpointing::is_claim(*latest) &&
            checkpointing::wait_for_claim_writer(store, *latest, thread_id, nullptr) ==
                checkpointing::ClaimWait::Waited) {
            continue;
        }
        Checkpoint cp;
        std::vector<PendingWrite> pending;
        if (latest) {
            checkpointing::restore(state, *latest);
            cp = checkpointing::carry_on(*latest);
            pending = checkpointing::load_writes(store, slots.writes_keeper.get(), thread_id, latest->id);
        } else {
            cp.step = -1;
            cp.metadata = json::object();
        }
        for (const auto& w : writes) writer.apply(state, w, writer_name);

        cp.id = Checkpoint::generate_id();
        cp.thread_id = thread_id;
        cp.channel_versions = checkpointing::versions_of(state);
        cp.current_node = as_node;
        cp.interrupt_phase = CheckpointPhase::Updated;
        cp.metadata["source"] = "update";
        cp.metadata["writer"] = as_node;
        cp.timestamp = checkpoint_clock_ms();
        std::vector<PendingWrite> rekeyed = checkpointing::rekey(std::move(pending), cp.id);
        try {
            checkpointing::save_checkpoint(store, slots.writes_keeper.get(), std::move(cp),
                                           checkpointing::shared_values_of(state), rekeyed, false, true);
            return;
        } catch (const CheckpointClaimLost&) {
            if (attempt >= kUpdateAttempts) {
                throw std::runtime_error("zelmarik: update_state: thread '" + thread_id +
                                         "' moved on under each of " + std::to_string(kUpdateAttempts) +
                                         " tries to save the edit; nothing was saved");
            }
        }
    }
}

std::string GraphEngine::fork(const std::string& source_thread_id, const std::string& new_thread_id,
                              const std::string& checkpoint_id) {
    const CheckpointSlots slots = require_checkpoint_store("fork");
    CheckpointStore& store = *slots.store;
    require_thread(source_thread_id, "fork");
    require_thread(new_thread_id, "fork");
    // One writer per thread: the fork is a writer of the thread it writes to,
    // held before anything is read (a fork of a thread onto itself copies
    // what its writers left).
    const std::unique_ptr<ThreadHold> hold = store.hold_thread(new_thread_id, "fork");
    std::optional<Checkpoint> source;
    if (checkpoint_id.empty()) {
        source = checkpointing::load_latest(store, source_thread_id);
        if (!source) {
            throw std::invalid_argument("zelmarik: fork: thread '" + source_thread_id + "' has no checkpoint");
        }
    } else {
        source = store.load_by_id(checkpoint_id);
        if (!source) throw std::invalid_argument("zelmarik: fork: no checkpoint '" + checkpoint_id + "'");
        if (source->thread_id != source_thread_id) {
            throw std::invalid_argument("zelmarik: fork: checkpoint '" + checkpoint_id + "' belongs to thread '" +
                                        source->thread_id + "', not to '" + source_thread_id + "'");
        }
    }
    // A claim stands for the pause its resume answers: the fork copies that
    // pause with the pause's own writes, never the answer's records of a
    // resume that may still be running.
    for (std::set<std::string> seen{source->id}; checkpointing::is_claim(*source) && !source->parent_id.empty();) {
        std::optional<Checkpoint> pause = store.load_by_id(source->parent_id);
        if (!pause || pause->thread_id != source_thread_id || !seen.insert(pause->id).second) break;
        source = std::move(pause);
    }
    checkpointing::require_dict_values(*source);
    std::vector<PendingWrite> pending =
        checkpointing::load_writes(store, slots.writes_keeper.get(), source_thread_id, source->id);
    std::optional<Checkpoint> target_latest = checkpointing::load_latest(store, new_thread_id);

    Checkpoint cp = *source;
    cp.id = Checkpoint::generate_id();
    cp.thread_id = new_thread_id;
    cp.parent_id = target_latest ? target_latest->id : std::string();
    cp.interrupt_phase = CheckpointPhase::Updated;
    if (!cp.metadata.is_object()) cp.metadata = json::object();
    cp.metadata["source"] = "fork";
    cp.metadata.erase("branch");  // a fork starts a branch of its own: its model calls are made anew
    cp.metadata["forked_from"] = json{{"thread_id", source_thread_id}, {"checkpoint_id", source->id}};
    cp.timestamp = checkpoint_clock_ms();
    checkpointing::save_checkpoint(store, slots.writes_keeper.get(), cp, checkpointing::rekey(std::move(pending), cp.id),
                                   false);
    return cp.id;
}

}  // namespace zelmarik::graph
