// The run loop: a run's super-steps, and the tasks of a step on the calling
// thread or the worker pool (docs/engine.md §3).
#include "run_executor.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <zelmarik/core/graph/cancellable_wait.hpp>
#include <zelmarik/core/hooks/runner.hpp>
#include <zelmarik/core/hooks/run_events.hpp>
#include <zelmarik/core/runtime_context/dispatch_errors.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>

#include "deadline_watch.hpp"
#include "memory_reserve.hpp"
#include "printable.hpp"
#include "retry.hpp"

namespace zelmarik::graph {

// Results of a step whose tasks run on the worker pool. Holds no executor
// objects once the waiting run has been resumed (only the stored wake-up
// does), so whichever thread drops it last may do so.
//
// Each task is claimed once, by the pool job that starts it or by the waiting
// run, which claims the tasks not started yet once the run is cancelled: a
// cancelled run never waits for pool threads that may never come free (a
// pool whose every thread waits for this very run).
struct StepResults {
    explicit StepResults(std::size_t n)
        : remaining(n), outcomes(n), claimed(new std::atomic<bool>[n]) {
        for (std::size_t i = 0; i < n; ++i) claimed[i].store(false, std::memory_order_relaxed);
    }

    bool claim(std::size_t i) noexcept { return !claimed[i].exchange(true, std::memory_order_acq_rel); }

    // Called once per task, by whoever claimed it; the last one resumes the
    // waiting run.
    void finish_one() {
        if (remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex);
            done = true;
            wake = std::move(resume);
        }
        if (wake) wake();
    }

    // Resumes the waiting run before every task has finished (a cancel).
    void wake_early() {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex);
            wake = std::move(resume);
        }
        if (wake) wake();
    }

    bool all_done() const noexcept { return remaining.load(std::memory_order_acquire) == 0; }

    std::atomic<std::size_t> remaining;
    std::vector<Outcome> outcomes;
    std::unique_ptr<std::atomic<bool>[]> claimed;
    std::mutex mutex;
    bool done = false;
    std::function<void()> resume;  // set by the waiting run
};

namespace {

// Completes once every task of results has finished, or earlier through
// wake_early() or when `stop` is already cancelled; resumes the awaiting
// coroutine on its own executor. The stored wake-up keeps that executor's
// context running while the run waits.
template <typename Token>
auto async_wait_all(std::shared_ptr<StepResults> results, std::shared_ptr<CancelToken> stop, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [results, stop](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            std::function<void()> wake = [shared, ex,
                                          work = asio::prefer(ex, asio::execution::outstanding_work.tracked)]() mutable {
                asio::post(ex, [h = std::move(shared)]() mutable { (*h)(); });
            };
            std::unique_lock lock(results->mutex);
            if (!results->done && !(stop && stop->is_cancelled())) {
                results->resume = std::move(wake);
                return;
            }
            lock.unlock();
            wake();
        },
        token);
}

// A node's failure, naming the node; the failure as it is when there is no
// memory left to name it.
std::exception_ptr node_failure(const std::string& node, std::int32_t attempts, std::exception_ptr failure) noexcept {
    try {
        return std::make_exception_ptr(NodeExecutionError(node, attempts, failure));
    } catch (...) {
        return failure;
    }
}

}  // namespace

// RunResult.interrupt_value and the INTERRUPT event's data.
// (stops_run: engine.hpp)
bool stops_run(std::exception_ptr failure) noexcept {
    for (int depth = 0; failure && depth < 256; ++depth) {
        try {
            std::rethrow_exception(failure);
        } catch (const NodeExecutionError& e) {
            failure = e.cause();
        } catch (const CallbackError& e) {
            failure = e.cause();
        } catch (const DispatchRefused&) {
            return true;  // a journaled model call is not made again
        } catch (...) {
            return host_stops_run(failure);
        }
    }
    return false;
}

json interrupt_path(std::int32_t step, const Task& task, const NodeInterrupt& interrupt) {
    json path = json::array({json{{"step", step}, {"task", task.path}}});
    if (interrupt.nested_path().is_array()) {
        for (const auto& entry : interrupt.nested_path()) path.push_back(entry);
    }
    return path;
}

json RunExecutor::paused_of(const std::vector<Task>& tasks, const std::vector<Outcome>& outcomes, std::size_t first,
                            std::int32_t step) {
    json out = json::array();
    for (std::size_t j = 0; j < tasks.size(); ++j) {
        if (j == first || !outcomes[j].interrupt || outcomes[j].interrupt->progress().is_null()) continue;
        out.push_back(json{{"path", interrupt_path(step, tasks[j], *outcomes[j].interrupt)},
                           {"progress", outcomes[j].interrupt->progress()}});
    }
    return out;
}

json interrupt_json(const NodeInterrupt& interrupt) {
    json out{{"reason", interrupt.reason()}, {"value", interrupt.value()}};
    if (interrupt.details().is_object()) {
        for (auto it = interrupt.details().begin(); it != interrupt.details().end(); ++it) out[it.key()] = it.value();
    }
    return out;
}

std::uint8_t event_bits(GraphEvent::Type type) {
    switch (type) {
        case GraphEvent::Type::LLM_TOKEN: return static_cast<std::uint8_t>(StreamMode::TOKENS);
        case GraphEvent::Type::CHANNEL_WRITE:
            return static_cast<std::uint8_t>(StreamMode::UPDATES) | static_cast<std::uint8_t>(StreamMode::VALUES);
        default: return static_cast<std::uint8_t>(StreamMode::EVENTS) | static_cast<std::uint8_t>(StreamMode::DEBUG);
    }
}

RunExecutor::RunExecutor(GraphEngine& engine, const RunConfig& config, const RunMetadata& metadata,
                         const EventCallback* on_event, const RunContext* parent, const RunStart* start,
                         std::shared_ptr<CancelToken> stop)
    : engine_(engine), plan_(*engine.plan_), config_(config), on_event_(on_event), start_(start),
      writer_(plan_.channels, &plan_.defaults, plan_.current_reducers()) {
    if (config.max_steps < 1) {
        throw std::invalid_argument("zelmarik: RunConfig.max_steps must be at least 1, got " +
                                    std::to_string(config.max_steps));
    }
    if (!config.input.is_null() && !config.input.is_object()) {
        throw std::invalid_argument("zelmarik: RunConfig.input must be a dict of channel values, got " +
                                    std::string(config.input.type_name()));
    }
    ctx_.cancel_token = config.cancel_token;
    ctx_.model_token_budget = config.model_token_budget;
    ctx_.run_id = metadata.run_id;
    ctx_.budget_cancel_token = metadata.budget_cancel_token;
    ctx_.deadline = metadata.deadline;
    ctx_.trace_id = metadata.trace_id;
    ctx_.owner_scope = metadata.owner_scope;
    ctx_.thread_id = config.thread_id;
    ctx_.stream_mode = config.stream_mode;
    ctx_.usage = std::make_shared<UsageAccumulator>();
    ctx_.usage_total = config.usage;
    // The host attachments as they are now: later changes reach later runs.
    GraphEngine::CheckpointSlots checkpoint_slots;
    {
        std::lock_guard lock(engine.attach_mutex_);
        ctx_.store = engine.store_;
        if (engine.tool_gate_) ctx_.tool_gate = std::make_shared<const ToolGate>(engine.tool_gate_);
        ctx_.tool_controller = engine.tool_controller_;
        ctx_.hook_runtime = engine.hook_runtime_;
        ctx_.interposition = engine.interposition_;
        if (parent == nullptr) checkpoint_slots = GraphEngine::CheckpointSlots{engine.checkpoint_store_, engine.writes_keeper_};
    }
    top_level_ = parent == nullptr;
    // A run started by a hook's callback (on its hook thread) is nested in
    // that execution, also where its tasks run on worker threads.
    ctx_.hook_depth = current_hook_depth();
    if (parent != nullptr) {
        // A nested graph: the parent's identity, limits and accounting.
        if (!ctx_.cancel_token) ctx_.cancel_token = parent->cancel_token;
        if (!ctx_.budget_cancel_token) ctx_.budget_cancel_token = parent->budget_cancel_token;
        if (!ctx_.deadline) ctx_.deadline = parent->deadline;
        if (ctx_.run_id.empty()) ctx_.run_id = parent->run_id;
        if (ctx_.trace_id.empty()) ctx_.trace_id = parent->trace_id;
        if (ctx_.owner_scope.empty()) ctx_.owner_scope = parent->owner_scope;
        if (ctx_.thread_id.empty()) ctx_.thread_id = parent->thread_id;
        if (!ctx_.store) ctx_.store = parent->store;
        if (ctx_.model_token_budget == 0) ctx_.model_token_budget = parent->model_token_budget;
        if (parent->usage) ctx_.usage = parent->usage;
        if (!ctx_.usage_total) ctx_.usage_total = parent->usage_total;
        // Tools of a nested graph pass the parent's gate and limits too.
        if (!ctx_.tool_gate) ctx_.tool_gate = parent->tool_gate;
        if (!ctx_.tool_controller) ctx_.tool_controller = parent->tool_controller;
        if (!ctx_.hook_runtime) ctx_.hook_runtime = parent->hook_runtime;
        if (!ctx_.interposition) ctx_.interposition = parent->interposition;
        ctx_.hook_scope = parent->hook_scope;
        ctx_.dispatch_scope = parent->dispatch_scope;
        ctx_.hook_depth = parent->hook_depth;
        turn_beside_ = parent->resume_turn;
        // Started by a subgraph node in the step a resume runs: what its
        // tasks finish is kept there.
        if (parent->resumed_step && parent->nested_place.is_array()) {
            ctx_.resumed_step = parent->resumed_step;
            ctx_.resumed_place = parent->nested_place;
        }
        // Resuming a pause raised in this nested run: the answer goes to the
        // task that paused, at the step that paused, with the path on from
        // there. The run starts from what it kept of that step (run());
        // a pause kept without it (an older layout) runs it again from its
        // start. A nested run whose pause is not the one answered (another
        // task of the step paused too) goes on from what it kept, with no
        // answer.
        if ((parent->resume_value || !parent->resume_progress.is_null()) && parent->resume_path.is_array() &&
            !parent->resume_path.empty()) {
            const json& here = parent->resume_path.front();
            Answer a;
            a.step = here.at("step").get<std::int32_t>();
            a.task = here.at("task").get<std::string>();
            a.value = parent->resume_value;
            a.path = parent->resume_path;
            a.interrupt = parent->resume_interrupt;
            answer_.emplace(std::move(a));
            kept_ = parent->resume_progress;
        }
    }
    if (ctx_.hook_runtime) {
        ctx_.hook_run_id = !ctx_.run_id.empty()                           ? ctx_.run_id
                           : parent != nullptr && !parent->hook_run_id.empty() ? parent->hook_run_id
                                                                                : make_hook_run_id();
    }
    // The run's own token hears every source of a cancel: the caller's
    // token, the budget token and, for a nested run, the enclosing run.
    // A caller's own stop token is that token.
    ctx_.run_token = stop ? std::move(stop) : std::make_shared<CancelToken>();
    const std::shared_ptr<CancelToken> sources[] = {ctx_.cancel_token, ctx_.budget_cancel_token,
                                                    parent != nullptr ? parent->run_token : nullptr};
    for (const auto& source : sources) {
        if (source) source->add_child(ctx_.run_token);
    }
    own_deadline_ = metadata.deadline.has_value();
    node_sink_ = [this](const GraphEvent& e) { emit(e); };
    writer_.declare(state_);
    // Nested graphs run inside a task of their parent and keep no
    // checkpoints of their own.
    if (checkpoint_slots.store) {
        checkpoints_ = checkpointing::RunCheckpoints(std::move(checkpoint_slots.store),
                                                     std::move(checkpoint_slots.writes_keeper), config.thread_id);
        checkpoints_.set_cancel_check([tokens = std::array{ctx_.cancel_token, ctx_.budget_cancel_token,
                                                           ctx_.run_token}] {
            for (const auto& t : tokens) {
                if (t && t->is_cancelled()) return true;
            }
            return false;
        });
    }
    // In a forked child the parent's pool has no threads: a fresh one takes
    // its place (the old one is left alone, see WorkerPool). It starts its
    // threads without the lock, which fork() waits for.
    std::shared_ptr<WorkerPool> fresh;
    std::unique_lock lock(engine.pool_mutex_);
    while (engine.pool_ && engine.pool_->stale() && !(fresh && fresh->size() == engine.worker_count_)) {
        const std::size_t size = engine.worker_count_;
        lock.unlock();
        fresh = std::make_shared<WorkerPool>(size);
        lock.lock();
    }
    if (engine.pool_ && engine.pool_->stale()) engine.pool_ = std::move(fresh);
    pool_ = engine.pool_;
    ++engine.active_runs_;
}

RunExecutor::~RunExecutor() {
    // A resume whose run was dropped (a cancelled awaitable) before it saved
    // past its claim hands the pause back too; the thread is let go.
    if (top_level_ && ctx_.resumed_step) ctx_.resumed_step->close();
    checkpoints_.let_go();
    engine_.node_cache_.end_execution(execution_id_);
    --engine_.active_runs_;
}

asio::awaitable<RunResult> RunExecutor::run() {
    RunResult result;
    std::int32_t first_step = 0;
    // The hook phases' data is built only for a run with a hook runtime.
    if (top_level_ && ctx_.hook_runtime && (start_ == nullptr || start_->kind == RunStart::Kind::Input)) {
        // A run given no input (null) shows the empty input it stands for.
        publish_run_hook(&ctx_, HookPhase::MessageAdmitted,
                         json{{"input", config_.input.is_null() ? json::object() : config_.input}});
    }
    // One writer per thread: held from before the thread is read until the
    // run ends (let_go, also on failure and when the run is dropped).
    if (top_level_ && checkpoints_.enabled()) {
        const RunStart::Kind kind = start_ != nullptr ? start_->kind : RunStart::Kind::Input;
        // A hold lost under the run stops it at once (its token); the run
        // then fails with ThreadHoldLost (run_published).
        checkpoints_.hold(kind == RunStart::Kind::Interrupted  ? "resume"
                          : kind == RunStart::Kind::Checkpoint ? "resume_from"
                          : config_.resume_if_exists           ? "resume_if_exists turn"
                                                               : "run",
                          [token = ctx_.run_token] { token->cancel(); });
    }
    if (!top_level_ && ctx_.resumed_step) {
        // What this nested run keeps holds for the input it ran from (the
        // resume's own turn aside): one started from another input (the
        // state edited in between) finds none of it.
        std::optional<json> before = input_before_turn();
        ctx_.resumed_place.back()["input"] = input_digest(before ? *before : config_.input);
    }
    std::vector<Task> tasks;
    if (start_ != nullptr && start_->kind != RunStart::Kind::Input) {
        tasks = start_from_checkpoint(first_step);
    } else if (kept_.is_null()) {
        tasks = start_from_input();
    } else {
        // A nested run continues where it paused, unless its input changed
        // meanwhile (the state was edited): then it starts over and no task
        // of it is answered.
        PauseProgress kept = PauseProgress::from_json(kept_);
        kept_ = nullptr;
        if (answer_ && kept.step == answer_->step && same_input(kept.input_digest)) {
            answer_->progress = std::move(kept.progress);
            keep_unanswered(kept.paused, kept.step);
            tasks = start_from_progress(kept, first_step);
            // Its input has the enclosing resume's turn, its kept state not:
            // the turn is added to it as to the enclosing graph, so what it
            // outputs carries the turn, and its next pause keeps it.
            if (kept.input_digest != input_digest(config_.input) && turn_beside_.is_object() &&
                state_.has_channel("messages")) {
                add_user_turn_message(turn_beside_["message"], first_step);
            }
        } else {
            answer_.reset();
            tasks = start_from_input();
        }
    }
    result.checkpoint_id = checkpoints_.parent_id();
    // The deadline cancels the run's token, which ends the waits in
    // flight (retry sleeps, model calls) and is what a node polling its
    // token sees; the next cancellation point then reports it. Kept by
    // the process-wide deadline thread, so it fires on time even while
    // this run's thread is busy in a node. Destroyed with this frame.
    std::optional<detail::DeadlineWatch> deadline_watch;
    if (own_deadline_) deadline_watch.emplace(*ctx_.deadline, ctx_.run_token);
    for (std::int32_t n = 0;; ++n) {
        const std::int32_t step = first_step + n;
        if (tasks.empty()) break;
        // A call's limit counts its own steps; a nested run's counts every
        // step it ran, before its pause too, so a resume does not start it
        // again (its step numbers go on from its start).
        if ((top_level_ ? n : step) >= config_.max_steps) {
            json pending = json::array();
            for (const auto& t : tasks) pending.push_back(t.name);
            exhausted_ = json{{"max_steps_exhausted", true}, {"pending", std::move(pending)}};
            result.max_steps_exhausted = true;
            break;
        }
        check_cancelled();
        yield_point();
        // A run whose steps all run on the thread that called into the
        // engine never comes back to the caller's wait: it asks the host
        // between steps as that wait would (Ctrl-C).
        if (host_interrupted()) throw CancelledException("zelmarik: run interrupted");
        ctx_.step = step;
        if (top_level_) {
            // Model calls of the step are named by the branch it runs on (the
            // same when the step is made again from the thread's latest
            // checkpoint) and, with the step, by their task (dispatch_key).
            ctx_.dispatch_scope = !branch_.empty()       ? "branch " + branch_
                                  : !ctx_.run_id.empty() ? "run " + ctx_.run_id
                                                         : std::string();
        }
        std::vector<Outcome> outcomes = co_await run_step_replaying(tasks);
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (!outcomes[i].replayed) result.execution_trace.push_back(tasks[i].name);
        }
        for (auto& o : outcomes) {
            if (!o.error) continue;
            try {
                std::rethrow_exception(o.error);
            } catch (const CancelledException&) {
                throw;
            } catch (...) {
            }
        }
        // A cancel that came during the step wins over whatever else its
        // tasks did (a task may have failed because of it): nothing of
        // the step is committed.
        check_cancelled();
        for (auto& o : outcomes) {
            if (o.error) std::rethrow_exception(o.error);
        }
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (!outcomes[i].interrupt) continue;
            result.interrupted = true;
            result.interrupt_node = tasks[i].name;
            result.interrupt_value = interrupt_json(*outcomes[i].interrupt);
            result.interrupt_path = interrupt_path(step, tasks[i], *outcomes[i].interrupt);
            result.interrupt_progress = top_level_ ? outcomes[i].interrupt->progress()
                                                   : progress_of(tasks, outcomes, i, step);
            if (checkpoints_.enabled()) {
                result.checkpoint_id = save_interrupt(tasks, outcomes, i, result.interrupt_value,
                                                      result.interrupt_path, result.interrupt_progress, step);
            }
            result.output = output();
            result.usage = ctx_.usage->snapshot();
            co_return result;
        }
        // A commit whose work grows with large values (copying a list to
        // append to it, reducing into a large object), and the save of
        // its checkpoint (a store hashes or encodes the new values), let
        // go of a host lock the thread holds, so other host threads are
        // not paused for them; a Python reducer or store takes it back.
        const bool large = commit_is_large(outcomes);
        // A task replacing the conversation in the step that took the
        // answer's turn may drop it (keep_turn).
        bool replaces_turn = false;
        if (!ctx_.resume_turn.is_null()) {
            const auto overwrites = [](const std::vector<ChannelWrite>& writes) {
                return std::any_of(writes.begin(), writes.end(), [](const ChannelWrite& w) {
                    return w.channel == "messages" && w.mode == ChannelWrite::Mode::OVERWRITE;
                });
            };
            for (const auto& o : outcomes) {
                replaces_turn = replaces_turn || overwrites(o.result.writes) ||
                                (o.result.command && overwrites(o.result.command->updates));
            }
        }
        {
            std::optional<BlockingRegion> unlocked;
            if (large) unlocked.emplace();
            for (std::size_t i = 0; i < tasks.size(); ++i) commit(tasks[i], outcomes[i].result, step);
            if (replaces_turn) keep_turn(step);
        }
        if (wants(StreamMode::VALUES)) {
            GraphEvent ev;
            ev.type = GraphEvent::Type::CHANNEL_WRITE;
            ev.data = json{{"step", step}, {"values", state_values()}};
            send(ev);
        }
        std::string last_node;
        if (checkpoints_.enabled()) last_node = tasks.back().name;
        tasks = route(tasks, outcomes);
        if (checkpoints_.enabled()) {
            Checkpoint cp = snapshot(tasks.empty() ? CheckpointPhase::Completed : CheckpointPhase::After, "loop",
                                     last_node, tasks, step);
            {
                std::optional<BlockingRegion> unlocked;
                if (large) unlocked.emplace();
                checkpoints_.save(std::move(cp), state_, {}, true);
            }
            if (ctx_.hook_runtime) {
                publish_run_hook(&ctx_, HookPhase::CheckpointPublished,
                                 json{{"checkpoint_id", checkpoints_.parent_id()}});
            }
        }
        replay_.clear();
        ctx_.resume_turn = nullptr;  // the answer's turn was this step's
        // The resumed step is saved: what was kept below it is cleared
        // with the claim's other writes.
        if (top_level_ && ctx_.resumed_step) {
            ctx_.resumed_step->close();
            ctx_.resumed_step.reset();
        }
        if (answer_ && answer_->step <= step) answer_.reset();
        std::erase_if(unanswered_, [&](const Answer& a) { return a.step <= step; });
    }
    result.checkpoint_id = checkpoints_.parent_id();  // the last one saved
    result.output = output();
    if (top_level_ && ctx_.hook_runtime) {
        publish_run_hook(&ctx_, HookPhase::BeforeTerminalPublication, json{{"output", result.output}});
    }
    result.usage = ctx_.usage->snapshot();
    checkpoints_.let_go();
    co_return result;
}

// run(), with the failure phases published to the hook runtime before the
// run's error leaves; a hook failing there never replaces that error.
asio::awaitable<RunResult> RunExecutor::run_published() {
    std::exception_ptr error;
    try {
        co_return co_await run();
    } catch (...) {
        error = std::current_exception();
    }
    error = named_stop(std::move(error));
    publish_failure(error);
    std::rethrow_exception(with_handback(std::move(error)));
}

asio::awaitable<void> RunExecutor::run_published_into(std::optional<RunResult>& out) {
    std::exception_ptr error;
    try {
        out.emplace(co_await run());
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    error = named_stop(std::move(error));
    publish_failure(error);
    std::rethrow_exception(with_handback(std::move(error)));
}

std::exception_ptr RunExecutor::named_stop(std::exception_ptr error) const {
    if (!checkpoints_.hold_lost()) return error;
    try {
        std::rethrow_exception(error);
    } catch (const CancelledException&) {
        // Stopped for the lost hold (its token): said so.
        return std::make_exception_ptr(ThreadHoldLost(checkpoints_.thread_id()));
    } catch (...) {
    }
    return error;
}

std::exception_ptr RunExecutor::with_handback(std::exception_ptr error) const {
    std::exception_ptr handback = checkpoints_.handback_error();
    if (!handback) return error;
    const auto is_cancel = [](const std::exception_ptr& e) {
        try {
            std::rethrow_exception(e);
        } catch (const CancelledException&) {
            return true;
        } catch (...) {
            return false;
        }
    };
    // Ctrl-C (or another stop of the host) during the hand-back reaches the
    // caller; so does its failure when the run was cancelled.
    if (stops_run(handback) || is_cancel(handback) || is_cancel(error)) return handback;
    std::string text = "an unknown error";
    try {
        std::rethrow_exception(handback);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    // The run's own error (the node's) stays the one raised, the hand-back's
    // failure said beside it (a note under the Python traceback).
    try {
        return std::make_exception_ptr(CallbackError(
            "zelmarik: thread '" + checkpoints_.thread_id() + "': after this failure the pause could not be handed "
            "back (" + text + "); its claim stays, with what finished recorded against it, and the next resume "
            "answers it",
            error));
    } catch (...) {
        return error;  // no memory for the word: the run's error alone
    }
}

void RunExecutor::publish_failure(const std::exception_ptr& error) {
    // A step that failed after its tasks finished keeps their results.
    try {
        checkpoints_.flush_held();
    } catch (...) {
    }
    // A resume that did not get past its claim leaves the pause answerable;
    // the thread is let go.
    checkpoints_.let_go();
    if (top_level_ && ctx_.hook_runtime) {
        HookPhase phase = HookPhase::RunFailed;
        json data = json::object();
        try {
            std::rethrow_exception(error);
        } catch (const CancelledException& e) {
            phase = HookPhase::RunCancelled;
            data["error"] = e.what();
        } catch (const NodeExecutionError& e) {
            // The node that failed, and what made it fail (a blocking
            // hook's own text, say), through the nodes of nested graphs.
            std::string text = e.what();
            for (std::exception_ptr cause = e.cause(); cause;) {
                try {
                    std::rethrow_exception(std::exchange(cause, nullptr));
                } catch (const NodeExecutionError& inner) {
                    text += std::string(": ") + inner.what();
                    cause = inner.cause();
                } catch (const std::exception& inner) {
                    text += std::string(": ") + inner.what();
                } catch (...) {
                }
            }
            data["error"] = std::move(text);
        } catch (const std::exception& e) {
            data["error"] = e.what();
        } catch (...) {
            data["error"] = "unknown error";
        }
        try {
            publish_run_hook(&ctx_, phase, std::move(data));
        } catch (...) {
        }
    }
}

asio::awaitable<std::vector<Outcome>> RunExecutor::run_step(const std::vector<Task>& tasks) {
    checkpoints_.begin_step(tasks.size());
    // A run driven from a worker thread (a node that runs a graph) runs
    // its tasks right there: waiting for the pool from one of its own
    // threads can wait forever once every thread does the same.
    if (!pool_ || tasks.size() == 1 || WorkerPool::on_worker_thread()) {
        std::vector<Outcome> outcomes;
        outcomes.reserve(tasks.size());
        for (const auto& t : tasks) outcomes.push_back(co_await run_task(t));
        co_return outcomes;
    }
    auto driver = co_await asio::this_coro::executor;
    auto results = std::make_shared<StepResults>(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        // Each task on a strand of its own, so that the waits it makes can
        // be woken by a cancel from any thread (cancellable_sleep). A job
        // that finds its task claimed by the cancelled run does nothing
        // (and touches nothing of the run, which may be gone by then).
        try {
            asio::co_spawn(asio::make_strand(pool_->executor()), run_claimed(results, i, tasks[i]),
                           [results, i](std::exception_ptr e, std::optional<Outcome> o) {
                               if (!o && !e) return;  // claimed by the run
                               results->outcomes[i] = o ? std::move(*o) : Outcome{};
                               if (e) results->outcomes[i].error = e;
                               results->finish_one();
                           });
        } catch (...) {
            // No memory to start the task: it fails, and the step waits
            // for those started (they hold the run) as for any other.
            if (results->claim(i)) {
                results->outcomes[i].error = node_failure(tasks[i].name, 1, std::current_exception());
                results->finish_one();
            }
        }
    }
    // A cancel (the deadline included) wakes the wait through a child of
    // the run's token whose signal is emitted on this executor.
    auto waker = std::make_shared<CancelToken>();
    waker->bind_executor(driver);
    waker->cancellation_slot().assign([results](asio::cancellation_type) { results->wake_early(); });
    ctx_.run_token->add_child(waker);
    co_await async_wait_all(results, ctx_.run_token, asio::use_awaitable);
    waker->cancellation_slot().clear();
    waker->unbind_executor();
    if (!results->all_done()) {
        // Cancelled: the tasks no pool thread has started yet end here
        // without running; those running are waited for.
        std::exception_ptr stop = cancellation();
        if (!stop) stop = std::make_exception_ptr(CancelledException("zelmarik: run cancelled"));
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (!results->claim(i)) continue;
            results->outcomes[i].error = stop;
            results->finish_one();
        }
        co_await async_wait_all(results, nullptr, asio::use_awaitable);
    }
    co_return std::move(results->outcomes);
}

// A task of a step on the pool, unless the waiting run claimed it first
// (then empty, without touching the run).
asio::awaitable<std::optional<Outcome>> RunExecutor::run_claimed(std::shared_ptr<StepResults> results,
                                                                 std::size_t i, Task task) {
    if (!results->claim(i)) co_return std::nullopt;
    co_return co_await run_task(std::move(task));
}

asio::awaitable<Outcome> RunExecutor::run_task(Task task) {
    Outcome out;
    std::optional<GraphState> overlay;
    if (task.send_input) {
        overlay.emplace(state_);
        if (task.send_input->is_object()) {
            for (auto it = task.send_input->begin(); it != task.send_input->end(); ++it) {
                overlay->set(it.key(), it.value());
            }
        } else {
            overlay->set("input", *task.send_input);
        }
    }
    std::optional<RunContext> answered;
    NodeInput input{overlay ? &*overlay : &state_, context_for(task, answered),
                    on_event_ != nullptr && *on_event_ ? &node_sink_ : nullptr, &task.path};
    // Streaming runs bypass the cache: a hit could not replay the node's
    // events. So does the task that takes a resume's answer: its result is
    // its own, never an identical sibling's (§4).
    std::optional<NodeCache::Key> cache_key;
    if (input.stream_cb == nullptr && !answered) {
        cache_key = engine_.node_cache_.key_for(task.name, input, execution_id_);
    }
    if (cache_key) {
        if (std::optional<NodeResult> hit = engine_.node_cache_.lookup(*cache_key)) {
            out.result = std::move(*hit);
            record_finished(task, out);
            co_return out;
        }
    }
    const std::optional<RetryPolicy> policy = engine_.retry_policy_for(task.name);
    const std::int32_t max_attempts = policy ? detail::max_attempts(*policy) : 1;
    for (std::int32_t attempt = 1;; ++attempt) {
        out.attempts = attempt;
        input.attempt = attempt;
        if ((out.error = cancellation())) co_return out;
        // A node that runs out of memory fails (std::bad_alloc, caught
        // below); the operations its coroutines start, which cannot fail,
        // take the memory set aside here.
        keep_memory_reserve();
        if (wants_node_events()) node_event(GraphEvent::Type::NODE_START, task, json::object(), &out);
        std::exception_ptr failure;
        try {
            out.result = co_await task.node->run(input);
        } catch (const NodeInterrupt& interrupt) {
            out.interrupt.emplace(interrupt);
        } catch (const CancelledException&) {
            out.error = std::current_exception();
            co_return out;
        } catch (...) {
            failure = std::current_exception();
        }
        // After each attempt: a cancelled run does not retry it. An attempt
        // that returned is finished, whatever ends the run meanwhile: its
        // result is recorded (its act is done, §6), though the cancelled
        // step commits nothing. A node that stops short for the cancel
        // raises instead of returning.
        if (std::exception_ptr stop = cancellation()) {
            if (!failure && !out.interrupt) record_finished(task, out, answered && answered->resume_value.has_value());
            out.interrupt.reset();
            out.error = std::move(stop);
            co_return out;
        }
        if (out.interrupt) {
            if (wants(StreamMode::EVENTS)) {
                GraphEvent ev;
                ev.type = GraphEvent::Type::INTERRUPT;
                ev.node_name = task.name;
                ev.data = interrupt_json(*out.interrupt);
                send(ev);
            }
            co_return out;
        }
        if (!failure) {
            record_finished(task, out, answered && answered->resume_value.has_value());
            if (out.error) co_return out;
            if (cache_key) engine_.node_cache_.store(*cache_key, out.result);
            if (wants_node_events()) {
                json data = json::object();
                data["writes"] = out.result.writes.size();
                node_event(GraphEvent::Type::NODE_END, task, std::move(data), &out);
            }
            co_return out;
        }
        if (attempt >= max_attempts || stops_run(failure)) {
            if (wants(StreamMode::EVENTS)) try {
                GraphEvent ev;
                ev.type = GraphEvent::Type::ERROR;
                ev.node_name = task.name;
                std::string what = "unknown error";
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    what = e.what();
                } catch (...) {
                }
                ev.data = json{{"error", what}, {"attempts", attempt}};
                send(ev);
            } catch (...) {
                // Out of memory for the event: the failure itself is what
                // the run reports.
            }
            out.error = node_failure(task.name, attempt, failure);
            co_return out;
        }
        co_await detail::retry_wait(detail::retry_delay(*policy, attempt), ctx_);
    }
}

const RunContext* RunExecutor::context_for(const Task& task, std::optional<RunContext>& answered) const {
    const Answer* a = nullptr;
    if (answer_ && answer_->step == ctx_.step && (answer_->task.empty() || answer_->task == task.path)) {
        a = &*answer_;
    } else {
        for (const auto& u : unanswered_) {
            if (u.step == ctx_.step && u.task == task.path) a = &u;
        }
    }
    if (a == nullptr) return &ctx_;
    answered.emplace(ctx_);
    answered->resume_value = a->value;
    answered->resume_path = a->path;
    answered->resume_progress = a->progress;
    answered->resume_interrupt = a->interrupt;
    return &*answered;
}

// Runs the tasks of a step that have no result from before.
asio::awaitable<std::vector<Outcome>> RunExecutor::run_step_replaying(const std::vector<Task>& tasks) {
    const bool kept_below = ctx_.resumed_step != nullptr;
    if (replay_.empty() && !kept_below) co_return co_await run_step(tasks);
    std::vector<Outcome> outcomes(tasks.size());
    std::vector<Task> pending;
    std::vector<std::size_t> where;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        auto it = replay_.find(checkpointing::task_id(checkpoints_.parent_id(), ctx_.step, tasks[i].path));
        if (it == replay_.end() && kept_below) {
            // Finished by an earlier resume of the same pause, or an
            // earlier attempt of the enclosing task.
            if (std::optional<NodeResult> kept = ctx_.resumed_step->kept(kept_place(tasks[i]))) {
                outcomes[i].result = std::move(*kept);
                outcomes[i].replayed = true;
                continue;
            }
        }
        if (it == replay_.end()) {
            pending.push_back(tasks[i]);
            where.push_back(i);
            continue;
        }
        outcomes[i].result = checkpointing::to_node_result(it->second);
        outcomes[i].replayed = true;
    }
    if (!pending.empty()) {
        std::vector<Outcome> ran = co_await run_step(pending);
        for (std::size_t k = 0; k < ran.size(); ++k) outcomes[where[k]] = std::move(ran[k]);
    }
    co_return outcomes;
}

// Records a finished task's result against the step's checkpoint; a
// store failure fails the task.
void RunExecutor::record_finished(const Task& task, Outcome& out, bool answered) const {
    if (ctx_.resumed_step) {
        // In a resumed step: kept by what the task did, so that an edit of
        // its input makes it run again (resumed_step.hpp).
        try {
            ctx_.resumed_step->keep(kept_place(task), out.result);
        } catch (...) {
            out.error = std::current_exception();
            return;
        }
        if (!top_level_ || ctx_.resumed_step->stores()) return;
    }
    if (!checkpoints_.enabled()) return;
    try {
        checkpoints_.record(out.result, ctx_.step, task.path, task.name, answered);
    } catch (...) {
        out.error = std::current_exception();
    }
}

json RunExecutor::kept_place(const Task& task) const {
    json here{{"step", ctx_.step}, {"task", task.path}};
    if (top_level_) {
        here["input"] = task.send_input ? input_digest(json::array({resumed_input_, *task.send_input}))
                                        : resumed_input_;
    }
    return ResumedStep::place(ctx_.resumed_place, std::move(here));
}

asio::awaitable<RunResult> GraphEngine::execute(const RunConfig& config, const RunMetadata& metadata,
                                                const EventCallback* on_event, const RunContext* parent) {
    RunExecutor executor(*this, config, metadata, on_event, parent);
    co_return co_await executor.run_published();
}

asio::awaitable<RunResult> GraphEngine::execute_from(const RunConfig& config, const RunMetadata& metadata,
                                                     const EventCallback* on_event, const RunStart& start) {
    RunExecutor executor(*this, config, metadata, on_event, nullptr, &start);
    co_return co_await executor.run_published();
}

asio::awaitable<RunResult> GraphEngine::run_async(RunConfig config, RunMetadata metadata, EventCallback on_event) {
    co_return co_await execute(config, metadata, on_event ? &on_event : nullptr);
}

}  // namespace zelmarik::graph
