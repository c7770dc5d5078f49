// One attempt of a program run: its sandbox, its journal of operations and the
// core graphs it runs, within the run's budget.
#include "attempt.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include <pthread.h>

#include <zelmarik/core/graph/cancel.hpp>
#include <zelmarik/core/usage.hpp>

namespace zelmarik::program::detail {

// Runs (or resumes) one sealed core graph; any thread.
std::string Job::error_text(std::exception_ptr error) const {
    if (rt->config.describe_error) {
        try {
            std::string text = rt->config.describe_error(error);
            if (!text.empty()) return text;
        } catch (...) {
        }
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::string text = e.what();
        return text.substr(0, text.find('\n'));
    } catch (...) {
    }
    return "unknown error";
}

json Job::run_graph(const std::string& name, const json& input, const std::string& op, const std::string& thread_id,
                    const std::optional<json>& resume_with, graph::RunResult* interrupted_out, SharedBudget* share) {
    const SealedCoreDefinition& def = find_graph(name, op);
    auto engine = rt->config.catalog->config().engines->get(def, rt->config.checkpoints, rt->config.node_context);
    const RunBudget& b = rec->budget;
    // A graph run alone counts its node runs as the items of a cmd.parallel
    // do, through a budget of its own: every node start and every retry
    // attempt counts at once, whatever its outcome, and the start that
    // passes max_core_steps stops the graph.
    SharedBudget own;
    SharedBudget& sb = share ? *share : own;
    // What the run used before this graph: the finished attempts, this
    // attempt's finished graphs and, for a parallel item, what the items
    // have used so far.
    const std::uint64_t base_steps = rec->usage.core_steps + steps.load();
    const std::uint64_t base_tokens = rec->usage.model_tokens + tokens.load();
    const auto shared_tokens = [&] {
        return share ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, share->usage->total_tokens())) : 0;
    };
    const std::uint64_t used_steps = base_steps + sb.steps.load();
    if (b.max_core_steps && used_steps >= b.max_core_steps) budget_exhausted("max_core_steps", b.max_core_steps, op);
    const std::uint64_t used_tokens = base_tokens + shared_tokens();
    if (b.model_tokens && used_tokens >= b.model_tokens) budget_exhausted("model_tokens", b.model_tokens, op);
    const auto reached = [&] {
        if (const char* field = sb.reached.load()) {
            budget_exhausted(field, std::string_view(field) == "max_core_steps" ? b.max_core_steps : b.model_tokens,
                             op);
        }
    };

    // The one run configuration of a core graph, for its first run and for
    // its resume alike: what is left of the run's steps and tokens, its
    // cancel, its deadline.
    graph::RunConfig cfg;
    cfg.thread_id = thread_id;
    if (!resume_with) {
        std::lock_guard lock(rec->m);
        rec->graph_threads.push_back(thread_id);
    }
    // The graph's checkpoints count against the run's memory limit.
    rt->graphs->open(thread_id, rec->memory);
    cfg.input = input.is_object() ? input : json{{"input", input}};
    const std::uint64_t steps_left = b.max_core_steps ? b.max_core_steps - used_steps : 10000;
    cfg.max_steps = static_cast<std::int32_t>(std::min<std::uint64_t>(steps_left, 10000));
    cfg.cancel_token = state->token;
    cfg.model_token_budget = b.model_tokens ? b.model_tokens - used_tokens : 0;
    cfg.usage = sb.usage;
    graph::RunMetadata md;
    if (state->deadline != Clock::time_point::max()) md.deadline = state->deadline;
    md.run_id = rec->run_id;
    md.owner_scope = rec->owner;
    md.trace_id = rec->trace_id;
    // The nodes the graph starts (each attempt of each), counted as they
    // start: a graph that ends in an error (a node's failure, the run's
    // memory limit, a stop) ran them too. Past a limit the budget's token
    // stops the graph (every item of a parallel) at its next check; the
    // nodes already started in that super-step may finish.
    cfg.stream_mode = graph::StreamMode::EVENTS;
    md.budget_cancel_token = sb.token;
    const bool shared_tokens_count = share != nullptr;
    graph::EventCallback on_event = [&b, &sb, base_steps, base_tokens, shared_tokens_count](const graph::GraphEvent& e) {
        if (e.type != graph::GraphEvent::Type::NODE_START) return;
        const std::uint64_t started = sb.steps.fetch_add(1) + 1;
        const char* field = nullptr;
        if (b.max_core_steps && base_steps + started > b.max_core_steps) field = "max_core_steps";
        if (!field && shared_tokens_count && b.model_tokens) {
            const auto used = static_cast<std::uint64_t>(std::max<std::int64_t>(0, sb.usage->total_tokens()));
            if (base_tokens + used >= b.model_tokens) field = "model_tokens";
        }
        if (!field) return;
        const char* none = nullptr;
        sb.reached.compare_exchange_strong(none, field);
        sb.token->cancel();
    };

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

    // A checkpoint (or a node's recorded writes) the run could not keep.
    const auto out_of_memory = [&](const GraphMemoryExceeded& e, const std::string& node) {
        halt(ProgramTerminalStatus::Failed, "program_error",
             "the run cannot keep the checkpoints of core graph '" + name + "' at " + op + ": " + e.what(), op, node, 0,
             json{{"graph", name}});
    };
    graph::RunResult res;
    // A graph run alone adds its node runs and tokens to the attempt's
    // usage whether it finished or not (a parallel's items add theirs once
    // for all items, when they have finished).
    // While it runs, the attempt's usage counts it in flight.
    struct Count {
        Job& job;
        SharedBudget& own;
        bool on;
        Count(Job& j, SharedBudget& b, bool alone) : job(j), own(b), on(alone) {
            if (on) job.fly(own);
        }
        void flush() {
            if (!on) return;
            on = false;
            job.land(own);
        }
        ~Count() { flush(); }
    } count{*this, own, share == nullptr};
    try {
        res = resume_with ? engine->resume(cfg, *resume_with, on_event, md) : engine->run(cfg, md, on_event);
    } catch (const graph::NodeExecutionError& e) {
        count.flush();
        // A node's writes the run could not keep (recorded as it finished).
        if (e.cause()) {
            try {
                std::rethrow_exception(e.cause());
            } catch (const GraphMemoryExceeded& m) {
                out_of_memory(m, e.node());
            } catch (...) {
            }
        }
        reached();
        if (b.model_tokens && rec->usage.model_tokens + tokens.load() + shared_tokens() >= b.model_tokens) {
            budget_exhausted("model_tokens", b.model_tokens, op);
        }
        std::string message = e.what();
        if (e.cause()) message += ": " + error_text(e.cause());
        halt(ProgramTerminalStatus::Failed, "node_failed", message, op, e.node(),
             static_cast<std::uint32_t>(std::max(0, e.attempts())), json{{"graph", name}});
    } catch (const graph::CancelledException&) {
        count.flush();
        check_alive();
        reached();
        halt(ProgramTerminalStatus::Cancelled, "cancelled", "the core graph was cancelled", op, name);
    } catch (const GraphMemoryExceeded& e) {
        out_of_memory(e, "");
    } catch (const Stop&) {
        throw;
    } catch (const std::exception&) {
        halt(ProgramTerminalStatus::Failed, "graph_failed", error_text(std::current_exception()), op, "", 0,
             json{{"graph", name}});
    }
    count.flush();
    reached();
    if (!share) {
        if (b.max_core_steps && rec->usage.core_steps + steps.load() > b.max_core_steps) {
            budget_exhausted("max_core_steps", b.max_core_steps, op);
        }
        if (b.model_tokens && rec->usage.model_tokens + tokens.load() > b.model_tokens) {
            budget_exhausted("model_tokens", b.model_tokens, op);
        }
    }
    if (res.max_steps_exhausted) {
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
    // A finished graph's result goes to the journal; its checkpoints are
    // never read again (replay returns the journaled result), so they go now
    // instead of piling up for the rest of the run.
    forget_graph_thread(thread_id);
    json out = res.output;
    if (out.is_object()) out.erase("_zelmarik");
    return out;
}

void Job::forget_graph_thread(const std::string& thread_id) {
    {
        std::lock_guard lock(rec->m);
        auto& threads = rec->graph_threads;
        auto it = std::find(threads.rbegin(), threads.rend(), thread_id);
        if (it == threads.rend()) return;
        threads.erase(std::next(it).base());
    }
    if (!rt->config.checkpoints) return;
    try {
        rt->config.checkpoints->delete_thread(thread_id);
    } catch (...) {
        // A store that cannot forget keeps them until the run ends.
    }
}

namespace {

constexpr std::size_t kStackMargin = 256 * 1024;
constexpr std::size_t kMinChildStack = 64 * 1024;

// Bytes of the calling thread's stack below this call.
std::size_t stack_left() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return SIZE_MAX;
    void* low = nullptr;
    std::size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0) return SIZE_MAX;
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const auto bottom = reinterpret_cast<std::uintptr_t>(low);
    return here > bottom ? here - bottom : 0;
}

}  // namespace

ProgramResult safe_result(const Job& job, ProgramTerminalStatus status, json output,
                          std::optional<ProgramFailure> failure) noexcept {
    try {
        return job.result(status, std::move(output), std::move(failure));
    } catch (const std::exception& e) {
        try {
            ProgramFailure f{"failed", std::string("the run's result could not be recorded: ") + e.what(), "", "", 0,
                             nullptr};
            ProgramUsage u = job.usage();
            return ProgramResult::make(job.rec->run_id, job.rec->version->id(), ProgramTerminalStatus::Failed,
                                       nullptr, u, job.remaining(u), {}, std::move(f));
        } catch (...) {
        }
    } catch (...) {
    }
    return ProgramResult::make(job.rec->run_id, job.rec->version->id(), ProgramTerminalStatus::Failed, nullptr, {}, {},
                               {}, ProgramFailure{"failed", "the run's result could not be recorded", "", "", 0, nullptr});
}

json evaluate(Job& job, const json& input, std::uint32_t depth) {
    const ProgramCompilerConfig& cc = job.rt->config.compiler->config();
    if (depth > kMaxChildDepth) {
        job.halt(ProgramTerminalStatus::Failed, "program_error",
                 "child programs nest too deeply (more than " + std::to_string(kMaxChildDepth) + " levels)");
    }
    SandboxLimits limits;
    limits.memory_limit_bytes = cc.memory_limit_bytes;
    limits.stack_limit_bytes = cc.stack_limit_bytes;
    // A child's sandbox starts where its parent's call stands, on the same
    // thread: it gets what is left of the thread's stack, keeping room below
    // it for a compile and the frames the engine does not count.
    const std::size_t reserve = static_cast<std::size_t>(cc.stack_limit_bytes) + kStackMargin;
    const std::size_t left = stack_left();
    if (left < reserve + kMinChildStack) {
        job.halt(ProgramTerminalStatus::Failed, "program_error",
                 "child programs nest too deeply for the scheduler thread's stack (depth " + std::to_string(depth) +
                     ")");
    }
    limits.stack_limit_bytes = std::min<std::int64_t>(cc.stack_limit_bytes, static_cast<std::int64_t>(left - reserve));
    // A run's evaluation lasts as long as the run may: its deadline is the
    // run's wall-time budget (none when the budget is 0), the time spent in
    // core graphs included. The compiler's evaluation limit bounds compiles,
    // which hold the caller's lock; a run holds nothing of the caller's.
    limits.deadline = job.state->deadline;
    limits.stop = &job.state->stop;
    limits.halt = &job.halted;
    if (!job.memory) job.memory = std::make_unique<MemoryPool>(MemoryPool::for_limit(cc.memory_limit_bytes));
    limits.pool = job.memory.get();
    std::unique_ptr<Sandbox> sandbox;
    try {
        sandbox = std::make_unique<Sandbox>(limits);
    } catch (const std::exception&) {
        job.halt(ProgramTerminalStatus::Failed, "program_error",
                 "the run's sandboxes used more than its " + std::to_string(cc.memory_limit_bytes) +
                     " bytes of memory (depth " + std::to_string(depth) + ")");
    }
    Sandbox& box = *sandbox;
    // The entry's sandbox is torn down after the run's result is out (the
    // scheduler drops it), not before; a child's goes with the child.
    struct Park {
        Job& job;
        std::unique_ptr<Sandbox>& box;
        std::uint32_t depth;
        ~Park() {
            if (depth == 0) job.parked = std::move(box);
        }
    } park{job, sandbox, depth};
    JSContext* ctx = box.ctx();
    Frame frame{&job, &box, depth, JS_UNDEFINED, {}};
    JS_SetContextOpaque(ctx, &frame);

    // Every return from JavaScript, failed or not, passes here first: once
    // the attempt is stopped, the stop is its end, whatever the program did
    // with the error it got.
    auto check = [&] {
        if (job.stop) throw *job.stop;
        if (job.stopping() || box.should_stop()) {
            job.check_alive();
            if (box.out_of_memory()) job.halt(ProgramTerminalStatus::Failed, "program_error", "InternalError: out of memory");
            job.halt(ProgramTerminalStatus::TimedOut, "timed_out", "the program ran past its evaluation time limit");
        }
    };
    auto fail = [&](const JsFailure& jf) {
        if (jf.kind == JsFailure::Kind::OutOfMemory && !job.stop) {
            job.check_alive();
            job.halt(ProgramTerminalStatus::Failed, "program_error",
                     jf.location == "0:0" ? jf.message : jf.message + " at " + jf.location);
        }
        check();
        if (jf.kind == JsFailure::Kind::Timeout || jf.kind == JsFailure::Kind::Stopped || box.timed_out()) {
            job.check_alive();
            job.halt(ProgramTerminalStatus::TimedOut, "timed_out", "the program ran past its evaluation time limit");
        }
        job.check_alive();
        job.halt(ProgramTerminalStatus::Failed, "program_error", jf.message + " at " + jf.location);
    };

    JsFailure failure;
    JSValue prelude = JS_UNDEFINED;
    const Bytecode prelude_code = CodeCache::prelude();
    const bool prelude_ok = prelude_code ? box.eval_bytecode(*prelude_code, prelude, failure)
                                         : box.eval_script(prelude_text(), "<builder>", prelude, failure);
    if (!prelude_ok) {
        check();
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

    JSValue ignored = JS_UNDEFINED;
    const Bytecode code = job.rt->code.program(*job.rec->bundle, limits);
    const bool evaluated = code ? box.eval_bytecode(*code, ignored, failure)
                                : box.eval_script(job.rec->bundle->code(), Sandbox::program_filename(), ignored, failure);
    if (!evaluated) fail(failure);
    JS_FreeValue(ctx, ignored);
    check();

    JSValue fn = JS_Call(ctx, entry_getter, JS_UNDEFINED, 0, nullptr);
    if (!JS_IsFunction(ctx, fn)) {
        JS_FreeValue(ctx, fn);
        check();
        job.halt(ProgramTerminalStatus::Failed, "program_error", "the program has no entry(fn)");
    }
    JSValue cmd = JS_NewObject(ctx);
    install_commands(ctx, cmd);
    JSValue argv[2] = {from_json(ctx, input), cmd};
    // A value the sandbox cannot hold ends the run before the entry sees it.
    if (JS_IsException(argv[0])) {
        JS_FreeValue(ctx, cmd);
        JS_FreeValue(ctx, fn);
        JS_FreeValue(ctx, JS_GetException(ctx));
        job.check_alive();
        job.halt(ProgramTerminalStatus::Failed, "program_error",
                 std::string(depth == 0 ? "the run's input" : "the child's input") +
                     " does not fit in the program's memory");
    }
    if (depth == 0 && job.resume_value) {
        JSValue trial = from_json(ctx, *job.resume_value);
        const bool fits = !JS_IsException(trial);
        JS_FreeValue(ctx, trial);
        if (!fits) {
            JS_FreeValue(ctx, argv[0]);
            JS_FreeValue(ctx, cmd);
            JS_FreeValue(ctx, fn);
            JS_FreeValue(ctx, JS_GetException(ctx));
            job.check_alive();
            job.halt(ProgramTerminalStatus::Failed, "program_error", "the resume value does not fit in the program's memory");
        }
    }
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
    check();

    if (!box.run_jobs(failure)) fail(failure);
    check();
    json out;
    auto result_of = [&](JSValueConst v) {
        try {
            out = to_json(frame, v, LoneSurrogates::replace);
        } catch (const std::exception& e) {
            check();
            job.halt(ProgramTerminalStatus::Failed, "program_error", std::string("the entry's result ") + e.what());
        }
        check();
    };
    if (JS_IsPromise(ret)) {
        switch (JS_PromiseState(ctx, ret)) {
            case JS_PROMISE_FULFILLED: {
                JSValue v = JS_PromiseResult(ctx, ret);
                struct FreeV {
                    JSContext* ctx;
                    JSValue v;
                    ~FreeV() { JS_FreeValue(ctx, v); }
                } free_v{ctx, v};
                result_of(v);
                break;
            }
            case JS_PROMISE_REJECTED: {
                // As a throw from a synchronous entry: the engine's text and
                // place, never the program's own formatting of its error.
                JSValue v = JS_PromiseResult(ctx, ret);
                JsFailure rejected = box.classify(v);
                if (rejected.kind == JsFailure::Kind::Exception && !JS_IsError(v)) {
                    rejected.message = "uncaught value: " + rejected.message;
                }
                JS_FreeValue(ctx, v);
                fail(rejected);  // throws
                break;
            }
            default: job.halt(ProgramTerminalStatus::Failed, "program_error", "the entry's promise never settled");
        }
    } else {
        result_of(ret);
    }
    return out;
}

}  // namespace zelmarik::program::detail
