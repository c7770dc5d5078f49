#pragma once
// Checkpoints: the saved snapshots of a conversation thread, the pending
// writes of an unfinished super-step, and the interface of the stores that
// keep both (CheckpointStore; the in-memory store is in
// in_memory_checkpoint_store.hpp, the helpers the stores share in
// checkpoint_values.hpp).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>
#include <zelmarik/core/graph/thread_hold.hpp>

namespace zelmarik::graph {

// When a checkpoint was taken. The engine writes it; stores keep it as is.
enum class CheckpointPhase : std::int32_t {
    Before = 0,         // before a super-step runs
    After = 1,          // after a super-step's writes were applied
    Completed = 2,      // the run finished (also the default of a new record)
    NodeInterrupt = 3,  // a node paused the run
    Updated = 4,        // written by update_state / fork
};

// One snapshot of a thread.
struct ZK_API Checkpoint {
    std::string id;
    std::string thread_id;
    json channel_values;    // usually an object: channel name -> value
    json channel_versions;  // usually an object: channel name -> version mark
    std::string parent_id;
    std::string current_node;
    std::vector<std::string> next_nodes;
    CheckpointPhase interrupt_phase = CheckpointPhase::Completed;
    std::map<std::string, std::set<std::string>> barrier_state;
    json metadata;
    std::int64_t step = 0;
    std::int64_t timestamp = 0;  // milliseconds since the Unix epoch
    std::uint32_t schema_version = 4;

    // A new checkpoint id: 16 hex digits of a process-wide strictly
    // increasing stamp (unix_ms << 16 | sequence), "-", 8 random hex digits.
    // Within one process every id sorts after every id made before it, also
    // within one millisecond.
    static std::string generate_id();
};

// The output of one finished task of a super-step, recorded against the
// checkpoint the step started from, so that a resumed step does not run the
// task again. One record per task: a later record with the same task_id
// replaces the earlier one.
struct ZK_API PendingWrite {
    std::string task_id;
    std::string task_path;
    std::string node_name;
    json writes;
    json command;
    json sends;
    std::int64_t step = 0;
    std::int64_t timestamp = 0;
};

// A checkpoint's channel values as the engine holds them: each channel's
// value is immutable and shared, so a store can keep the pointer instead of a
// copy, and a channel that did not change since the parent checkpoint is the
// very same pointer (a store can tell it unchanged without looking at it).
using SharedValue = std::shared_ptr<const json>;
using SharedChannels = std::vector<std::pair<std::string, SharedValue>>;

// Milliseconds since the Unix epoch (the unit of the timestamp fields).
ZK_API std::int64_t checkpoint_clock_ms() noexcept;

// Thrown by CheckpointStore::save_claiming when the thread's latest
// checkpoint is no longer the one the save descends from; nothing was stored.
class ZK_API CheckpointClaimLost : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the engine persists checkpoints and pending writes.
//
// Contract shared by every store:
// - save() stores a copy; saving again under the same (thread_id, id)
//   replaces the earlier record, which then counts as the newest.
// - load_latest() is the newest saved checkpoint of the thread; list() gives
//   the thread's checkpoints newest first (order of saving), at most `limit`
//   of them (0 gives none; a negative limit is std::invalid_argument).
// - load_by_id() finds a checkpoint by id alone (the newest save when two
//   threads use the same id).
// - delete_thread() removes the thread's checkpoints, its pending writes and
//   every stored value no longer referenced.
// - put_writes() records one task's output against (thread_id,
//   parent_checkpoint_id), replacing an earlier record of the same task;
//   get_writes() returns them in the order first recorded; clear_writes()
//   drops them.
//
// The base class is a usable type of its own: the checkpoint operations of a
// plain CheckpointStore throw std::logic_error (it keeps nothing, and losing
// checkpoints silently would be worse), the pending-write operations keep
// nothing. Every real store overrides all of them. The awaitable operations
// run the synchronous ones on the awaiting thread unless a store does better.
class ZK_API CheckpointStore {
public:
    CheckpointStore() = default;
    CheckpointStore(const CheckpointStore&) = delete;
    CheckpointStore& operator=(const CheckpointStore&) = delete;
    virtual ~CheckpointStore();

    virtual void save(const Checkpoint& checkpoint);
    virtual std::optional<Checkpoint> load_latest(const std::string& thread_id);
    virtual std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id);
    virtual std::vector<Checkpoint> list(const std::string& thread_id, std::int32_t limit);
    virtual void delete_thread(const std::string& thread_id);

    virtual asio::awaitable<void> save_async(const Checkpoint& checkpoint);
    virtual asio::awaitable<std::optional<Checkpoint>> load_latest_async(const std::string& thread_id);
    virtual asio::awaitable<std::optional<Checkpoint>> load_by_id_async(const std::string& checkpoint_id);
    virtual asio::awaitable<std::vector<Checkpoint>> list_async(const std::string& thread_id,
                                                                std::int32_t limit);
    virtual asio::awaitable<void> delete_thread_async(const std::string& thread_id);

    virtual void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                            const PendingWrite& write);
    virtual std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                                 const std::string& parent_checkpoint_id);
    virtual void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id);

    virtual asio::awaitable<void> put_writes_async(const std::string& thread_id,
                                                   const std::string& parent_checkpoint_id,
                                                   const PendingWrite& write);
    virtual asio::awaitable<std::vector<PendingWrite>> get_writes_async(
        const std::string& thread_id, const std::string& parent_checkpoint_id);
    virtual asio::awaitable<void> clear_writes_async(const std::string& thread_id,
                                                     const std::string& parent_checkpoint_id);

    // Saves `checkpoint` and records `writes` against it (parent checkpoint
    // id = checkpoint.id), and when `clear_parent_writes` is set drops the
    // pending writes recorded against checkpoint.parent_id: all of it or
    // nothing in the durable stores. The default runs the single operations
    // in that order.
    virtual void save_with_writes(const Checkpoint& checkpoint, const std::vector<PendingWrite>& writes,
                                  bool clear_parent_writes);

    // True when this store keeps pending writes (every built-in store does;
    // the base class does not).
    virtual bool keeps_pending_writes() const noexcept;

    // save_with_writes for a checkpoint whose channel_values are the object
    // `channels` (checkpoint.channel_values itself is not read). What a store
    // keeps is the same as for save_with_writes; the built-in stores use the
    // sharing to skip channels that are unchanged since the parent checkpoint
    // (no copy, no hash, no encoding). The default builds the object and
    // calls save_with_writes.
    virtual void save_shared(const Checkpoint& checkpoint, const SharedChannels& channels,
                             const std::vector<PendingWrite>& writes, bool clear_parent_writes);
    // save_shared for a record the caller gives up (left in a valid but
    // unspecified state): a store that keeps records in memory takes it over
    // instead of copying it. The default calls save_shared.
    virtual void save_shared_taking(Checkpoint&& checkpoint, const SharedChannels& channels,
                                    const std::vector<PendingWrite>& writes, bool clear_parent_writes);
    // save_shared_taking for a save that claims the thread (a resume's first
    // checkpoint claims its pause): done only while checkpoint.parent_id is
    // the id of the thread's latest checkpoint (empty: while the thread has
    // none), decided and stored as one step against every other save of the
    // thread; otherwise nothing is stored and CheckpointClaimLost is thrown.
    // The default asks load_latest() and calls save_shared_taking(), both
    // under one process-wide lock: exclusive within the process only.
    virtual void save_claiming(Checkpoint&& checkpoint, const SharedChannels& channels,
                               const std::vector<PendingWrite>& writes, bool clear_parent_writes);

    // One writer per thread: every writer of a thread (a run, a resume, a
    // turn, an edit, a fork onto it) holds it for its life. A writer of this
    // process is refused at once (ThreadBusy); one of another process is
    // waited for, at most kThreadHoldWait, then refused (ThreadBusy); the
    // host's interrupt or the run's cancel ends the wait (CancelledException).
    // The default holds against the writers of this store object in this
    // process only.
    virtual std::unique_ptr<ThreadHold> hold_thread(const std::string& thread_id, const std::string& writer);
    // True when hold_thread() holds against every writer of the store's data
    // whatever its process, and lets go when the holder's process dies: a
    // claim saved by an older build (naming no writer) found as the latest
    // by a holder is then one whose resume ended.
    virtual bool holds_across_processes() const noexcept;
    // What is known of the writer a claim names (ThreadHold::writer_id):
    // the default knows this process's writers (writer_state_here) and none
    // of another process's (Unknown).
    virtual WriterState claim_writer(const std::string& writer_id);
};

}  // namespace zelmarik::graph
