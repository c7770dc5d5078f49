#include <zelmarik/program/runtime.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <zelmarik/canonical.hpp>
#include <zelmarik/errors.hpp>
#include <zelmarik/graph/cancel.hpp>
#include <zelmarik/graph/engine.hpp>
#include <zelmarik/thread_hooks.hpp>
#include <zelmarik/usage.hpp>

#include "record_io.hpp"
#include "sandbox.hpp"

namespace zelmarik::program {

using namespace detail;
using Clock = std::chrono::steady_clock;

// --- stores and catalog ---------------------------------------------------------

struct InMemoryProgramStore::Impl {
    mutable std::mutex m;
    std::map<std::string, ProgramBundle> bundles;
};
InMemoryProgramStore::InMemoryProgramStore() : impl_(std::make_unique<Impl>()) {}
InMemoryProgramStore::~InMemoryProgramStore() = default;
void InMemoryProgramStore::put(const ProgramBundle& bundle) {
    std::lock_guard lock(impl_->m);
    impl_->bundles.emplace(bundle.id(), bundle);
}
std::optional<ProgramBundle> InMemoryProgramStore::get(const std::string& id) const {
    std::lock_guard lock(impl_->m);
    auto it = impl_->bundles.find(id);
    if (it == impl_->bundles.end()) return std::nullopt;
    return it->second;
}

struct EngineGenerationCache::Impl {
    std::mutex m;
    std::map<std::string, std::shared_ptr<graph::GraphEngine>> engines;
};
EngineGenerationCache::EngineGenerationCache() : impl_(std::make_unique<Impl>()) {}
EngineGenerationCache::~EngineGenerationCache() = default;
std::shared_ptr<graph::GraphEngine> EngineGenerationCache::get(const SealedCoreDefinition& d,
                                                                const std::shared_ptr<graph::CheckpointStore>& store,
                                                                const graph::NodeContext& context) {
    {
        std::lock_guard lock(impl_->m);
        auto it = impl_->engines.find(d.definition_hash);
        if (it != impl_->engines.end()) return it->second;
    }
    // Compiled outside the lock: Python node factories run here.
    std::shared_ptr<graph::GraphEngine> engine = graph::GraphEngine::compile(d.definition, context, store);
    std::lock_guard lock(impl_->m);
    auto [it, inserted] = impl_->engines.emplace(d.definition_hash, std::move(engine));
    return it->second;
}

struct ProgramCatalog::Impl {
    mutable std::mutex m;
    std::map<std::string, std::pair<ProgramVersion, ProgramBundle>> versions;
};
ProgramCatalog::ProgramCatalog(CatalogConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {
    if (!config_.store || !config_.engines) throw std::invalid_argument("zelmarik: catalog needs a store and a cache");
}
ProgramCatalog::~ProgramCatalog() = default;

ProgramVersion ProgramCatalog::admit(const ProgramBundle& bundle, const ProgramAdmission& admission) {
    if (bundle.registry_fingerprint() != config_.registry.fingerprint()) {
        throw std::invalid_argument("zelmarik: program bundle " + bundle.id() +
                                    " was sealed against another registry snapshot");
    }
    for (const auto& d : bundle.sealed_core_definitions()) {
        for (const auto& node : d.definition.value("nodes", json::array())) {
            const std::string type = node.value("type", "");
            if (!config_.registry.find(ExecutableKind::Node, type)) {
                throw std::invalid_argument("zelmarik: program bundle uses node type '" + type +
                                            "', which this host's registry does not have");
            }
        }
    }
    config_.store->put(bundle);
    ProgramVersion version = ProgramVersion::make(bundle, admission.owner_scope, admission.admission_profile,
                                                  admission.policy);
    std::lock_guard lock(impl_->m);
    impl_->versions.emplace(version.id(), std::make_pair(version, bundle));
    return version;
}

std::optional<std::pair<ProgramVersion, ProgramBundle>> ProgramCatalog::find(const std::string& version_id) const {
    std::lock_guard lock(impl_->m);
    auto it = impl_->versions.find(version_id);
    if (it == impl_->versions.end()) return std::nullopt;
    return it->second;
}

// --- the journal ----------------------------------------------------------------

namespace {

struct JournalEntry {
    std::string kind;
    std::string key;
    json result;
};

// One run, across its attempts.
struct RunRecord {
    std::mutex m;
    std::string run_id;
    std::string owner;
    std::string trace_id;
    std::optional<ProgramVersion> version;
    std::optional<ProgramBundle> bundle;
    json input;
    RunBudget budget;
    std::vector<JournalEntry> journal;
    // The operation the run is paused at (Interrupted), if any.
    bool paused = false;
    std::string pending_id;
    std::string pending_kind;
    std::string pending_key;
    std::string pending_thread;  // the core graph's thread, for an interrupted graph
    bool running = false;
    std::uint64_t attempts = 0;
    ProgramUsage usage;  // of the finished attempts
};

}  // namespace

struct InMemoryProgramTransitionStore::Impl {
    std::mutex m;
    std::map<std::string, std::shared_ptr<RunRecord>> runs;
};
InMemoryProgramTransitionStore::InMemoryProgramTransitionStore() : impl_(std::make_unique<Impl>()) {}
InMemoryProgramTransitionStore::~InMemoryProgramTransitionStore() = default;

// --- handles --------------------------------------------------------------------

struct ProgramHandle::State {
    std::string run_id;
    std::string version_id;
    std::uint64_t attempt = 0;
    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::optional<ProgramResult> result;
    std::atomic<bool> stop{false};
    std::shared_ptr<graph::CancelToken> token = std::make_shared<graph::CancelToken>();
    Clock::time_point deadline = Clock::time_point::max();
    // Builds a terminal result from the run's usage so far (set by the job).
    std::function<ProgramResult(ProgramTerminalStatus, ProgramFailure)> terminal;
    // A core graph whose node types declare effects is running.
    std::atomic<int> effectful{0};
    std::string effectful_graph;  // under m

    bool finish(ProgramResult r) {
        {
            std::lock_guard lock(m);
            if (result) return false;
            result = std::move(r);
        }
        cv.notify_all();
        return true;
    }
    bool finished() const {
        std::lock_guard lock(m);
        return result.has_value();
    }
    // Stops the run's thread at its next check.
    void halt() {
        stop.store(true, std::memory_order_release);
        token->cancel();
    }
};

ProgramHandle::ProgramHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
const std::string& ProgramHandle::run_id() const { return state_->run_id; }
const std::string& ProgramHandle::program_version_id() const { return state_->version_id; }
std::uint64_t ProgramHandle::attempt() const { return state_->attempt; }

bool ProgramHandle::cancel() {
    if (state_->finished()) return false;
    ProgramFailure f{"cancelled", "the run was cancelled", "", "", 0, nullptr};
    const bool moved = state_->finish(state_->terminal(ProgramTerminalStatus::Cancelled, std::move(f)));
    if (moved) state_->halt();
    return moved;
}

ProgramResult ProgramHandle::wait() const {
    std::unique_lock lock(state_->m);
    state_->cv.wait(lock, [&] { return state_->result.has_value(); });
    return *state_->result;
}

std::optional<ProgramResult> ProgramHandle::try_result() const {
    std::lock_guard lock(state_->m);
    return state_->result;
}

// --- the runtime ----------------------------------------------------------------

namespace {

std::string new_run_id() {
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t seed = std::random_device{}() ^ (std::uint64_t(std::random_device{}()) << 32);
    const auto n = counter.fetch_add(1);
    const auto t = std::chrono::system_clock::now().time_since_epoch().count();
    return "run_" + canonical::sha256_hex(std::to_string(seed) + ":" + std::to_string(t) + ":" + std::to_string(n))
                        .substr(0, 32);
}

std::uint64_t min_limit(std::uint64_t a, std::uint64_t b) {
    if (a == 0) return b;
    if (b == 0) return a;
    return std::min(a, b);
}

RunBudget effective_budget(const RunBudget& ceiling, const RunBudget& asked) {
    RunBudget b;
    b.wall_time_ms = min_limit(ceiling.wall_time_ms, asked.wall_time_ms);
    b.model_tokens = min_limit(ceiling.model_tokens, asked.model_tokens);
    b.monetary_microunits = min_limit(ceiling.monetary_microunits, asked.monetary_microunits);
    b.max_concurrency = static_cast<std::uint32_t>(min_limit(ceiling.max_concurrency, asked.max_concurrency));
    b.max_program_operations = min_limit(ceiling.max_program_operations, asked.max_program_operations);
    b.max_core_steps = min_limit(ceiling.max_core_steps, asked.max_core_steps);
    b.max_dynamic_compiles = min_limit(ceiling.max_dynamic_compiles, asked.max_dynamic_compiles);
    b.max_child_depth = static_cast<std::uint32_t>(min_limit(ceiling.max_child_depth, asked.max_child_depth));
    b.max_total_children = min_limit(ceiling.max_total_children, asked.max_total_children);
    return b;
}

std::uint64_t left(std::uint64_t limit, std::uint64_t used) { return limit == 0 ? 0 : (used >= limit ? 0 : limit - used); }

// Thrown by a command to end the evaluation with a status.
struct Stop {
    ProgramTerminalStatus status;
    ProgramFailure failure;
};

}  // namespace

struct ProgramRuntime::Impl : std::enable_shared_from_this<ProgramRuntime::Impl> {
    RuntimeConfig config;
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::vector<std::thread> workers;
    std::vector<std::weak_ptr<ProgramHandle::State>> live;
    std::thread watchdog;

    explicit Impl(RuntimeConfig c) : config(std::move(c)) {}

    void launch() {
        const std::uint64_t n = std::max<std::uint64_t>(1, std::min<std::uint64_t>(config.scheduler_threads, 256));
        for (std::uint64_t i = 0; i < n; ++i) {
            workers.emplace_back([this] {
                EngineThreadScope scope;
                for (;;) {
                    std::function<void()> job;
                    {
                        std::unique_lock lock(m);
                        cv.wait(lock, [&] { return stopping || !queue.empty(); });
                        if (queue.empty()) return;
                        job = std::move(queue.front());
                        queue.pop_front();
                    }
                    job();
                }
            });
        }
        watchdog = std::thread([this] { watch(); });
    }

    // Ends runs at their deadline, whatever their thread is doing.
    void watch() {
        std::unique_lock lock(m);
        while (!stopping) {
            auto next = Clock::now() + std::chrono::milliseconds(50);
            for (auto it = live.begin(); it != live.end();) {
                auto s = it->lock();
                if (!s || s->finished()) {
                    it = live.erase(it);
                    continue;
                }
                if (Clock::now() >= s->deadline) {
                    time_out(*s);
                } else {
                    next = std::min(next, s->deadline);
                }
                ++it;
            }
            cv.wait_until(lock, next);
        }
    }

    static void time_out(ProgramHandle::State& s) {
        ProgramFailure f{"timed_out", "the run's wall-time budget was used up", "", "", 0, nullptr};
        ProgramTerminalStatus status = ProgramTerminalStatus::TimedOut;
        if (s.effectful.load() > 0) {
            std::string graph;
            {
                std::lock_guard lock(s.m);
                graph = s.effectful_graph;
            }
            status = ProgramTerminalStatus::AmbiguousEffect;
            f = ProgramFailure{"ambiguous_effect",
                               "the run's wall-time budget was used up while core graph '" + graph +
                                   "', whose nodes declare effects, was running: its effects may or may not have "
                                   "happened",
                               "", graph, 0, nullptr};
        }
        s.finish(s.terminal(status, std::move(f)));
        s.halt();
    }

    void submit(std::shared_ptr<ProgramHandle::State> state, std::function<void()> job) {
        {
            std::lock_guard lock(m);
            if (stopping) throw std::runtime_error("zelmarik: the program host is shutting down");
            live.push_back(state);
            queue.push_back(std::move(job));
        }
        cv.notify_all();
    }

    void shutdown() {
        std::vector<std::shared_ptr<ProgramHandle::State>> states;
        {
            std::lock_guard lock(m);
            if (stopping) return;
            stopping = true;
            for (auto& w : live) {
                if (auto s = w.lock()) states.push_back(std::move(s));
            }
            // Queued runs that never started end here.
        }
        cv.notify_all();
        for (auto& s : states) {
            ProgramFailure f{"cancelled", "the program host was destroyed", "", "", 0, nullptr};
            if (!s->finished()) s->finish(s->terminal(ProgramTerminalStatus::Cancelled, std::move(f)));
            s->halt();
        }
        BlockingRegion region;
        for (auto& w : workers) w.join();
        if (watchdog.joinable()) watchdog.join();
        workers.clear();
    }

    std::shared_ptr<RunRecord> record(std::string_view owner, const std::string& run_id) {
        auto& t = config.transitions->impl();
        std::lock_guard lock(t.m);
        auto it = t.runs.find(run_id);
        // Another owner's run reads exactly like an unknown one.
        if (it == t.runs.end() || it->second->owner != owner) {
            throw std::invalid_argument("zelmarik: no run '" + run_id + "' in this owner scope");
        }
        return it->second;
    }

    ProgramHandle begin(std::shared_ptr<RunRecord> rec, std::optional<json> resume_value);
};

// --- one attempt of a run ---------------------------------------------------------

namespace {

struct Job;

// One evaluation of the program's entry (the run's, or a child's).
struct Frame {
    Job* job;
    Sandbox* box;
    std::uint32_t depth;
    JSValue stringify = JS_UNDEFINED;
};

struct Job {
    ProgramRuntime::Impl* rt;
    std::shared_ptr<RunRecord> rec;
    std::shared_ptr<ProgramHandle::State> state;
    std::optional<json> resume_value;
    std::size_t next_op = 0;
    Clock::time_point started;
    // This attempt's usage (the record holds the earlier attempts').
    std::atomic<std::uint64_t> ops{0}, steps{0}, tokens{0}, children{0}, compiles{0};
    std::atomic<std::uint32_t> peak{0};
    mutable std::mutex trace_m;
    std::vector<std::string> trace;
    std::optional<Stop> stop;

    void note(std::string entry) {
        std::lock_guard lock(trace_m);
        trace.push_back(std::move(entry));
    }

    ProgramUsage usage() const {
        ProgramUsage u;
        {
            std::lock_guard lock(rec->m);
            u = rec->usage;
        }
        u.wall_time_ms += static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
        u.program_operations += ops.load();
        u.core_steps += steps.load();
        u.model_tokens += tokens.load();
        u.peak_concurrency = std::max(u.peak_concurrency, peak.load());
        return u;
    }

    RunBudget remaining(const ProgramUsage& u) const {
        const RunBudget& b = rec->budget;
        RunBudget r = b;
        r.wall_time_ms = left(b.wall_time_ms, u.wall_time_ms);
        r.model_tokens = left(b.model_tokens, u.model_tokens);
        r.monetary_microunits = left(b.monetary_microunits, u.monetary_microunits);
        r.max_program_operations = left(b.max_program_operations, u.program_operations);
        r.max_core_steps = left(b.max_core_steps, u.core_steps);
        r.max_dynamic_compiles = left(b.max_dynamic_compiles, compiles.load());
        r.max_total_children = left(b.max_total_children, children.load());
        return r;
    }

    ProgramResult result(ProgramTerminalStatus status, json output, std::optional<ProgramFailure> failure) const {
        ProgramUsage u = usage();
        std::vector<std::string> t;
        {
            std::lock_guard lock(trace_m);
            t = trace;
        }
        return ProgramResult::make(rec->run_id, rec->version->id(), status, std::move(output), u, remaining(u),
                                   std::move(t), std::move(failure));
    }

    [[noreturn]] void halt(ProgramTerminalStatus status, std::string code, std::string message,
                           std::string operation_id = "", std::string core_node = "", std::uint32_t attempts = 0,
                           json witness = nullptr) {
        throw Stop{status, ProgramFailure{std::move(code), std::move(message), std::move(operation_id),
                                          std::move(core_node), attempts, std::move(witness)}};
    }

    void check_alive() {
        if (state->stop.load(std::memory_order_acquire)) {
            halt(ProgramTerminalStatus::Cancelled, "cancelled", "the run was cancelled");
        }
        if (Clock::now() >= state->deadline) {
            halt(ProgramTerminalStatus::TimedOut, "timed_out", "the run's wall-time budget was used up");
        }
    }

    void budget_exhausted(const char* field, std::uint64_t limit, const std::string& op) {
        halt(ProgramTerminalStatus::BudgetExhausted, "budget_exhausted",
             std::string("the run's ") + field + " budget (" + std::to_string(limit) + ") is used up", op, "", 0,
             json{{"field", field}, {"limit", limit}});
    }

    SealedCoreDefinition find_graph(const std::string& name, const std::string& op) const {
        for (auto& d : rec->bundle->sealed_core_definitions()) {
            if (d.name == name) return d;
        }
        halt_const(ProgramTerminalStatus::Failed, "program_error", "the program has no graph named '" + name + "'",
                   op);
    }
    [[noreturn]] void halt_const(ProgramTerminalStatus s, std::string code, std::string message,
                                 std::string op) const {
        throw Stop{s, ProgramFailure{std::move(code), std::move(message), std::move(op), "", 0, nullptr}};
    }

    bool effectful(const SealedCoreDefinition& d) const {
        const auto& registry = rt->config.catalog->config().registry;
        for (const auto& node : d.definition.value("nodes", json::array())) {
            auto m = registry.find(ExecutableKind::Node, node.value("type", ""));
            if (m && !m->declared_effects.empty()) return true;
        }
        return false;
    }

    // Runs (or resumes) one sealed core graph; any thread.
    json run_graph(const std::string& name, const json& input, const std::string& op, const std::string& thread_id,
                   const std::optional<json>& resume_with, graph::RunResult* interrupted_out) {
        const SealedCoreDefinition def = find_graph(name, op);
        auto engine = rt->config.catalog->config().engines->get(def, rt->config.checkpoints, rt->config.node_context);
        const RunBudget& b = rec->budget;
        const std::uint64_t used_steps = rec->usage.core_steps + steps.load();
        if (b.max_core_steps && used_steps >= b.max_core_steps) budget_exhausted("max_core_steps", b.max_core_steps, op);
        const std::uint64_t used_tokens = rec->usage.model_tokens + tokens.load();
        if (b.model_tokens && used_tokens >= b.model_tokens) budget_exhausted("model_tokens", b.model_tokens, op);

        graph::RunConfig cfg;
        cfg.thread_id = thread_id;
        cfg.input = input.is_object() ? input : json{{"input", input}};
        const std::uint64_t steps_left = b.max_core_steps ? b.max_core_steps - used_steps : 10000;
        cfg.max_steps = static_cast<std::int32_t>(std::min<std::uint64_t>(steps_left, 10000));
        cfg.cancel_token = state->token;
        cfg.model_token_budget = b.model_tokens ? b.model_tokens - used_tokens : 0;
        cfg.usage = std::make_shared<UsageAccumulator>();
        graph::RunMetadata md;
        if (state->deadline != Clock::time_point::max()) md.deadline = state->deadline;
        md.run_id = rec->run_id;
        md.owner_scope = rec->owner;
        md.trace_id = rec->trace_id;

        const bool effects = effectful(def);
        if (effects) {
            std::lock_guard lock(state->m);
            state->effectful_graph = name;
            state->effectful.fetch_add(1);
        }
        struct Done {
            ProgramHandle::State& s;
            bool on;
            ~Done() {
                if (on) s.effectful.fetch_sub(1);
            }
        } done{*state, effects};

        graph::RunResult res;
        // Tokens count whether the graph finished or not.
        struct Tokens {
            Job& job;
            const std::shared_ptr<UsageAccumulator>& usage;
            ~Tokens() { job.tokens += static_cast<std::uint64_t>(std::max(0, usage->snapshot().total_tokens)); }
        };
        try {
            Tokens count{*this, cfg.usage};
            res = resume_with ? engine->resume(thread_id, *resume_with, {}) : engine->run(cfg, md);
        } catch (const graph::NodeExecutionError& e) {
            steps += 1;
            if (b.model_tokens && rec->usage.model_tokens + tokens.load() >= b.model_tokens) {
                budget_exhausted("model_tokens", b.model_tokens, op);
            }
            std::string message = e.what();
            try {
                if (e.cause()) std::rethrow_exception(e.cause());
            } catch (const std::exception& cause) {
                message += ": " + std::string(cause.what());
            } catch (...) {
            }
            halt(ProgramTerminalStatus::Failed, "node_failed", message, op, e.node(),
                 static_cast<std::uint32_t>(std::max(0, e.attempts())), json{{"graph", name}});
        } catch (const graph::CancelledException&) {
            check_alive();
            halt(ProgramTerminalStatus::Cancelled, "cancelled", "the core graph was cancelled", op, name);
        } catch (const Stop&) {
            throw;
        } catch (const std::exception& e) {
            halt(ProgramTerminalStatus::Failed, "graph_failed", e.what(), op, "", 0, json{{"graph", name}});
        }
        steps += res.execution_trace.size();
        if (resume_with) tokens += static_cast<std::uint64_t>(std::max(0, res.usage.total_tokens));
        if (b.max_core_steps && rec->usage.core_steps + steps.load() > b.max_core_steps) {
            budget_exhausted("max_core_steps", b.max_core_steps, op);
        }
        if (b.model_tokens && rec->usage.model_tokens + tokens.load() > b.model_tokens) {
            budget_exhausted("model_tokens", b.model_tokens, op);
        }
        if (res.max_steps_exhausted()) {
            if (b.max_core_steps && steps_left <= 10000) budget_exhausted("max_core_steps", b.max_core_steps, op);
            halt(ProgramTerminalStatus::Failed, "graph_failed", "core graph '" + name + "' did not finish in 10000 steps",
                 op);
        }
        if (res.interrupted) {
            if (!interrupted_out) {
                halt(ProgramTerminalStatus::Failed, "program_error",
                     "core graph '" + name + "' paused for input inside parallel work", op, res.interrupt_node);
            }
            *interrupted_out = std::move(res);
            return nullptr;
        }
        json out = res.output;
        if (out.is_object()) out.erase("_zelmarik");
        return out;
    }
};

Frame& frame_of(JSContext* ctx) { return *static_cast<Frame*>(JS_GetContextOpaque(ctx)); }

std::string stringify(Frame& f, JSValueConst v) {
    JSValue s = JS_Call(f.box->ctx(), f.stringify, JS_UNDEFINED, 1, &v);
    if (JS_IsException(s)) throw std::runtime_error("value is not JSON");
    if (JS_IsUndefined(s)) return "null";
    size_t len = 0;
    const char* c = JS_ToCStringLen(f.box->ctx(), &len, s);
    JS_FreeValue(f.box->ctx(), s);
    if (!c) throw std::runtime_error("value is not JSON");
    std::string out(c, len);
    JS_FreeCString(f.box->ctx(), c);
    return out;
}

json to_json(Frame& f, JSValueConst v) { return json::parse(stringify(f, v)); }

JSValue from_json(JSContext* ctx, const json& v) {
    const std::string text = v.dump();
    return JS_ParseJSON(ctx, text.c_str(), text.size(), "<result>");
}

// Ends the evaluation: the error cannot be caught by the program.
JSValue throw_stop(JSContext* ctx, Job& job, Stop stop) {
    job.stop = std::move(stop);
    JSValue err = JS_NewError(ctx);
    JS_SetPropertyStr(ctx, err, "message", JS_NewString(ctx, job.stop->failure.message.c_str()));
    JS_SetUncatchableError(ctx, err);
    return JS_Throw(ctx, err);
}

// A journaled operation: replayed from the journal when it is there.
template <class Execute>
JSValue operation(JSContext* ctx, const std::string& kind, const json& args, Execute&& execute) {
    Frame& f = frame_of(ctx);
    Job& job = *f.job;
    try {
        job.check_alive();
        const std::size_t idx = job.next_op++;
        const std::string op = "op" + std::to_string(idx + 1);
        const std::string key = canonical::dump(args);
        RunRecord& rec = *job.rec;
        std::unique_lock lock(rec.m);
        if (idx < rec.journal.size()) {
            const JournalEntry& e = rec.journal[idx];
            if (e.kind != kind || e.key != key) {
                job.halt(ProgramTerminalStatus::CheckpointIncompatible, "checkpoint_incompatible",
                         "replay reached " + kind + " where the journal has " + e.kind + " at " + op, op);
            }
            json result = e.result;
            lock.unlock();
            job.note(op + " " + kind);
            return kind == "child" ? execute(op, idx, std::optional<json>()) : from_json(ctx, result);
        }
        std::optional<json> resume_with;
        if (rec.paused) {
            if (rec.pending_kind != kind || rec.pending_key != key) {
                job.halt(ProgramTerminalStatus::CheckpointIncompatible, "checkpoint_incompatible",
                         "replay reached " + kind + " where the run paused at " + rec.pending_kind, op);
            }
            resume_with = job.resume_value;
            rec.paused = false;
        }
        lock.unlock();
        const RunBudget& b = rec.budget;
        if (!resume_with && b.max_program_operations &&
            rec.usage.program_operations + job.ops.load() >= b.max_program_operations) {
            job.budget_exhausted("max_program_operations", b.max_program_operations, op);
        }
        if (!resume_with) job.ops += 1;
        job.note(op + " " + kind);
        if (kind == "child") {
            lock.lock();
            rec.journal.push_back({kind, key, nullptr});
            lock.unlock();
            return execute(op, idx, resume_with);
        }
        return execute(op, idx, resume_with);
    } catch (const Stop& s) {
        return throw_stop(ctx, job, s);
    }
}

void journal(Job& job, const std::string& kind, const json& args, const json& result) {
    std::lock_guard lock(job.rec->m);
    job.rec->journal.push_back({kind, canonical::dump(args), result});
}

std::string arg_text(JSContext* ctx, int argc, JSValueConst* argv, int i) {
    if (i >= argc || !JS_IsString(argv[i])) return {};
    size_t len = 0;
    const char* c = JS_ToCStringLen(ctx, &len, argv[i]);
    std::string out(c ? c : "", c ? len : 0);
    if (c) JS_FreeCString(ctx, c);
    return out;
}

json evaluate(Job& job, const json& input, std::uint32_t depth);

JSValue cmd_run(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
    Frame& f = frame_of(ctx);
    if (argc < 1 || !JS_IsString(argv[0])) return JS_ThrowTypeError(ctx, "cmd.run(graph, input): graph must be a string");
    const std::string name = arg_text(ctx, argc, argv, 0);
    json input;
    try {
        input = argc > 1 ? to_json(f, argv[1]) : json::object();
    } catch (...) {
        return JS_ThrowTypeError(ctx, "cmd.run(graph, input): input is not JSON");
    }
    json args{{"graph", name}, {"input", input}};
    return operation(ctx, "run", args, [&](const std::string& op, std::size_t idx, std::optional<json> resume_with) {
        Job& job = *f.job;
        const std::string thread = job.rec->run_id + ":" + op;
        graph::RunResult paused;
        json out = job.run_graph(name, input, op, thread, resume_with, &paused);
        if (paused.interrupted) {
            std::lock_guard lock(job.rec->m);
            job.rec->paused = true;
            job.rec->pending_kind = "run";
            job.rec->pending_key = canonical::dump(args);
            job.rec->pending_id = "pending_" + job.rec->run_id.substr(4) + "_" + std::to_string(idx + 1);
            job.rec->pending_thread = thread;
            job.halt(ProgramTerminalStatus::Interrupted, "interrupted",
                     "core graph '" + name + "' paused for input at node '" + paused.interrupt_node + "'", op,
                     paused.interrupt_node, 0,
                     json{{"pending_id", job.rec->pending_id}, {"payload", paused.interrupt_value}, {"graph", name}});
        }
        journal(job, "run", args, out);
        return from_json(ctx, out);
    });
}

JSValue cmd_ask(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
    Frame& f = frame_of(ctx);
    json payload;
    try {
        payload = argc > 0 ? to_json(f, argv[0]) : json(nullptr);
    } catch (...) {
        return JS_ThrowTypeError(ctx, "cmd.ask(payload): payload is not JSON");
    }
    json args{{"payload", payload}};
    return operation(ctx, "ask", args, [&](const std::string& op, std::size_t idx, std::optional<json> resume_with) {
        Job& job = *f.job;
        if (resume_with) {
            journal(job, "ask", args, *resume_with);
            return from_json(ctx, *resume_with);
        }
        std::lock_guard lock(job.rec->m);
        job.rec->paused = true;
        job.rec->pending_kind = "ask";
        job.rec->pending_key = canonical::dump(args);
        job.rec->pending_id = "pending_" + job.rec->run_id.substr(4) + "_" + std::to_string(idx + 1);
        job.halt(ProgramTerminalStatus::Interrupted, "interrupted", "the program asks for input", op, "", 0,
                 json{{"pending_id", job.rec->pending_id}, {"payload", payload}});
    });
}

JSValue cmd_parallel(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
    Frame& f = frame_of(ctx);
    json items;
    try {
        items = argc > 0 ? to_json(f, argv[0]) : json();
    } catch (...) {
        items = json();
    }
    bool ok = items.is_array();
    for (const auto& it : items) ok = ok && it.is_array() && !it.empty() && it[0].is_string();
    if (!ok) return JS_ThrowTypeError(ctx, "cmd.parallel(items): items must be a list of [graph, input] pairs");
    json args{{"parallel", items}};
    return operation(ctx, "parallel", args, [&](const std::string& op, std::size_t, std::optional<json>) {
        Job& job = *f.job;
        const std::size_t n = items.size();
        const std::size_t width = job.rec->budget.max_concurrency
                                      ? std::min<std::size_t>(n, job.rec->budget.max_concurrency)
                                      : n;
        std::vector<json> outs(n);
        std::vector<std::exception_ptr> errors(n);
        for (std::size_t start = 0; start < n; start += std::max<std::size_t>(width, 1)) {
            const std::size_t end = std::min(n, start + std::max<std::size_t>(width, 1));
            std::uint32_t wave = static_cast<std::uint32_t>(end - start);
            std::uint32_t prev = job.peak.load();
            while (wave > prev && !job.peak.compare_exchange_weak(prev, wave)) {
            }
            std::vector<std::thread> threads;
            for (std::size_t i = start; i < end; ++i) {
                threads.emplace_back([&, i] {
                    EngineThreadScope scope;
                    try {
                        const json& it = items[i];
                        outs[i] = job.run_graph(it[0].get<std::string>(), it.size() > 1 ? it[1] : json::object(), op,
                                                job.rec->run_id + ":" + op + ":" + std::to_string(i), std::nullopt,
                                                nullptr);
                    } catch (...) {
                        errors[i] = std::current_exception();
                    }
                });
            }
            {
                BlockingRegion region;
                for (auto& t : threads) t.join();
            }
            for (auto& e : errors) {
                if (e) std::rethrow_exception(e);
            }
        }
        json result = json::array();
        for (auto& o : outs) result.push_back(std::move(o));
        journal(job, "parallel", args, result);
        return from_json(ctx, result);
    });
}

JSValue cmd_child(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
    Frame& f = frame_of(ctx);
    json input;
    try {
        input = argc > 0 ? to_json(f, argv[0]) : json(nullptr);
    } catch (...) {
        return JS_ThrowTypeError(ctx, "cmd.child(input): input is not JSON");
    }
    json args{{"input", input}};
    return operation(ctx, "child", args, [&](const std::string& op, std::size_t, std::optional<json>) {
        Job& job = *f.job;
        const RunBudget& b = job.rec->budget;
        if (b.max_child_depth && f.depth + 1 > b.max_child_depth) {
            job.budget_exhausted("max_child_depth", b.max_child_depth, op);
        }
        if (b.max_total_children && job.children.load() + 1 > b.max_total_children) {
            job.budget_exhausted("max_total_children", b.max_total_children, op);
        }
        job.children += 1;
        json out = evaluate(job, input, f.depth + 1);
        return from_json(ctx, out);
    });
}

JSValue cmd_compile(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
    Frame& f = frame_of(ctx);
    if (argc < 1 || !JS_IsString(argv[0])) return JS_ThrowTypeError(ctx, "cmd.compile(text): text must be a string");
    const std::string text = arg_text(ctx, argc, argv, 0);
    json args{{"text", text}};
    return operation(ctx, "compile", args, [&](const std::string& op, std::size_t, std::optional<json>) {
        Job& job = *f.job;
        const RunBudget& b = job.rec->budget;
        if (b.max_dynamic_compiles && job.compiles.load() + 1 > b.max_dynamic_compiles) {
            job.budget_exhausted("max_dynamic_compiles", b.max_dynamic_compiles, op);
        }
        job.compiles += 1;
        json result;
        try {
            auto bundle = job.rt->config.compiler->compile(
                ProgramSource::from_javascript(job.rec->run_id + ":" + op, text, {}, {}, {}));
            json names = json::array();
            for (const auto& d : bundle.sealed_core_definitions()) names.push_back(d.name);
            result = json{{"ok", true}, {"bundle_id", bundle.id()}, {"graphs", names}};
        } catch (const ProgramCompileError& e) {
            result = json{{"ok", false}, {"error", e.what()}};
        }
        journal(job, "compile", args, result);
        return from_json(ctx, result);
    });
}

// Evaluates the program's code and calls its entry with `input`.
json evaluate(Job& job, const json& input, std::uint32_t depth) {
    const ProgramCompilerConfig& cc = job.rt->config.compiler->config();
    SandboxLimits limits;
    limits.memory_limit_bytes = cc.memory_limit_bytes;
    limits.stack_limit_bytes = cc.stack_limit_bytes;
    limits.deadline = std::min(job.state->deadline, Clock::now() + std::chrono::milliseconds(cc.max_evaluation_ms));
    limits.stop = &job.state->stop;
    Sandbox box(limits);
    JSContext* ctx = box.ctx();
    Frame frame{&job, &box, depth};
    JS_SetContextOpaque(ctx, &frame);

    JsFailure failure;
    JSValue prelude = JS_UNDEFINED;
    if (!box.eval_script(prelude_text(), "<builder>", prelude, failure)) {
        job.halt(ProgramTerminalStatus::Failed, "program_error", "the program builder could not start");
    }
    frame.stringify = JS_GetPropertyStr(ctx, prelude, "stringify");
    JSValue entry_getter = JS_GetPropertyStr(ctx, prelude, "entry");
    JS_FreeValue(ctx, prelude);
    struct Cleanup {
        JSContext* ctx;
        Frame& f;
        JSValue& getter;
        ~Cleanup() {
            JS_FreeValue(ctx, f.stringify);
            JS_FreeValue(ctx, getter);
        }
    } cleanup{ctx, frame, entry_getter};

    auto fail = [&](const JsFailure& jf) {
        if (job.stop) throw *job.stop;
        if (jf.kind == JsFailure::Kind::Timeout || box.timed_out()) {
            job.check_alive();
            job.halt(ProgramTerminalStatus::TimedOut, "timed_out", "the program ran past its evaluation time limit");
        }
        job.check_alive();
        job.halt(ProgramTerminalStatus::Failed, "program_error", jf.message + " at " + jf.location);
    };

    JSValue ignored = JS_UNDEFINED;
    if (!box.eval_script(job.rec->bundle->code(), Sandbox::program_filename(), ignored, failure)) fail(failure);
    JS_FreeValue(ctx, ignored);

    JSValue fn = JS_Call(ctx, entry_getter, JS_UNDEFINED, 0, nullptr);
    if (!JS_IsFunction(ctx, fn)) {
        JS_FreeValue(ctx, fn);
        job.halt(ProgramTerminalStatus::Failed, "program_error", "the program has no entry(fn)");
    }
    JSValue cmd = JS_NewObject(ctx);
    JS_SetPropertyStr(ctx, cmd, "run", JS_NewCFunction(ctx, cmd_run, "run", 2));
    JS_SetPropertyStr(ctx, cmd, "ask", JS_NewCFunction(ctx, cmd_ask, "ask", 1));
    JS_SetPropertyStr(ctx, cmd, "parallel", JS_NewCFunction(ctx, cmd_parallel, "parallel", 1));
    JS_SetPropertyStr(ctx, cmd, "child", JS_NewCFunction(ctx, cmd_child, "child", 1));
    JS_SetPropertyStr(ctx, cmd, "compile", JS_NewCFunction(ctx, cmd_compile, "compile", 1));
    JSValue argv[2] = {from_json(ctx, input), cmd};
    JSValue ret = JS_Call(ctx, fn, JS_UNDEFINED, 2, argv);
    JS_FreeValue(ctx, argv[0]);
    JS_FreeValue(ctx, argv[1]);
    JS_FreeValue(ctx, fn);
    if (JS_IsException(ret)) fail(box.take_exception());
    struct FreeRet {
        JSContext* ctx;
        JSValue& v;
        ~FreeRet() { JS_FreeValue(ctx, v); }
    } free_ret{ctx, ret};

    if (!box.run_jobs(failure)) fail(failure);
    if (job.stop) throw *job.stop;
    json out;
    if (JS_IsPromise(ret)) {
        switch (JS_PromiseState(ctx, ret)) {
            case JS_PROMISE_FULFILLED: {
                JSValue v = JS_PromiseResult(ctx, ret);
                try {
                    out = to_json(frame, v);
                } catch (...) {
                    JS_FreeValue(ctx, v);
                    job.halt(ProgramTerminalStatus::Failed, "program_error", "the entry's result is not JSON");
                }
                JS_FreeValue(ctx, v);
                break;
            }
            case JS_PROMISE_REJECTED: {
                JSValue v = JS_PromiseResult(ctx, ret);
                std::string msg = box.to_std_string(v);
                JS_FreeValue(ctx, v);
                job.halt(ProgramTerminalStatus::Failed, "program_error", msg);
            }
            default: job.halt(ProgramTerminalStatus::Failed, "program_error", "the entry's promise never settled");
        }
    } else {
        try {
            out = to_json(frame, ret);
        } catch (...) {
            job.halt(ProgramTerminalStatus::Failed, "program_error", "the entry's result is not JSON");
        }
    }
    return out;
}

}  // namespace

ProgramHandle ProgramRuntime::Impl::begin(std::shared_ptr<RunRecord> rec, std::optional<json> resume_value) {
    auto state = std::make_shared<ProgramHandle::State>();
    state->run_id = rec->run_id;
    state->version_id = rec->version->id();
    {
        std::lock_guard lock(rec->m);
        state->attempt = ++rec->attempts;
        rec->running = true;
    }
    auto job = std::make_shared<Job>();
    job->rt = this;
    job->rec = rec;
    job->state = state;
    job->resume_value = std::move(resume_value);
    job->started = Clock::now();
    const std::uint64_t wall = rec->budget.wall_time_ms;
    if (wall) {
        const std::uint64_t spent = rec->usage.wall_time_ms;
        const auto ms = std::chrono::milliseconds(spent >= wall ? 0 : std::min<std::uint64_t>(wall - spent, 1ull << 40));
        state->deadline = job->started + ms;
    }
    std::weak_ptr<Job> weak = job;
    state->terminal = [weak, rid = rec->run_id, vid = state->version_id](ProgramTerminalStatus s, ProgramFailure f) {
        if (auto j = weak.lock()) return j->result(s, nullptr, std::move(f));
        return ProgramResult::make(rid, vid, s, nullptr, {}, {}, {}, std::move(f));
    };
    submit(state, [job] {
        ProgramResult result = [&] {
            try {
                json out = evaluate(*job, job->rec->input, 0);
                return job->result(ProgramTerminalStatus::Completed, std::move(out), std::nullopt);
            } catch (const Stop& s) {
                return job->result(s.status, nullptr, s.failure);
            } catch (const std::exception& e) {
                return job->result(ProgramTerminalStatus::Failed, nullptr,
                                   ProgramFailure{"failed", e.what(), "", "", 0, nullptr});
            }
        }();
        {
            std::lock_guard lock(job->rec->m);
            job->rec->usage = result.usage();
            job->rec->running = false;
            if (result.status() != ProgramTerminalStatus::Interrupted) job->rec->paused = false;
        }
        job->state->finish(std::move(result));
    });
    return ProgramHandle(state);
}

ProgramRuntime::ProgramRuntime(RuntimeConfig config) : impl_(std::make_shared<Impl>(std::move(config))) {
    if (!impl_->config.catalog || !impl_->config.transitions || !impl_->config.compiler) {
        throw std::invalid_argument("zelmarik: program runtime needs a catalog, a transition store and a compiler");
    }
    impl_->launch();
}

ProgramRuntime::~ProgramRuntime() { impl_->shutdown(); }
void ProgramRuntime::shutdown() { impl_->shutdown(); }

ProgramHandle ProgramRuntime::start(std::string_view owner_scope, const ProgramVersion& version,
                                    const ProgramInvocation& invocation) {
    auto found = impl_->config.catalog->find(version.id());
    if (!found || found->first.ownership_scope() != owner_scope) {
        throw std::invalid_argument("zelmarik: program version " + version.id() +
                                    " is not admitted in this owner scope");
    }
    auto rec = std::make_shared<RunRecord>();
    rec->run_id = new_run_id();
    rec->owner = std::string(owner_scope);
    rec->trace_id = invocation.trace_id;
    rec->version = found->first;
    rec->bundle = found->second;
    rec->input = invocation.input;
    rec->budget = effective_budget(impl_->config.ceiling, invocation.budget);
    {
        auto& t = impl_->config.transitions->impl();
        std::lock_guard lock(t.m);
        t.runs.emplace(rec->run_id, rec);
    }
    return impl_->begin(std::move(rec), std::nullopt);
}

ProgramResult ProgramRuntime::run(std::string_view owner_scope, const ProgramVersion& version,
                                  const ProgramInvocation& invocation) {
    return start(owner_scope, version, invocation).wait();
}

ProgramHandle ProgramRuntime::resume(std::string_view owner_scope, const std::string& run_id,
                                     const ProgramResume& resume) {
    auto rec = impl_->record(owner_scope, run_id);
    {
        std::lock_guard lock(rec->m);
        if (rec->running || !rec->paused) {
            throw std::invalid_argument("zelmarik: run '" + run_id + "' is not waiting for input");
        }
        if (!resume.pending_id.empty() && resume.pending_id != rec->pending_id) {
            throw std::invalid_argument("zelmarik: run '" + run_id + "' is not waiting on '" + resume.pending_id + "'");
        }
        if (!resume.trace_id.empty()) rec->trace_id = resume.trace_id;
    }
    return impl_->begin(std::move(rec), resume.value);
}

}  // namespace zelmarik::program
