#pragma once
// The run loop of a compiled graph: one RunExecutor drives one run (or one
// nested run) from its start through its super-steps to the result. Private
// to the engine's sources; split across run_executor.cpp (the loop and its
// tasks), routing.cpp (commit and routing), run_start.cpp (start, replay
// and checkpoints) and run_answer.cpp (where a resume's answer goes, and a
// nested run's kept pause).
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include <zelmarik/core/engine/engine.hpp>
#include <zelmarik/core/engine/worker_pool.hpp>

#include "checkpointing.hpp"
#include "resumed_step.hpp"
#include "pause_progress.hpp"
#include "state_writer.hpp"

namespace zelmarik::graph {

struct GraphEngine::Plan {
    // Plain and conditional edges by source, in definition order; a plain
    // edge with the node it leads to (null for __end__ and unknown names).
    struct OutEdge {
        const EdgeSpec* edge;
        GraphNode* target;
    };
    std::unordered_map<std::string, std::vector<OutEdge>> out_edges;
    std::vector<const EdgeSpec*> barriers;
    // Barrier indexes by source node, and how many distinct sources each
    // barrier waits for.
    std::unordered_map<std::string, std::vector<std::size_t>> barriers_of;
    std::vector<std::size_t> barrier_sources;
    std::vector<const ChannelSpec*> channels;
    // Their defaults, shared by the states of every run (empty: null).
    std::vector<GraphState::Value> defaults;
    // Their reducers as the registry held them at a generation of it: runs
    // share them while the registry stays unchanged. A plain mutex guards
    // them (libstdc++'s atomic shared_ptr releases its inner lock after a
    // load with relaxed order, which leaves the load's read unordered with a
    // later store for the thread sanitizer).
    struct ResolvedReducers {
        std::uint64_t generation;
        std::shared_ptr<const StateWriter::Reducers> reducers;
    };
    mutable ForkSafeMutex reducers_mu;
    mutable std::shared_ptr<const ResolvedReducers> reducers;
    // The channels' reducers as the registry holds them now.
    std::shared_ptr<const StateWriter::Reducers> current_reducers() const;
    // The definition's per-node retry policies.
    std::unordered_map<std::string, RetryPolicy> node_retry;
};

struct Task {
    std::string name;
    GraphNode* node = nullptr;
    std::optional<json> send_input;
    std::string path;
};

struct Outcome {
    NodeResult result;
    std::exception_ptr error;
    std::optional<NodeInterrupt> interrupt;
    std::int32_t attempts = 0;
    bool replayed = false;  // taken from a pending write instead of running
};

struct StepResults;

// RunResult.interrupt_value and the INTERRUPT event's data.
json interrupt_json(const NodeInterrupt& interrupt);

// RunResult.interrupt_path: the task's step and path, then the nested path
// of its interrupt.
json interrupt_path(std::int32_t step, const Task& task, const NodeInterrupt& interrupt);

// The stream modes that receive an event of this type.
std::uint8_t event_bits(GraphEvent::Type type);

class RunExecutor {
public:
    // stop, when given, becomes the run's own token (the one every source
    // of a cancel reaches): a new token of the caller's, which a synchronous
    // run's caller cancels when the host interrupts it.
    RunExecutor(GraphEngine& engine, const RunConfig& config, const RunMetadata& metadata,
                const EventCallback* on_event, const RunContext* parent, const RunStart* start = nullptr,
                std::shared_ptr<CancelToken> stop = nullptr);

    ~RunExecutor();

    asio::awaitable<RunResult> run();

    // run(), with the failure phases published to the hook runtime before the
    // run's error leaves; a hook failing there never replaces that error.
    asio::awaitable<RunResult> run_published();

    // run_published(), handing its result to `out` (a run driven to its end
    // by the caller's thread: the result is built in place once, not moved
    // through the coroutines that carry it).
    asio::awaitable<void> run_published_into(std::optional<RunResult>& out);

private:
    // After run() failed with `error`: keeps the finished tasks' results and
    // publishes the failure phase to the hook runtime (a hook's failure is
    // dropped).
    // The run's error, as ThreadHoldLost when the run was cancelled by the
    // loss of its hold.
    std::exception_ptr named_stop(std::exception_ptr error) const;
    // The run's error when its pause could not be handed back: the run's own
    // with the hand-back's failure beside it, or the hand-back's when it is
    // a stop of the host (Ctrl-C) or the run was cancelled.
    std::exception_ptr with_handback(std::exception_ptr error) const;
    void publish_failure(const std::exception_ptr& error);

    bool wants(StreamMode bit) const {
        return on_event_ != nullptr && *on_event_ && stream_mode_has(config_.stream_mode, bit);
    }

    void send(const GraphEvent& ev) const { (*on_event_)(ev); }

    // Events coming from nodes (tokens and the like), filtered by mode.
    void emit(const GraphEvent& ev) const {
        if (on_event_ == nullptr || !*on_event_) return;
        if ((static_cast<std::uint8_t>(config_.stream_mode) & event_bits(ev.type)) == 0) return;
        send(ev);
    }

    bool wants_node_events() const { return wants(StreamMode::EVENTS) || wants(StreamMode::DEBUG); }

    void node_event(GraphEvent::Type type, const Task& task, json data, const Outcome* outcome) const {
        if (!wants_node_events()) return;
        GraphEvent ev;
        ev.type = type;
        ev.node_name = task.name;
        data["step"] = ctx_.step;
        data["task"] = task.path;
        if (wants(StreamMode::DEBUG)) {
            if (outcome != nullptr) data["attempt"] = outcome->attempts;
            if (task.send_input) data["send_input"] = *task.send_input;
        }
        ev.data = std::move(data);
        send(ev);
    }

    // A cancellation point: throws when the run has to stop.
    void check_cancelled() const { ctx_.check_stop(); }

    std::exception_ptr cancellation() const {
        try {
            check_cancelled();
        } catch (const CancelledException&) {
            return std::current_exception();
        }
        return nullptr;
    }

    // ---- tasks (run_executor.cpp) -------------------------------------------

    asio::awaitable<std::vector<Outcome>> run_step(const std::vector<Task>& tasks);

    // A task of a step on the pool, unless the waiting run claimed it first
    // (then empty, without touching the run).
    asio::awaitable<std::optional<Outcome>> run_claimed(std::shared_ptr<StepResults> results, std::size_t i,
                                                        Task task);

    asio::awaitable<Outcome> run_task(Task task);

    // Runs the tasks of a step that have no result from before.
    asio::awaitable<std::vector<Outcome>> run_step_replaying(const std::vector<Task>& tasks);

    // Records a finished task's result against the step's checkpoint; a
    // store failure fails the task.
    void record_finished(const Task& task, Outcome& out, bool answered = false) const;

    // ---- commit and routing (routing.cpp) -------------------------------------

    void apply(const ChannelWrite& w, const std::string& writer, std::int32_t step);

    // Elements a commit of these outcomes may copy or walk: the writes, and
    // the current values of the channels they reduce into.
    bool commit_is_large(const std::vector<Outcome>& outcomes) const;

    // Takes the values of r's writes (r's writes are left unspecified).
    void commit(const Task& task, NodeResult& r, std::int32_t step);

    GraphNode* node_named(const std::string& name) const;

    struct Scheduler;  // the next step's tasks

    // `node` is the target's node when the caller knows it.
    void schedule(Scheduler& s, const std::string& target, const std::string& from, const char* how,
                  GraphNode* node = nullptr) const;

    static std::string route_keys(const EdgeSpec& e);

    void follow_edges(Scheduler& s, const std::string& from) const;

    std::vector<Task> route_start() const;

    std::vector<Task> route(const std::vector<Task>& tasks, const std::vector<Outcome>& outcomes);

    json state_values() const { return checkpointing::values_of(state_); }

    json output() const;

    // ---- run start, replay and checkpoints (run_start.cpp; the answer and
    // the kept pause: run_answer.cpp) ------------------------------------------

    Task task_named(const std::string& name, std::optional<json> send_input, std::string path) const;

    // Fresh runs: the input (laid over the thread's latest checkpoint with
    // resume_if_exists), then the Before checkpoint.
    std::vector<Task> start_from_input();

    // resume / resume_from: the checkpoint's state, its next tasks and the
    // results of those that already finished.
    std::vector<Task> start_from_checkpoint(std::int32_t& first_step);

    // A nested run resuming its pause: the kept record's state, tasks and
    // finished results, at the paused step.
    std::vector<Task> start_from_progress(const PauseProgress& kept, std::int32_t& first_step);

    // The answer of a resume from checkpoint `cp` at first_step: for the task
    // of its interrupt_path, with the progress kept; adds the user turn
    // here or marks the nested graph that adds it.
    void take_answer(const Checkpoint& cp, std::int32_t first_step);

    // A nested run that pauses: the record of its paused step.
    // The step's paused tasks but `first` that kept progress, as
    // [{path, progress}] (PauseProgress::paused).
    static json paused_of(const std::vector<Task>& tasks, const std::vector<Outcome>& outcomes, std::size_t first,
                          std::int32_t step);
    json progress_of(const std::vector<Task>& tasks, const std::vector<Outcome>& outcomes, std::size_t first,
                     std::int32_t step) const;

    // The context a task runs with: the run's, or a copy carrying the answer
    // when the task is the one it is for (then set in `answered`).
    const RunContext* context_for(const Task& task, std::optional<RunContext>& answered) const;

    // The human's answer as a user message of the conversation.
    void add_user_turn(const json& value, std::int32_t step);
    void add_user_turn_message(json message, std::int32_t step);
    // Adds `message` to "messages" through its reducer (appended to the
    // list for overwrite); false when the channel holds no conversation.
    bool append_turn(const json& message, std::int32_t step);
    // The resumed step's commit kept the answer's turn (added again if a
    // task's overwrite of "messages" dropped it).
    void keep_turn(std::int32_t step);

    // The paused step: its state as it began, its tasks, and the results of
    // the tasks that finished (recorded against the new checkpoint).
    // A pause raised inside a nested run also keeps where (`path`), for the
    // resume to hand the answer down to it.
    std::string save_interrupt(const std::vector<Task>& tasks, const std::vector<Outcome>& outcomes, std::size_t first,
                               const json& interrupt, const json& path, const json& progress, std::int32_t step);

    Checkpoint snapshot(CheckpointPhase phase, const char* source, const std::string& node,
                        const std::vector<Task>& next, std::int64_t step) const;

    GraphEngine& engine_;
    const GraphEngine::Plan& plan_;
    const RunConfig& config_;
    const EventCallback* on_event_;
    const RunStart* start_;
    std::shared_ptr<WorkerPool> pool_;
    const std::uint64_t execution_id_ = NodeCache::new_execution_id();
    RunContext ctx_;
    StreamCallback node_sink_;
    GraphState state_;
    StateWriter writer_;
    std::unordered_map<std::size_t, std::set<std::string>> barrier_seen_;
    json exhausted_;
    bool top_level_ = false;
    checkpointing::RunCheckpoints checkpoints_;
    // The branch of the thread's history this run saves on (empty without
    // checkpoints): checkpointing::branch_of() of its start when it continues the
    // thread's latest checkpoint, else one of its own. Names its model calls.
    std::string branch_;
    // Results of the current step's tasks that finished before (by task id).
    std::unordered_map<std::string, PendingWrite> replay_;
    // A resume's step: the digest of the state its tasks start from, before
    // the answer's turn (their kept places carry it).
    std::string resumed_input_;
    bool own_deadline_ = false;
    // The answer of a resume and the one task of its step it is for
    // (docs/engine.md §4): that task runs with a copy of the run context
    // that carries it; the step's shared context never does.
    struct Answer {
        std::int32_t step = 0;
        // The task's path; empty: every task of the step (a pause saved
        // without its path).
        std::string task;
        std::optional<json> value;
        json path;       // RunContext::resume_path, from that task down
        json progress;   // RunContext::resume_progress
        json interrupt;  // RunContext::resume_interrupt
    };
    std::optional<Answer> answer_;
    // The step's other tasks that paused and kept progress: each runs with
    // what it kept (a nested run goes on where it paused) and no answer.
    std::vector<Answer> unanswered_;
    void keep_unanswered(const json& paused, std::int32_t step);
    // A nested run resuming a pause raised in it: the record it kept
    // (PauseProgress as JSON), to start from when its input is still the
    // one it paused with.
    json kept_;
    // The user turn the enclosing run's resume added to the "messages" this
    // nested run takes as input (RunContext::resume_turn: the message, and
    // the channel before and after its reducer took it), null when none.
    json turn_beside_;
    // Whether this nested run's input is the one its kept record was made
    // from (`digest`): the same, or the same but for its "messages" being
    // the enclosing channel with turn_beside_ applied (the resume's own turn
    // is no edit, whatever the reducer made of it).
    bool same_input(const std::string& digest) const;
    std::optional<json> input_before_turn() const;
    // Where a task of this nested run keeps its result in a resumed step.
    json kept_place(const Task& task) const;
};

}  // namespace zelmarik::graph
