#pragma once
// The engine's side of checkpointing (docs/engine.md §5): what a run saves,
// how a task's result is kept as a pending write, and how a run starts from a
// saved checkpoint. Private to libzelmarik_core.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <zelmarik/core/graph/checkpoint.hpp>
#include <zelmarik/core/graph/state.hpp>
#include <zelmarik/core/engine/topology.hpp>
#include <zelmarik/core/graph/values.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik::graph {

// Where a run starts when it does not start from its input alone.
struct RunStart {
    enum class Kind {
        Input,        // the input (on top of the latest checkpoint with resume_if_exists)
        Interrupted,  // resume(): the thread's latest checkpoint, which must be paused
        Checkpoint,   // resume_from(): exactly checkpoint_id of the run's thread
    };
    Kind kind = Kind::Input;
    std::string checkpoint_id;
    // The human's answer to the interrupt (resume and resume_from).
    std::optional<json> resume_value;
};

namespace checkpointing {

// Id of a task's pending write: a hash of the checkpoint its step started
// from, the step and the task's path.
std::string task_id(const std::string& parent_id, std::int64_t step, const std::string& path);

// A task's result as a pending write, and back.
PendingWrite to_pending_write(const NodeResult& result, const std::string& parent_id, std::int64_t step,
                              const std::string& path, const std::string& node);
NodeResult to_node_result(const PendingWrite& write);

json writes_to_json(const std::vector<ChannelWrite>& writes);
// Throws std::invalid_argument naming the entry that is not a write.
std::vector<ChannelWrite> writes_from_json(const json& value);

// The pending writes of `writes` recorded again against another checkpoint
// (their task ids follow the new parent).
std::vector<PendingWrite> rekey(std::vector<PendingWrite> writes, const std::string& parent_id);

// The thread's latest checkpoint from the store; one of another thread
// (a store that answers for the wrong thread) is std::invalid_argument, as
// resume_from's check has it, and is never used.
std::optional<Checkpoint> load_latest(CheckpointStore& store, const std::string& thread_id);

// A paused checkpoint's "interrupt_path" (RunResult::interrupt_path) is a
// list of at most kMaxNestedDepth {"step": int, "task": str} entries.
inline constexpr std::size_t kMaxNestedDepth = 256;
bool valid_interrupt_path(const json& path) noexcept;

// A checkpoint's channel_values must be a dict (null: no channels); anything
// else is std::invalid_argument naming the checkpoint, wherever it is read.
void require_dict_values(const Checkpoint& checkpoint);

// channel_values / channel_versions of a state, and the state of a
// checkpoint laid over `state` (its channels replace those of `state`).
json values_of(const GraphState& state);
json versions_of(const GraphState& state);
void restore(GraphState& state, const Checkpoint& checkpoint);

// barrier_state <-> the run's per-barrier sets (by barrier index).
std::map<std::string, std::set<std::string>> barriers_to_state(
    const std::vector<const EdgeSpec*>& barriers,
    const std::unordered_map<std::size_t, std::set<std::string>>& seen);
std::unordered_map<std::size_t, std::set<std::string>> barriers_from_state(
    const std::vector<const EdgeSpec*>& barriers, const std::map<std::string, std::set<std::string>>& state);

// The tasks a checkpoint says run next: next_nodes, with the sends of
// metadata["sends"] ([{node, input, index}], index into next_nodes) carrying
// their inputs. A task's path is as task_path.hpp makes it ("<node>", a
// send's "<node>#send<k>", k counting the sends, '#' in a name doubled).
struct PlannedTask {
    std::string name;
    std::optional<json> send_input;
    std::string path;
};
std::vector<PlannedTask> planned_tasks(const Checkpoint& checkpoint);
json sends_metadata(const std::vector<PlannedTask>& tasks);

// The step a checkpoint's next tasks run in: checkpoints record the index of
// the last step their state includes (-1 for the input alone).
inline std::int64_t next_step(const Checkpoint& checkpoint) { return checkpoint.step + 1; }

// A paused checkpoint resume() accepts: a NodeInterrupt one, or an Updated
// one with tasks still to run (state edited, or forked, while paused).
bool resumable(const Checkpoint& checkpoint);

// A checkpoint that carries on from `from` (its child): the same tasks to
// run, step, barriers, sends and what a pause keeps (interrupt,
// interrupt_path, interrupt_progress, paused_progress). Its id, phase,
// channels, source and writer are the caller's to set. An edit of a paused
// thread and a resume's claim of its pause are both made with it, so either
// stays the pause it continues.
Checkpoint carry_on(const Checkpoint& from);

// The branch of the thread's history a checkpoint is on, which names the
// model calls made from it (docs/runtime-context.md, "Controlled
// dispatch"): its metadata's "branch", else its own id (it starts one).
// Checkpoints a run saves carry the branch it runs on, and so does a
// checkpoint that carries on from another (carry_on).
std::string branch_of(const Checkpoint& checkpoint);

// A resume's claim of a pause (RunCheckpoints::claim_pause): the pause to
// every reader but resume(), which leaves it to the resume that made it.
bool is_claim(const Checkpoint& checkpoint);

// Waits for the writer a claim names (metadata "claimed_by") to be gone,
// asking `store` (CheckpointStore::claim_writer): Gone at once, Waited (it
// was there and has gone since: the thread is to be read again), Unknown
// (of another process, and the store cannot tell), Unnamed (a claim of an
// older build). A writer still there after kThreadHoldWait is ThreadBusy;
// the host's interrupt and `cancelled` end the wait (CancelledException).
enum class ClaimWait { Gone, Waited, Unknown, Unnamed };
ClaimWait wait_for_claim_writer(CheckpointStore& store, const Checkpoint& claim, const std::string& thread_id,
                                const std::function<bool()>* cancelled);

// The refusal of a resume on a thread that is not paused: "zelmarik: thread
// '<t>' is not waiting at an interrupt (<why>); use run() or resume_from()".
std::runtime_error not_waiting(const std::string& thread_id, const std::string& why);

const char* phase_name(CheckpointPhase phase);

// get_state's shape: {"channels": {name: {"value", "version"}}, "step",
// "next", "checkpoint_id"}.
json state_view(const Checkpoint& checkpoint);

// The checkpoint store a run writes to, with the pending writes kept in
// process memory when the store does not keep them.
class RunCheckpoints {
public:
    RunCheckpoints() = default;
    RunCheckpoints(std::shared_ptr<CheckpointStore> store, std::shared_ptr<CheckpointStore> writes_keeper,
                   std::string thread_id);
    // Moved before its run starts (no step under way).
    RunCheckpoints(RunCheckpoints&& other) noexcept;
    RunCheckpoints& operator=(RunCheckpoints&& other) noexcept;

    bool enabled() const noexcept { return store_ != nullptr; }

    // The run's cancel: a checkpoint save still waiting on its store once
    // it answers true ends (CancelWaits), so nothing of the step is saved.
    // Pending writes are not cut short: what finished stays recorded.
    void set_cancel_check(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }
    CheckpointStore& store() const { return *store_; }
    const std::string& thread_id() const noexcept { return thread_id_; }

    // The checkpoint the current step started from ("" before the first save).
    const std::string& parent_id() const noexcept { return parent_id_; }
    void set_parent(std::string id) { parent_id_ = std::move(id); }

    // Which saves claim the thread: each is saved only while its parent is
    // still the thread's latest checkpoint (CheckpointStore::save_claiming).
    // A resume claims its pause with its first save; a turn that continues
    // the thread's latest (resume_if_exists) claims every save. A lost claim
    // saves nothing and throws the run's error (not_waiting for a resume).
    enum class Claim { None, First, Every };
    void set_claim(Claim claim) noexcept { claim_ = claim; }

    // One writer per thread: the run holds its thread from before it reads
    // it until it ends (CheckpointStore::hold_thread; `writer` names it in
    // the refusal of another writer). let_go() hands a pause back that the
    // run claimed and did not get past (release_claim), then lets the thread
    // go; it never throws, and runs again at the run's end whatever ended it.
    // `stop` is called (from any thread) when the hold is lost: from then on
    // every write of the run is refused with ThreadHoldLost, the hand-back
    // included, and hold_lost() is true.
    void hold(const std::string& writer, std::function<void()> stop = nullptr);
    void let_go() noexcept;
    bool hold_lost() const noexcept;

    // A resume's claim of the pause it answers, before any task runs: a
    // child of `pause` holding what it holds (channels, tasks, interrupt
    // metadata and the pending writes of the step's finished tasks), saved
    // only while `pause` is still the thread's latest. A lost claim throws
    // not_waiting and nothing of the resume has run. On success the claim is
    // parent_id(), and each further save of the resume is made only while
    // its parent is still the thread's latest.
    void claim_pause(const Checkpoint& pause);
    // A resume that fails or is cancelled before it saved past its claim
    // hands the pause back: a copy of the claim as the pause was (its
    // source and writer, the claim's pending writes, so what finished is
    // kept), saved while the claim is still the thread's latest, so the
    // next resume answers it. Never throws: a hand-back that cannot be
    // saved leaves the claim (with what finished recorded against it), which
    // the next resume answers once this writer is gone; its error is kept
    // for handback_error().
    void release_claim() noexcept;
    // The error of a hand-back that could not be saved (a store's error,
    // Ctrl-C), for the run's caller; null when there was none.
    std::exception_ptr handback_error() const noexcept { return handback_error_; }

    // A resume that found `claim` (a claim of a pause) as the thread's
    // latest, holding the thread: true when the claim's writer is known to
    // be gone, so the claim is answered as the pause it copies; false when
    // it was waited for and has gone since (the thread is read again: it
    // may have saved past its claim). A writer still there after
    // kThreadHoldWait is ThreadBusy; one the store cannot tell of (another
    // process of a Python store) is not_waiting. A claim naming no writer
    // (an older build's) is answered when the store's hold reaches every
    // process. The host's interrupt and the run's cancel end the wait.
    bool claim_answerable(const Checkpoint& claim);

    // Saves a checkpoint of this thread descending from parent_id(), holding
    // the channels of `state` (shared with it, not copied) with `writes`
    // recorded against it; clears the parent's pending writes when asked.
    // The checkpoint becomes the parent of what follows.
    // The record is given to the store (parent_id() is its id afterwards).
    void save(Checkpoint&& checkpoint, const GraphState& state, const std::vector<PendingWrite>& writes,
              bool clear_parent_writes);

    // Pending writes of the current step (against parent_id()). A step of
    // `tasks` tasks begins with begin_step(); the result of the task that
    // completes the step (every task finished) is not written on its own:
    // the step's checkpoint follows at once and would drop it again, so a
    // step costs the store one transaction. Should the step fail after all
    // (a cancel, a failing reducer or condition), flush_held() writes it, so
    // a resume does not run that task again.
    // record() takes the task's result; its pending write is built only
    // when it is written (a held result usually never is). The result of a
    // task that took a resume's answer is written against the resume's
    // claim (saved before any task ran), so that a failure, cancel or
    // Ctrl-C later in the step hands it back with the pause and the next
    // resume does not run the answered task again (its act is spent).
    // resume_from() claims nothing: there it is not written on its own.
    void begin_step(std::size_t tasks);
    void record(const NodeResult& result, std::int64_t step, const std::string& path, const std::string& node,
                bool answered = false) const;
    void flush_held() const;
    // Writes a result kept below a task of the current step (ResumedStep)
    // against parent_id() at once, under `path` and `node`.
    void keep(const NodeResult& result, std::int64_t step, const std::string& path, const std::string& node) const;
    std::unordered_map<std::string, PendingWrite> pending();

private:
    CheckpointStore& writes_store() const { return writes_keeper_ ? *writes_keeper_ : *store_; }
    // Before each write: ThreadHoldLost once the run's hold is lost.
    void require_hold() const;

    std::shared_ptr<CheckpointStore> store_;
    std::shared_ptr<CheckpointStore> writes_keeper_;
    std::string thread_id_;
    std::string parent_id_;
    std::function<bool()> cancelled_;
    std::unique_ptr<ThreadHold> hold_;
    std::exception_ptr handback_error_;
    Claim claim_ = Claim::None;
    // The claim this run made, while it is still the run's last save, with
    // what the pause it claimed said of itself.
    struct Claimed {
        std::string id;
        json source;
        json writer;
    };
    std::optional<Claimed> claimed_;
    [[noreturn]] void claim_lost(const std::string& parent) const;
    // A finished task's result with what its pending write is made of.
    struct Finished {
        NodeResult result;
        std::int64_t step = 0;
        std::string path;
        std::string node;
    };
    PendingWrite pending_write(const Finished& finished) const;

    // Tasks of the current step not yet recorded, and the held result.
    mutable std::mutex held_mu_;
    mutable std::size_t unrecorded_ = 0;
    mutable std::optional<Finished> held_;
};

// Saves `checkpoint` with `writes` through `store`, keeping the writes in
// `writes_keeper` instead when there is one.
void save_checkpoint(CheckpointStore& store, CheckpointStore* writes_keeper, const Checkpoint& checkpoint,
                     const std::vector<PendingWrite>& writes, bool clear_parent_writes);
// The same with the channel values given as shared values, for a record the
// caller gives up; a `claim` is saved through save_claiming.
void save_checkpoint(CheckpointStore& store, CheckpointStore* writes_keeper, Checkpoint&& checkpoint,
                     const SharedChannels& channels, const std::vector<PendingWrite>& writes,
                     bool clear_parent_writes, bool claim = false);
// A state's channels as shared values, in declaration order.
SharedChannels shared_values_of(const GraphState& state);
std::vector<PendingWrite> load_writes(CheckpointStore& store, CheckpointStore* writes_keeper,
                                      const std::string& thread_id, const std::string& parent_id);

}  // namespace checkpointing
}  // namespace zelmarik::graph
