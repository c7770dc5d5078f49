#pragma once
// RunContext and NodeContext: what a run hands its nodes (identity, limits,
// cancel tokens, stores, hooks) and what compilation hands node factories.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/json.hpp>
#include <zelmarik/core/tools/tool_gate.hpp>
#include <zelmarik/core/graph/cancel.hpp>
#include <zelmarik/core/graph/state.hpp>
#include <zelmarik/core/graph/store.hpp>
#include <zelmarik/core/graph/values.hpp>

namespace zelmarik {
class HookRuntime;
class RuntimeInterpositionController;
class Provider;
class Tool;
class ToolExecutionController;
class UsageAccumulator;
}  // namespace zelmarik

namespace zelmarik::graph {

class ResumedStep;

// What graph compilation hands to node factories. Copies share the provider
// and copy the tool pointers; whoever puts a tool pointer here keeps the tool
// alive while the record or a copy of it is in use.
struct NodeContext {
    std::shared_ptr<Provider> provider;
    std::vector<Tool*> tools;
    std::string model;
    std::string instructions;
    json extra_config = json::object();
};

// Per-run metadata the engine threads through one run. Made and owned by the
// engine; nodes see it through NodeInput::ctx.
struct RunContext {
    using Clock = std::chrono::steady_clock;

    std::shared_ptr<CancelToken> cancel_token;         // the run configuration's token
    std::uint64_t model_token_budget = 0;              // 0: no ceiling
    std::string run_id;
    std::shared_ptr<CancelToken> budget_cancel_token;  // from the run metadata
    std::optional<Clock::time_point> deadline;         // absolute, monotonic
    std::string trace_id;
    std::string owner_scope;
    std::string thread_id;
    std::int32_t step = 0;                             // current super-step
    StreamMode stream_mode = StreamMode::ALL;
    std::optional<json> resume_value;                  // empty on a fresh run
    // With resume_value, in the step that resumes a pause raised inside a
    // nested run: where it was raised, from this run's step and task down
    // ([{"step": n, "task": path}, ...], as NodeInterrupt::nested_path()).
    // Null otherwise. A node that runs a graph hands the answer on only when
    // the first entry names its own step and task.
    json resume_path;
    // Set only in the context of the task that receives the answer: what it
    // kept of its work when it paused (NodeInterrupt::progress(), null when
    // nothing), and the pause's interrupt_value ({reason, value, ...}; a tool
    // gate's has the call it showed under "tool_call").
    json resume_progress;
    json resume_interrupt;
    // In the step a resume runs: the user message its answer added to this
    // run's "messages" ({"message", "before", "after"}: the channel before
    // and after its reducer took it; null when none), which a nested run
    // paused beside the answered task does not take for an edit of its
    // input.
    json resume_turn;
    // In the step a resume runs: where the results finished below its tasks
    // are kept (nested runs' tasks, tool calls; engine/resumed_step.hpp),
    // and this run's place in that step ([] at the top; a subgraph node's
    // nested run: its place with the node's {step, task} added). A node
    // that runs a graph sets nested_place for it; a nested run given none
    // keeps nothing.
    std::shared_ptr<ResumedStep> resumed_step;
    json resumed_place;
    json nested_place;
    std::shared_ptr<Store> store;                      // the engine's long-term store
    // Token accounting of the run: its own total and the caller's
    // RunConfig.usage (may be empty). Model-calling nodes add to both.
    std::shared_ptr<UsageAccumulator> usage;
    std::shared_ptr<UsageAccumulator> usage_total;
    // The run's own token, made by the engine for each run: cancelled with
    // either token above, when the deadline passes, and with the enclosing
    // run's. Model calls get it as CompletionParams::cancel_token.
    std::shared_ptr<CancelToken> run_token;
    // The engine's tool gate and tool execution controller (empty: none
    // installed); a nested graph uses its parent's.
    std::shared_ptr<const ToolGate> tool_gate;
    std::shared_ptr<ToolExecutionController> tool_controller;
    // The engine's lifecycle hook runtime (empty: none); a nested graph uses
    // its parent's.
    std::shared_ptr<HookRuntime> hook_runtime;
    // The run id that hook events carry: run_id, or one made for a run that
    // has none (a nested graph's is its parent's). Set with hook_runtime.
    std::string hook_run_id;
    // Where this graph runs within the run, for hook event ids: empty for the
    // top-level graph; for a nested graph, the enclosing graph's scope with
    // the step and task that run it ("<step>/<task path>/", see
    // hook_nested_scope).
    std::string hook_scope;
    // The engine's runtime interposition controller (empty: llm_call nodes
    // call their provider directly); a nested graph uses its parent's.
    std::shared_ptr<RuntimeInterpositionController> interposition;
    // What names the current step's routed model calls with the step: the
    // branch of the thread's history the run is on (the same when the step
    // is made again from the thread's latest checkpoint), else the caller's
    // run id (empty: none, ids are random); for a nested graph, its task's
    // call key in the enclosing step.
    std::string dispatch_scope;
    // The hook executions the run was started in (0: none): its hooks'
    // publications count as nested that deep on whatever thread they come
    // from (HookNestingFloor). A nested graph's is its parent's.
    std::size_t hook_depth = 0;

    // Whole milliseconds left before the deadline (0 once less than one is
    // left or it has passed); empty without a deadline.
    std::optional<std::int64_t> deadline_remaining_ms(Clock::time_point now = Clock::now()) const;
    // True when the run's token, budget token or own token has been cancelled.
    bool cancelled() const noexcept {
        return (cancel_token && cancel_token->is_cancelled()) ||
               (budget_cancel_token && budget_cancel_token->is_cancelled()) ||
               (run_token && run_token->is_cancelled());
    }
    // True once the deadline, if there is one, has passed (the clock is read
    // only when there is one).
    bool deadline_passed() const noexcept { return deadline && Clock::now() >= *deadline; }
    bool deadline_passed(Clock::time_point now) const noexcept { return deadline && now >= *deadline; }
    // A cancellation point of the run: throws DeadlineExceeded once the
    // deadline has passed, else CancelledException once the run is cancelled.
    void check_stop() const {
        if (deadline_passed()) throw DeadlineExceeded();
        if (cancelled()) throw CancelledException("zelmarik: run cancelled");
    }
};

inline std::optional<std::int64_t> RunContext::deadline_remaining_ms(Clock::time_point now) const {
    if (!deadline) return std::nullopt;
    const std::int64_t remaining =
        std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now).count();
    return remaining > 999'999 ? remaining / 1'000'000 : 0;
}

// The per-call input of a node. Every pointer is non-owning and may be null;
// what they point to is valid for the duration of the node call only.
struct NodeInput {
    const GraphState* state = nullptr;
    const RunContext* ctx = nullptr;
    const StreamCallback* stream_cb = nullptr;  // null for runs that do not stream
    // The task's path: unique among the tasks of its step ("<node>", or
    // "<node>#send<n>" for the n-th Send of the step, with each '#' of the
    // node's name doubled, so no name has a Send's path) and the same when the
    // step runs again on resume. Null for a node called outside a step.
    const std::string* task = nullptr;
    // The task's attempt (1, then 2, ... when a retry policy runs it again).
    std::int32_t attempt = 1;
};

}  // namespace zelmarik::graph
