// The super-step runtime (docs/engine.md §3).
#include <zelmarik/graph/engine.hpp>

#include <algorithm>
#include <functional>
#include <mutex>
#include <cmath>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/async_result.hpp>
#include <asio/detached.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <zelmarik/graph/cancellable_wait.hpp>
#include <zelmarik/graph/registries.hpp>
#include <zelmarik/thread_hooks.hpp>
#include <zelmarik/tool.hpp>
#include <zelmarik/graph/validation.hpp>
#include <zelmarik/graph/worker_pool.hpp>

#include <zelmarik/hooks/run_events.hpp>

#include "checkpointing.hpp"
#include "deadline_watch.hpp"
#include "printable.hpp"
#include "retry.hpp"
#include "state_writer.hpp"

namespace zelmarik::graph {

constexpr const char* kStart = "__start__";
constexpr const char* kEnd = "__end__";

NodeExecutionError::NodeExecutionError(std::string node, std::int32_t attempts, std::exception_ptr cause)
    : std::runtime_error("zelmarik: node '" + detail::printable(node) + "' failed after " + std::to_string(attempts) +
                         (attempts == 1 ? " attempt" : " attempts")),
      node_(std::move(node)),
      attempts_(attempts),
      cause_(std::move(cause)) {}
NodeExecutionError::~NodeExecutionError() = default;

DeadlineExceeded::DeadlineExceeded() : CancelledException("zelmarik: run deadline exceeded") {}
DeadlineExceeded::~DeadlineExceeded() = default;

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
    // The definition's per-node retry policies.
    std::unordered_map<std::string, RetryPolicy> node_retry;
};

GraphEngine::GraphEngine() = default;
GraphEngine::~GraphEngine() = default;

std::unique_ptr<GraphEngine> GraphEngine::compile(const json& definition, const NodeContext& ctx,
                                                  std::shared_ptr<CheckpointStore> store) {
    std::unique_ptr<GraphEngine> engine(new GraphEngine());
    engine->graph_ = GraphCompiler::compile(definition, ctx);
    const ValidationReport report = GraphValidator::validate(engine->graph_);
    if (report.has_errors()) {
        std::string text;
        std::size_t n = 0;
        for (const Diagnostic& d : report.errors()) {
            text += "\n  " + d.severity + " " + d.code + " " + detail::printable(d.path) + ": " +
                    detail::printable(d.message);
            ++n;
        }
        throw std::runtime_error("zelmarik: graph definition '" + detail::printable(engine->graph_.topology.name) +
                                 "' has " +
                                 std::to_string(n) + (n == 1 ? " error:" : " errors:") + text);
    }
    engine->graph_name_ = engine->graph_.topology.name;
    engine->set_checkpoint_store(std::move(store));
    auto plan = std::make_unique<Plan>();
    for (const auto& e : engine->graph_.topology.edges) {
        if (e.kind == EdgeKind::Barrier) {
            const std::size_t index = plan->barriers.size();
            plan->barriers.push_back(&e);
            const std::set<std::string> sources(e.from.begin(), e.from.end());
            plan->barrier_sources.push_back(sources.size());
            for (const auto& s : sources) plan->barriers_of[s].push_back(index);
        } else {
            GraphNode* target = nullptr;
            if (e.kind == EdgeKind::Plain) {
                auto node = engine->graph_.nodes.find(e.to);
                if (node != engine->graph_.nodes.end()) target = node->second.get();
            }
            plan->out_edges[e.from[0]].push_back(Plan::OutEdge{&e, target});
        }
    }
    for (const auto& c : engine->graph_.topology.channels) plan->channels.push_back(&c);
    for (const auto& n : engine->graph_.topology.nodes) {
        if (n.retry_policy) plan->node_retry.emplace(n.name, *n.retry_policy);
    }
    engine->plan_ = std::move(plan);
    return engine;
}

void GraphEngine::own_tools(std::vector<std::unique_ptr<Tool>> tools) {
    for (auto& t : tools) owned_tools_.push_back(std::move(t));
}

void GraphEngine::set_worker_count(std::size_t n) {
    if (n < 1) n = 1;
    std::shared_ptr<WorkerPool> old;
    {
        std::lock_guard lock(pool_mutex_);
        if (active_runs_.load() != 0) {
            throw std::logic_error(
                "zelmarik: set_worker_count() called while a run is in progress; set the worker count before running");
        }
        if (n == worker_count_) return;
        old = std::move(pool_);
        pool_ = n >= 2 ? std::make_shared<WorkerPool>(n) : nullptr;
        worker_count_ = n;
    }
    old.reset();  // joins the previous pool outside the lock
}

void GraphEngine::set_worker_count_auto() {
    const unsigned hw = std::thread::hardware_concurrency();
    set_worker_count(hw == 0 ? 4 : hw);
}

std::size_t GraphEngine::worker_count() const noexcept {
    std::lock_guard lock(pool_mutex_);
    return worker_count_;
}

void GraphEngine::set_retry_policy(const RetryPolicy& policy) {
    detail::require_finite(policy, "set_retry_policy");
    retry_default_ = policy;
}

void GraphEngine::set_node_retry_policy(const std::string& node_name, const RetryPolicy& policy) {
    require_node(node_name, "set_node_retry_policy");
    detail::require_finite(policy, "set_node_retry_policy");
    retry_per_node_[node_name] = policy;
}

std::optional<RetryPolicy> GraphEngine::retry_policy_for(const std::string& node_name) const {
    if (!retry_per_node_.empty()) {
        if (auto it = retry_per_node_.find(node_name); it != retry_per_node_.end()) return it->second;
    }
    if (plan_ && !plan_->node_retry.empty()) {
        if (auto it = plan_->node_retry.find(node_name); it != plan_->node_retry.end()) return it->second;
    }
    if (retry_default_) return retry_default_;
    return graph_.topology.retry_policy;
}

void GraphEngine::set_store(std::shared_ptr<Store> store) { store_ = std::move(store); }

void GraphEngine::set_checkpoint_store(std::shared_ptr<CheckpointStore> store) {
    writes_keeper_ = store && !store->keeps_pending_writes() ? std::make_shared<InMemoryCheckpointStore>() : nullptr;
    checkpoint_store_ = std::move(store);
}

// ---- one run ------------------------------------------------------------------

namespace {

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

// RunResult.interrupt_value and the INTERRUPT event's data.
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

}  // namespace

class RunExecutor {
public:
    // stop, when given, is one more source of a cancel: the one a
    // synchronous run's caller uses when the host interrupts it.
    RunExecutor(GraphEngine& engine, const RunConfig& config, const RunMetadata& metadata,
                const EventCallback* on_event, const RunContext* parent, const RunStart* start = nullptr,
                std::shared_ptr<CancelToken> stop = nullptr)
        : engine_(engine), plan_(*engine.plan_), config_(config), on_event_(on_event), start_(start),
          writer_(plan_.channels) {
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
        ctx_.store = engine.store_;
        ctx_.usage = std::make_shared<UsageAccumulator>();
        ctx_.usage_total = config.usage;
        if (engine.tool_gate_) ctx_.tool_gate = std::make_shared<const ToolGate>(engine.tool_gate_);
        ctx_.tool_controller = engine.tool_controller_;
        {
            std::lock_guard lock(engine.attach_mutex_);
            ctx_.hook_runtime = engine.hook_runtime_;
            ctx_.interposition = engine.interposition_;
        }
        top_level_ = parent == nullptr;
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
        }
        if (ctx_.hook_runtime) {
            ctx_.hook_run_id = !ctx_.run_id.empty()                           ? ctx_.run_id
                               : parent != nullptr && !parent->hook_run_id.empty() ? parent->hook_run_id
                                                                                    : make_hook_run_id();
        }
        // The run's own token hears every source of a cancel: the caller's
        // token, the budget token and, for a nested run, the enclosing run.
        ctx_.run_token = std::make_shared<CancelToken>();
        const std::shared_ptr<CancelToken> sources[] = {ctx_.cancel_token, ctx_.budget_cancel_token,
                                                        parent != nullptr ? parent->run_token : nullptr, stop};
        for (const auto& source : sources) {
            if (source) source->add_child(ctx_.run_token);
        }
        own_deadline_ = metadata.deadline.has_value();
        node_sink_ = [this](const GraphEvent& e) { emit(e); };
        writer_.declare(state_);
        // Nested graphs run inside a task of their parent and keep no
        // checkpoints of their own.
        if (parent == nullptr && engine.checkpoint_store_) {
            checkpoints_ = checkpointing::RunCheckpoints(engine.checkpoint_store_, engine.writes_keeper_,
                                                         config.thread_id);
        }
        std::lock_guard lock(engine.pool_mutex_);
        // In a forked child the parent's pool has no threads: a fresh one
        // takes its place (the old one is left alone, see WorkerPool).
        if (engine.pool_ && engine.pool_->stale()) engine.pool_ = std::make_shared<WorkerPool>(engine.worker_count_);
        pool_ = engine.pool_;
        ++engine.active_runs_;
    }

    ~RunExecutor() {
        engine_.node_cache_.end_execution(execution_id_);
        --engine_.active_runs_;
    }

    asio::awaitable<RunResult> run() {
        RunResult result;
        std::int32_t first_step = 0;
        // The hook phases' data is built only for a run with a hook runtime.
        if (top_level_ && ctx_.hook_runtime && (start_ == nullptr || start_->kind == RunStart::Kind::Input)) {
            publish_run_hook(&ctx_, HookPhase::MessageAdmitted, json{{"input", config_.input}});
        }
        std::vector<Task> tasks = start_ != nullptr && start_->kind != RunStart::Kind::Input
                                      ? start_from_checkpoint(first_step)
                                      : start_from_input();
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
            if (n >= config_.max_steps) {
                json pending = json::array();
                for (const auto& t : tasks) pending.push_back(t.name);
                exhausted_ = json{{"max_steps_exhausted", true}, {"pending", std::move(pending)}};
                break;
            }
            check_cancelled();
            yield_point();
            ctx_.step = step;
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
                if (checkpoints_.enabled()) {
                    result.checkpoint_id = save_interrupt(tasks, outcomes, i, result.interrupt_value, step);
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
            {
                std::optional<BlockingRegion> unlocked;
                if (large) unlocked.emplace();
                for (std::size_t i = 0; i < tasks.size(); ++i) commit(tasks[i], outcomes[i].result, step);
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
            ctx_.resume_value.reset();
        }
        result.checkpoint_id = checkpoints_.parent_id();  // the last one saved
        result.output = output();
        if (top_level_ && ctx_.hook_runtime) {
            publish_run_hook(&ctx_, HookPhase::BeforeTerminalPublication, json{{"output", result.output}});
        }
        result.usage = ctx_.usage->snapshot();
        co_return result;
    }

    // run(), with the failure phases published to the hook runtime before the
    // run's error leaves; a hook failing there never replaces that error.
    asio::awaitable<RunResult> run_published() {
        std::exception_ptr error;
        try {
            co_return co_await run();
        } catch (...) {
            error = std::current_exception();
        }
        // A step that failed after its tasks finished keeps their results.
        try {
            checkpoints_.flush_held();
        } catch (...) {
        }
        if (top_level_ && ctx_.hook_runtime) {
            HookPhase phase = HookPhase::RunFailed;
            json data = json::object();
            try {
                std::rethrow_exception(error);
            } catch (const CancelledException& e) {
                phase = HookPhase::RunCancelled;
                data["error"] = e.what();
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
        std::rethrow_exception(error);
    }

private:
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
    void check_cancelled() const {
        if (ctx_.deadline && std::chrono::steady_clock::now() >= *ctx_.deadline) throw DeadlineExceeded();
        if (ctx_.cancelled()) throw CancelledException("zelmarik: run cancelled");
    }

    std::exception_ptr cancellation() const {
        try {
            check_cancelled();
        } catch (const CancelledException&) {
            return std::current_exception();
        }
        return nullptr;
    }

    // ---- tasks --------------------------------------------------------------

    asio::awaitable<std::vector<Outcome>> run_step(const std::vector<Task>& tasks) {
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
            asio::co_spawn(asio::make_strand(pool_->executor()), run_claimed(results, i, tasks[i]),
                           [results, i](std::exception_ptr e, std::optional<Outcome> o) {
                               if (!o && !e) return;  // claimed by the run
                               results->outcomes[i] = o ? std::move(*o) : Outcome{};
                               if (e) results->outcomes[i].error = e;
                               results->finish_one();
                           });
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
    asio::awaitable<std::optional<Outcome>> run_claimed(std::shared_ptr<StepResults> results, std::size_t i,
                                                        Task task) {
        if (!results->claim(i)) co_return std::nullopt;
        co_return co_await run_task(std::move(task));
    }

    asio::awaitable<Outcome> run_task(Task task) {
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
        NodeInput input{overlay ? &*overlay : &state_, &ctx_, on_event_ != nullptr && *on_event_ ? &node_sink_ : nullptr,
                        &task.path};
        // Streaming runs bypass the cache: a hit could not replay the node's events.
        std::optional<NodeCache::Key> cache_key;
        if (input.stream_cb == nullptr) cache_key = engine_.node_cache_.key_for(task.name, input, execution_id_);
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
            if ((out.error = cancellation())) co_return out;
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
            // After each attempt: a cancelled run neither keeps nor retries it.
            if ((out.error = cancellation())) {
                out.interrupt.reset();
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
                record_finished(task, out);
                if (out.error) co_return out;
                if (cache_key) engine_.node_cache_.store(*cache_key, out.result);
                if (wants_node_events()) {
                    json data = json::object();
                    data["writes"] = out.result.writes.size();
                    node_event(GraphEvent::Type::NODE_END, task, std::move(data), &out);
                }
                co_return out;
            }
            if (attempt >= max_attempts) {
                if (wants(StreamMode::EVENTS)) {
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
                }
                out.error = std::make_exception_ptr(NodeExecutionError(task.name, attempt, failure));
                co_return out;
            }
            co_await detail::retry_wait(detail::retry_delay(*policy, attempt), ctx_);
        }
    }

    // ---- commit and routing -------------------------------------------------------

    void apply(const ChannelWrite& w, const std::string& writer, std::int32_t step) {
        writer_.apply(state_, w, writer);
        if (wants(StreamMode::UPDATES)) {
            GraphEvent ev;
            ev.type = GraphEvent::Type::CHANNEL_WRITE;
            ev.node_name = writer;
            ev.data = json{{"step", step},
                           {"channel", w.channel},
                           {"value", w.value},
                           {"mode", w.mode == ChannelWrite::Mode::OVERWRITE ? "OVERWRITE" : "REDUCE"}};
            send(ev);
        }
    }

    // Elements a commit of these outcomes may copy or walk: the writes, and
    // the current values of the channels they reduce into.
    bool commit_is_large(const std::vector<Outcome>& outcomes) const {
        static constexpr std::size_t kLargeCommit = 1u << 15;
        const auto weight = [](const json& v) -> std::size_t {
            if (v.is_array() || v.is_object()) return v.size();
            if (v.is_string()) return v.get_ref<const std::string&>().size() / 16;
            return 1;
        };
        std::size_t total = 0;
        std::unordered_set<std::string_view> reduced;
        const auto add = [&](const std::vector<ChannelWrite>& writes) {
            for (const auto& w : writes) {
                total += weight(w.value);
                if (w.mode == ChannelWrite::Mode::REDUCE && reduced.insert(w.channel).second) {
                    if (const json* current = state_.peek(w.channel)) total += weight(*current);
                }
            }
        };
        for (const auto& o : outcomes) {
            add(o.result.writes);
            if (o.result.command) add(o.result.command->updates);
            if (total >= kLargeCommit) return true;
        }
        return false;
    }

    void commit(const Task& task, const NodeResult& r, std::int32_t step) {
        for (const auto& w : r.writes) apply(w, task.name, step);
        if (r.command) {
            for (const auto& w : r.command->updates) apply(w, task.name, step);
        }
    }

    GraphNode* node_named(const std::string& name) const {
        auto it = engine_.graph_.nodes.find(name);
        return it == engine_.graph_.nodes.end() ? nullptr : it->second.get();
    }

    // The next step's tasks. Edge targets (not sends) are taken once: a few
    // are compared with the tasks so far, many go through a set.
    struct Scheduler {
        static constexpr std::size_t kScan = 16;
        std::vector<Task> tasks;
        std::unordered_set<std::string> scheduled;  // once tasks reach kScan

        // False when target is already scheduled by an edge.
        bool mark(const std::string& target) {
            if (scheduled.empty()) {
                if (tasks.size() < kScan) {
                    for (const Task& t : tasks) {
                        if (!t.send_input && t.name == target) return false;
                    }
                    return true;
                }
                for (const Task& t : tasks) {
                    if (!t.send_input) scheduled.insert(t.name);
                }
            }
            return scheduled.insert(target).second;
        }
    };

    // `node` is the target's node when the caller knows it.
    void schedule(Scheduler& s, const std::string& target, const std::string& from, const char* how,
                  GraphNode* node = nullptr) const {
        if (target == kEnd) return;
        if (!s.mark(target)) return;
        if (node == nullptr) node = node_named(target);
        if (node == nullptr) {
            throw std::runtime_error("zelmarik: " + std::string(how) + " from '" + detail::printable(from) +
                                     "' leads to '" + detail::printable(target) +
                                     "', but the graph has no node of that name");
        }
        s.tasks.push_back(Task{target, node, std::nullopt, target});
    }

    static std::string route_keys(const EdgeSpec& e) {
        std::string keys;
        for (const auto& [k, v] : e.routes) keys += (keys.empty() ? "'" : ", '") + detail::printable(k) + "'";
        return keys;
    }

    void follow_edges(Scheduler& s, const std::string& from) const {
        auto it = plan_.out_edges.find(from);
        if (it == plan_.out_edges.end()) return;
        for (const GraphEngine::Plan::OutEdge& out : it->second) {
            const EdgeSpec* e = out.edge;
            if (e->kind == EdgeKind::Plain) {
                schedule(s, e->to, from, "the edge", out.target);
                continue;
            }
            auto condition = ConditionRegistry::instance().get(e->condition);
            if (!condition) {
                throw std::runtime_error("zelmarik: condition '" + detail::printable(e->condition) +
                                         "' is not registered");
            }
            std::string key;
            try {
                key = (*condition)(state_, e->config);
            } catch (const ConditionResultError& bad) {
                throw std::runtime_error("zelmarik: condition '" + detail::printable(e->condition) +
                                         "' on the edge from '" + detail::printable(from) + "' ($.edges[" +
                                         std::to_string(e->index) + "]) returned " + bad.what() +
                                         "; a condition must return a str naming " +
                                         (e->has_routes ? "one of its routes (" + route_keys(*e) + ")"
                                                        : std::string("the next node")));
            }
            if (!e->has_routes) {
                schedule(s, key, from, "the conditional edge");
                continue;
            }
            const std::string* target = nullptr;
            for (const auto& [k, v] : e->routes) {
                if (k == key) target = &v;
            }
            if (target == nullptr) {
                throw std::runtime_error("zelmarik: condition '" + detail::printable(e->condition) +
                                         "' on the edge from '" + detail::printable(from) + "' returned '" +
                                         detail::printable(key) + "', which is not one of its routes (" +
                                         route_keys(*e) + ")");
            }
            schedule(s, *target, from, "the conditional edge");
        }
    }

    std::vector<Task> route_start() const {
        Scheduler s;
        follow_edges(s, kStart);
        return std::move(s.tasks);
    }

    std::vector<Task> route(const std::vector<Task>& tasks, const std::vector<Outcome>& outcomes) {
        Scheduler s;
        std::size_t send_index = 0;
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            const Task& t = tasks[i];
            const NodeResult& r = outcomes[i].result;
            if (r.command) {
                schedule(s, r.command->goto_node, t.name, "the Command");
            } else {
                follow_edges(s, t.name);
            }
            for (const auto& send : r.sends) {
                GraphNode* node = send.target_node == kEnd ? nullptr : node_named(send.target_node);
                if (node == nullptr) {
                    throw std::runtime_error("zelmarik: node '" + detail::printable(t.name) + "' returned a Send to '" +
                                             detail::printable(send.target_node) +
                                             "', but the graph has no node of that name");
                }
                s.tasks.push_back(Task{send.target_node, node, send.input,
                                       send.target_node + "#send" + std::to_string(send_index++)});
            }
            auto b = plan_.barriers_of.find(t.name);
            if (b == plan_.barriers_of.end()) continue;
            for (std::size_t index : b->second) {
                const EdgeSpec& e = *plan_.barriers[index];
                auto& seen = barrier_seen_[index];
                seen.insert(t.name);
                if (seen.size() == plan_.barrier_sources[index]) {
                    seen.clear();
                    schedule(s, e.to, t.name, "the barrier");
                }
            }
        }
        return std::move(s.tasks);
    }

    json state_values() const { return checkpointing::values_of(state_); }

    json output() const {
        json out = state_values();
        if (!exhausted_.is_null()) out["_zelmarik"] = exhausted_;
        return out;
    }

    // ---- checkpoints (docs/engine.md §5) -------------------------------------------

    Task task_named(const std::string& name, std::optional<json> send_input, std::string path) const {
        GraphNode* node = name == kEnd ? nullptr : node_named(name);
        if (node == nullptr) {
            throw std::runtime_error("zelmarik: the checkpoint schedules node '" + detail::printable(name) +
                                     "', but the graph has no node of that name");
        }
        return Task{name, node, std::move(send_input), std::move(path)};
    }

    // Fresh runs: the input (laid over the thread's latest checkpoint with
    // resume_if_exists), then the Before checkpoint.
    std::vector<Task> start_from_input() {
        if (config_.resume_if_exists && checkpoints_.enabled()) {
            if (auto latest = checkpointing::load_latest(checkpoints_.store(), config_.thread_id)) {
                checkpointing::restore(state_, *latest);
                checkpoints_.set_parent(latest->id);
            }
        }
        if (config_.input.is_object()) {
            for (auto it = config_.input.begin(); it != config_.input.end(); ++it) {
                apply(ChannelWrite{it.key(), it.value(), ChannelWrite::Mode::REDUCE}, kStart, -1);
            }
        }
        std::vector<Task> tasks = route_start();
        if (checkpoints_.enabled()) {
            Checkpoint cp = snapshot(tasks.empty() ? CheckpointPhase::Completed : CheckpointPhase::Before, "input",
                                     kStart, tasks, -1);
            checkpoints_.save(std::move(cp), state_, {}, false);
        }
        return tasks;
    }

    // resume / resume_from: the checkpoint's state, its next tasks and the
    // results of those that already finished.
    std::vector<Task> start_from_checkpoint(std::int32_t& first_step) {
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
        ctx_.resume_value = start_->resume_value;
        if (start_->resume_value && !start_->resume_value->is_null() && state_.has_channel("messages")) {
            add_user_turn(*start_->resume_value, first_step);
        }
        return tasks;
    }

    // The human's answer as a user message of the conversation.
    void add_user_turn(const json& value, std::int32_t step) {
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

    // Runs the tasks of a step that have no result from before.
    asio::awaitable<std::vector<Outcome>> run_step_replaying(const std::vector<Task>& tasks) {
        if (replay_.empty()) co_return co_await run_step(tasks);
        std::vector<Outcome> outcomes(tasks.size());
        std::vector<Task> pending;
        std::vector<std::size_t> where;
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            auto it = replay_.find(checkpointing::task_id(checkpoints_.parent_id(), ctx_.step, tasks[i].path));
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
    void record_finished(const Task& task, Outcome& out) const {
        if (!checkpoints_.enabled()) return;
        try {
            checkpoints_.record(out.result, ctx_.step, task.path, task.name);
        } catch (...) {
            out.error = std::current_exception();
        }
    }

    // The paused step: its state as it began, its tasks, and the results of
    // the tasks that finished (recorded against the new checkpoint).
    std::string save_interrupt(const std::vector<Task>& tasks, const std::vector<Outcome>& outcomes, std::size_t first,
                               const json& interrupt, std::int32_t step) {
        std::vector<PendingWrite> finished;
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (outcomes[i].interrupt || outcomes[i].error) continue;
            finished.push_back(checkpointing::to_pending_write(outcomes[i].result, checkpoints_.parent_id(), step,
                                                               tasks[i].path, tasks[i].name));
        }
        Checkpoint cp = snapshot(CheckpointPhase::NodeInterrupt, "interrupt", tasks[first].name, tasks, step - 1);
        cp.metadata["interrupt"] = interrupt;
        checkpoints_.save(std::move(cp), state_, finished, true);
        return checkpoints_.parent_id();
    }

    Checkpoint snapshot(CheckpointPhase phase, const char* source, const std::string& node,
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
    // Results of the current step's tasks that finished before (by task id).
    std::unordered_map<std::string, PendingWrite> replay_;
    bool own_deadline_ = false;
};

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

// A synchronous run: its own copies of what the run refers to, and the
// context its coroutine runs on. Owned by the calling thread, and by the
// thread that finishes the run when the caller is interrupted before it ends.
struct SyncRun {
    RunConfig config;
    RunMetadata metadata;
    EventCallback on_event;
    std::optional<RunStart> start;
    // Cancels the run when the host interrupts the caller.
    std::shared_ptr<CancelToken> stop = std::make_shared<CancelToken>();
    // Set once the caller has left: events are no longer delivered.
    std::atomic<bool> left{false};
    asio::io_context io{1};
    std::optional<RunResult> result;
    std::exception_ptr error;
};

namespace {

std::shared_ptr<SyncRun> sync_run(RunConfig config, RunMetadata metadata, EventCallback on_event,
                                  std::optional<RunStart> start = std::nullopt) {
    auto run = std::make_shared<SyncRun>();
    run->config = std::move(config);
    run->metadata = std::move(metadata);
    if (on_event) {
        run->on_event = [events = std::move(on_event), &left = run->left](const GraphEvent& event) {
            if (!left.load(std::memory_order_acquire)) events(event);
        };
    }
    run->start = std::move(start);
    return run;
}

// How long an interrupted run may take to end on the caller's thread (a
// cancel ends retry sleeps, model calls and queued tasks at once; flushing
// the finished tasks' results and the cancel hooks follow) before the caller
// leaves it to finish on a thread of its own.
constexpr std::chrono::milliseconds kInterruptGrace{100};

// The rest of an interrupted run, on a thread of its own: it ends once the
// tasks still running return (a cancelled run keeps nothing they do), and
// keeps the engine alive until then.
bool finish_in_background(std::shared_ptr<SyncRun> run, std::shared_ptr<GraphEngine> engine) {
    try {
        std::thread([run = std::move(run), engine = std::move(engine)]() mutable {
            EngineThreadScope scope;
            run->io.run();
            run.reset();
            engine.reset();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;  // no thread to be had: the caller waits for the run
    }
}

}  // namespace

// Runs a run to its end on the calling thread. Ready work runs at once; the
// thread waits for more inside a blocking region, so a host lock that the
// caller holds is let go for the wait, and asks the host every
// kInterruptPoll whether to stop: then the run is cancelled, and, unless it
// ends within kInterruptGrace, left to finish on a thread of its own.
RunResult GraphEngine::run_blocking(std::shared_ptr<SyncRun> run) {
    SyncRun& r = *run;
    asio::co_spawn(
        r.io,
        [](GraphEngine& engine, SyncRun& r) -> asio::awaitable<RunResult> {
            RunExecutor executor(engine, r.config, r.metadata, r.on_event ? &r.on_event : nullptr, nullptr,
                                 r.start ? &*r.start : nullptr, r.stop);
            co_return co_await executor.run_published();
        }(*this, r),
        [&r](std::exception_ptr e, RunResult result) {
            if (e) {
                r.error = std::move(e);
            } else {
                r.result.emplace(std::move(result));
            }
        });
    std::optional<std::chrono::steady_clock::time_point> give_up;
    for (;;) {
        r.io.poll();
        if (r.io.stopped()) break;
        if (!give_up) {
            if (host_interrupted()) {
                r.stop->cancel();
                give_up = std::chrono::steady_clock::now() + kInterruptGrace;
                continue;
            }
        } else if (std::chrono::steady_clock::now() >= *give_up) {
            if (auto engine = weak_from_this().lock()) {
                r.left.store(true, std::memory_order_release);
                if (finish_in_background(run, std::move(engine))) throw CancelledException("zelmarik: run interrupted");
                r.left.store(false, std::memory_order_release);
            }
            give_up = std::chrono::steady_clock::time_point::max();  // waits for the run
        }
        BlockingRegion waiting;
        r.io.run_one_for(kInterruptPoll);
    }
    if (r.error) std::rethrow_exception(r.error);
    if (!r.result) throw std::logic_error("zelmarik: run ended without a result");
    return std::move(*r.result);
}

RunResult GraphEngine::run(const RunConfig& config) { return run_blocking(sync_run(config, {}, {})); }

RunResult GraphEngine::run(const RunConfig& config, const RunMetadata& metadata) {
    return run_blocking(sync_run(config, metadata, {}));
}

RunResult GraphEngine::run_stream(const RunConfig& config, const EventCallback& on_event) {
    return run_blocking(sync_run(config, {}, on_event));
}

RunResult GraphEngine::resume(const std::string& thread_id, const json& resume_value, const EventCallback& on_event) {
    RunConfig config;
    config.thread_id = thread_id;
    return run_blocking(sync_run(std::move(config), {}, on_event,
                                 RunStart{RunStart::Kind::Interrupted, {}, resume_value}));
}

asio::awaitable<RunResult> GraphEngine::resume_async(std::string thread_id, json resume_value, EventCallback on_event,
                                                     std::shared_ptr<CancelToken> cancel_token) {
    RunConfig config;
    config.thread_id = std::move(thread_id);
    config.cancel_token = std::move(cancel_token);
    const RunMetadata metadata;
    const RunStart start{RunStart::Kind::Interrupted, {}, std::move(resume_value)};
    co_return co_await execute_from(config, metadata, on_event ? &on_event : nullptr, start);
}

RunResult GraphEngine::resume_from(RunConfig config, std::string checkpoint_id, json resume_value,
                                   EventCallback on_event, RunMetadata metadata, RunResources /*resources*/) {
    return run_blocking(sync_run(std::move(config), std::move(metadata), std::move(on_event),
                                 RunStart{RunStart::Kind::Checkpoint, std::move(checkpoint_id),
                                          std::move(resume_value)}));
}

}  // namespace zelmarik::graph
