#pragma once
// The compiled graph runtime and the records that travel with a run
// (docs/engine.md).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <zelmarik/core/chat.hpp>
#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/export.hpp>
#include <zelmarik/core/graph/checkpoint.hpp>
#include <zelmarik/core/engine/compiler.hpp>
#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/graph/context.hpp>
#include <zelmarik/core/engine/node_cache.hpp>
#include <zelmarik/core/engine/runs_in_flight.hpp>
#include <zelmarik/core/engine/topology.hpp>
#include <zelmarik/core/engine/validation.hpp>
#include <zelmarik/core/graph/values.hpp>
#include <zelmarik/core/json.hpp>
#include <zelmarik/core/tools/tool_gate.hpp>
#include <zelmarik/core/usage.hpp>

namespace zelmarik {
class HookRuntime;
class RuntimeInterpositionController;
class Tool;
class ToolExecutionController;
}

namespace zelmarik::graph {

class WorkerPool;
struct RunStart;
struct SyncRun;

// Engine-owned resources a run may carry along (reserved).
struct RunResources {
    std::shared_ptr<void> host;
};

// What to run.
struct RunConfig {
    std::string thread_id;
    json input = json::object();
    std::int32_t max_steps = 50;
    StreamMode stream_mode = StreamMode::ALL;
    std::shared_ptr<CancelToken> cancel_token;
    std::shared_ptr<UsageAccumulator> usage;
    std::uint64_t model_token_budget = 0;
    std::shared_ptr<RunResources> resources;
    bool resume_if_exists = false;
};

// Invocation metadata copied into the run context.
struct RunMetadata {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::string trace_id;
    std::string run_id;
    std::string owner_scope;
    std::shared_ptr<CancelToken> budget_cancel_token;
};

// What every run returns.
struct RunResult {
    json output;
    bool interrupted = false;
    std::string interrupt_node;
    json interrupt_value;
    // Where the run paused: the step and task of the interrupting node, then
    // the nested positions below it ([{"step": n, "task": path}, ...], see
    // NodeInterrupt::nested_path()); null when the run did not pause.
    json interrupt_path;
    // What the paused task kept of its work (NodeInterrupt::progress()); for
    // a nested run, the subgraph node keeps it with the interrupt it raises.
    json interrupt_progress;
    std::string checkpoint_id;
    std::vector<std::string> execution_trace;
    ChatCompletion::Usage usage;
    // True when max_steps stopped the run while work remained (the output's
    // "_zelmarik" member then lists the pending tasks).
    bool max_steps_exhausted = false;
};

// A node failed for good: its name, how many attempts were made, and the
// exception of the last attempt.
class ZK_API NodeExecutionError : public std::runtime_error {
public:
    NodeExecutionError(std::string node, std::int32_t attempts, std::exception_ptr cause);
    ~NodeExecutionError() override;
    const std::string& node() const noexcept { return node_; }
    std::int32_t attempts() const noexcept { return attempts_; }
    const std::exception_ptr& cause() const noexcept { return cause_; }

private:
    std::string node_;
    std::int32_t attempts_;
    std::exception_ptr cause_;
};

// A host callback the run called (a condition, a tool, ...) failed: the
// exception it raised, unchanged, and where the engine called it
// ("zelmarik: condition 'c' on the edge from 'a' ($.edges[1]) ...",
// "zelmarik: tool 't' (call id 'c1') failed in node 'tools'"). what() is the
// cause's own text; the bindings show where() beside it (a note under the
// Python traceback).
class ZK_API CallbackError : public std::runtime_error {
public:
    CallbackError(std::string where, std::exception_ptr cause);
    ~CallbackError() override;
    const std::string& where() const noexcept { return where_; }
    const std::exception_ptr& cause() const noexcept { return cause_; }

private:
    std::string where_;
    std::exception_ptr cause_;
};

// The failure of one tool call: `cause` with the tool, the call's id and the
// node named (names shown as error texts quote them).
ZK_API CallbackError tool_call_error(std::string_view tool, std::string_view call_id, std::string_view node,
                                     std::exception_ptr cause);

// True for a failure the host says ends the run at once (for Python,
// KeyboardInterrupt, SystemExit and other exceptions that are not
// Exception), looked for through the NodeExecutionError of a subgraph node
// and the CallbackError naming a tool: never retried, never replaced.
ZK_API bool stops_run(std::exception_ptr failure) noexcept;

using EventCallback = StreamCallback;

// Held by a shared pointer where an interrupted synchronous run may have to
// finish on a thread of its own (it keeps the engine alive until it ends).
class ZK_API GraphEngine : public std::enable_shared_from_this<GraphEngine> {
public:
    // Reads, builds and validates a definition; throws TopologyError for a
    // wrong shape and std::runtime_error carrying the validation summary when
    // the report has errors.
    static std::unique_ptr<GraphEngine> compile(const json& definition, const NodeContext& ctx,
                                                std::shared_ptr<CheckpointStore> store = nullptr);
    ~GraphEngine();
    GraphEngine(const GraphEngine&) = delete;
    GraphEngine& operator=(const GraphEngine&) = delete;

    // Keeps tool adapters alive for the engine's life.
    void own_tools(std::vector<std::unique_ptr<Tool>> tools);

    // Synchronous runs: the run's coroutine runs on the calling thread (and
    // its fan-out on the worker pool, when there is one).
    RunResult run(const RunConfig& config);
    RunResult run(RunConfig&& config);  // takes the record over instead of copying it
    RunResult run(const RunConfig& config, const RunMetadata& metadata);
    RunResult run(const RunConfig& config, const RunMetadata& metadata, const EventCallback& on_event);
    RunResult run_stream(const RunConfig& config, const EventCallback& on_event);

    // The run as an awaitable: runs on the executor it is awaited on. config,
    // metadata and on_event must outlive the awaitable.
    asio::awaitable<RunResult> execute(const RunConfig& config, const RunMetadata& metadata,
                                       const EventCallback* on_event, const RunContext* parent = nullptr);
    asio::awaitable<RunResult> run_async(RunConfig config, RunMetadata metadata = {}, EventCallback on_event = {});

    // Resumption (docs/engine.md §5); each needs a checkpoint store.
    // resume: the thread's latest checkpoint must be paused (an interrupt);
    // its step runs again with resume_value in the run context (and, when the
    // state has a 'messages' channel and the value is not null, the value as
    // a user turn).
    RunResult resume(const std::string& thread_id, const json& resume_value, const EventCallback& on_event);
    // resume under the caller's limits, as run() takes them: config.thread_id
    // names the thread (config.input is not applied); its max_steps, cancel
    // token, token budget and usage, and the metadata's deadline and budget
    // token hold for the resumed run.
    RunResult resume(RunConfig config, json resume_value, EventCallback on_event, RunMetadata metadata);
    // cancel_token (may be empty) stops the resumed run like RunConfig's.
    asio::awaitable<RunResult> resume_async(std::string thread_id, json resume_value, EventCallback on_event = {},
                                            std::shared_ptr<CancelToken> cancel_token = nullptr);
    // resume_from: exactly checkpoint_id, which must belong to
    // config.thread_id (std::invalid_argument otherwise); its next tasks run
    // and new checkpoints descend from it. config.input is not applied.
    RunResult resume_from(RunConfig config, std::string checkpoint_id, json resume_value, EventCallback on_event,
                          RunMetadata metadata, RunResources resources);

    // Thread state through the checkpoint store, on the calling thread.
    // get_state: the latest checkpoint as {"channels": {name: {"value",
    // "version"}}, "step", "next", "checkpoint_id"}; empty without a store or
    // a checkpoint.
    std::optional<json> get_state(const std::string& thread_id) const;
    // Newest first; empty without a store. A negative limit is
    // std::invalid_argument.
    std::vector<Checkpoint> get_state_history(const std::string& thread_id, std::int32_t limit) const;
    // Applies writes (a dict: each value through its channel's reducer) to
    // the latest checkpoint and saves the result as an Updated checkpoint
    // that keeps the latest's next tasks and pending writes. Without a
    // checkpoint the channel defaults are the base. Nothing is saved when a
    // write is refused. Throw std::logic_error without a store.
    void update_state(const std::string& thread_id, const json& values, const std::string& as_node);
    void update_state_writes(const std::string& thread_id, const std::vector<ChannelWrite>& writes,
                             const std::string& as_node);
    // Copies checkpoint_id of source_thread_id (its latest when empty) to
    // new_thread_id as a new Updated checkpoint with the same next tasks and
    // pending writes; returns the new checkpoint's id.
    std::string fork(const std::string& source_thread_id, const std::string& new_thread_id,
                     const std::string& checkpoint_id);

    const std::string& get_graph_name() const noexcept { return graph_name_; }
    // The validator's warnings about the compiled definition (an unreachable
    // node, a path that never ends, ...): compile succeeds despite them.
    const std::vector<Diagnostic>& compile_warnings() const noexcept { return compile_warnings_; }
    const CompiledGraph& graph() const noexcept { return graph_; }
    const NodeContext& context() const noexcept { return graph_.context; }

    // Fan-out parallelism: 1 (the default) runs a step's tasks one after
    // another on the run's thread; n >= 2 gives the engine a pool of n
    // threads. Values below 1 count as 1. Throws std::logic_error while a run
    // is in progress.
    void set_worker_count(std::size_t n);
    void set_worker_count_auto();
    std::size_t worker_count() const noexcept;

    // Runtime retry policies (copied). The per-node one throws
    // std::invalid_argument for a name the graph has no node of.
    void set_retry_policy(const RetryPolicy& policy);
    void set_node_retry_policy(const std::string& node_name, const RetryPolicy& policy);
    // The policy that applies to a node (docs/engine.md §8); empty: one attempt.
    std::optional<RetryPolicy> retry_policy_for(const std::string& node_name) const;

    // Result caching (docs/engine.md §9), off for every node until enabled.
    // The per-node switch throws std::invalid_argument for a name the graph
    // has no node of; clearing keeps each node's setting; a bound of 0 means
    // unbounded.
    void set_node_cache_enabled(const std::string& node_name, bool enabled, CacheKeyPolicy policy = {});
    void clear_node_cache();
    void set_node_cache_max_entries(std::size_t max_entries);
    NodeCache& node_cache() noexcept { return node_cache_; }
    const NodeCache& node_cache() const noexcept { return node_cache_; }

    // Host attachments, each kept until replaced; an empty pointer or
    // function clears. They may be set from any thread while runs are in
    // progress (under attach_mutex_): a run takes its copies when it starts,
    // so a change reaches later runs, not the ones already in flight. The
    // one replaced is released without the lock.
    void set_hook_runtime(std::shared_ptr<HookRuntime> runtime);
    std::shared_ptr<HookRuntime> hook_runtime() const;
    void set_runtime_interposition(std::shared_ptr<RuntimeInterpositionController> controller);
    std::shared_ptr<RuntimeInterpositionController> runtime_interposition() const;
    // The long-term store the nodes see.
    void set_store(std::shared_ptr<Store> store);
    std::shared_ptr<Store> get_store() const;
    void set_checkpoint_store(std::shared_ptr<CheckpointStore> store);
    std::shared_ptr<CheckpointStore> get_checkpoint_store() const;
    // The tool gate consulted for every tool call of later runs and resumes
    // (empty: none).
    void set_tool_gate(ToolGate gate);
    // The controller every tool call of later runs passes (empty: the
    // process default).
    void set_tool_execution_controller(std::shared_ptr<ToolExecutionController> controller);

    struct Plan;  // edge and channel indexes built by compile

private:
    GraphEngine();
    friend class RunExecutor;
    // Throws std::invalid_argument when the graph has no node of that name.
    void require_node(const std::string& node_name, const char* operation) const;

    asio::awaitable<RunResult> execute_from(const RunConfig& config, const RunMetadata& metadata,
                                            const EventCallback* on_event, const RunStart& start);
    RunResult run_blocking(std::shared_ptr<SyncRun> run);
    // The checkpoint store and the keeper of its pending writes, as one call
    // sees them (a copy taken under attach_mutex_).
    struct CheckpointSlots {
        std::shared_ptr<CheckpointStore> store;
        std::shared_ptr<CheckpointStore> writes_keeper;
    };
    CheckpointSlots checkpoint_slots() const;
    // The same, or std::logic_error naming the operation when there is no store.
    CheckpointSlots require_checkpoint_store(const char* operation) const;
    void save_update(const std::string& thread_id, const std::vector<ChannelWrite>& writes,
                     const std::string& as_node);

    // Guards the host attachments: the tool gate and controller, the
    // stores, the hook runtime and the interposition controller. This
    // engine's locks are never copied held into a child made by fork().
    mutable ForkSafeMutex attach_mutex_;
    // Declared first: released last, after every run resource.
    ToolGate tool_gate_;
    std::shared_ptr<ToolExecutionController> tool_controller_;
    std::string graph_name_;
    std::vector<Diagnostic> compile_warnings_;
    CompiledGraph graph_;
    std::shared_ptr<CheckpointStore> checkpoint_store_;
    // Pending writes in process memory for a store that does not keep them.
    std::shared_ptr<CheckpointStore> writes_keeper_;
    std::shared_ptr<Store> store_;
    std::optional<RetryPolicy> retry_default_;
    std::map<std::string, RetryPolicy> retry_per_node_;
    NodeCache node_cache_;
    std::shared_ptr<HookRuntime> hook_runtime_;
    std::shared_ptr<RuntimeInterpositionController> interposition_;
    std::unique_ptr<Plan> plan_;
    std::vector<std::unique_ptr<Tool>> owned_tools_;
    RunsInFlight active_runs_;
    mutable ForkSafeMutex pool_mutex_;
    std::size_t worker_count_ = 1;
    // Declared last: destroyed (joined) first, before nodes and tools.
    std::shared_ptr<WorkerPool> pool_;
};

}  // namespace zelmarik::graph
