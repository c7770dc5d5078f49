#pragma once
// One attempt of a run (internal): the evaluation of the program's entry in
// a sandbox, its usage, its trace and the stop that ends it.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <zelmarik/core/engine/engine.hpp>
#include <zelmarik/core/graph/cancel.hpp>
#include <zelmarik/core/usage.hpp>

#include "handle_state.hpp"
#include "journal_records.hpp"
#include "record_io.hpp"
#include "sandbox.hpp"
#include "scheduler.hpp"

namespace zelmarik::program::detail {

// Thrown by a command to end the evaluation with a status.
struct Stop {
    ProgramTerminalStatus status;
    ProgramFailure failure;
};

// Entries of a run's execution trace kept; later ones are counted.
inline constexpr std::size_t kTraceLimit = 10000;
// Deepest JSON value a command takes or an entry returns.
inline constexpr std::size_t kMaxValueDepth = 512;
// What one value handed from a program to the host may become there: its
// text plus 64 bytes for each value in it (about what the host's JSON tree
// spends on one), at most the memory of the program's own sandbox.
inline constexpr std::size_t kMaxConvertedBytes = 32u << 20;
inline constexpr std::size_t kConvertedValueBytes = 64;

// A value too large for the host: ends the run (it is not the program's
// TypeError to catch).
struct ValueTooLarge : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Children nest at most this deep, whatever the budget allows.
inline constexpr std::uint32_t kMaxChildDepth = 32;
// Threads that one cmd.parallel runs its items on, at most.
inline constexpr std::size_t kParallelPool = 8;

inline std::uint64_t left(std::uint64_t limit, std::uint64_t used) {
    return limit == 0 ? 0 : (used >= limit ? 0 : limit - used);
}

struct Job;

// What the items of one cmd.parallel share of the run's step and token
// budgets while they run: each node an item starts and each token it uses
// counts at once for all, and the first item to pass a limit stops them all
// (a node or model call already in flight in another item may finish).
struct SharedBudget {
    std::shared_ptr<graph::CancelToken> token = std::make_shared<graph::CancelToken>();
    std::shared_ptr<UsageAccumulator> usage = std::make_shared<UsageAccumulator>();
    std::atomic<std::uint64_t> steps{0};         // node executions the items started
    std::atomic<const char*> reached{nullptr};  // the field whose limit stopped them
};

// One evaluation of the program's entry (the run's, or a child's).
struct Frame {
    Job* job;
    Sandbox* box;
    std::uint32_t depth;
    JSValue stringify = JS_UNDEFINED;
    std::string op_key;  // the canonical arguments of the operation in progress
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
    // The budgets of the graphs running now (a graph run alone, or the items
    // of a cmd.parallel together): what they have used is part of the
    // attempt's usage until they land, when it moves into `steps` and
    // `tokens`, so a result made while they run (a cancel, the wall time, a
    // Ctrl-C) counts them as of then.
    mutable std::mutex flight_m;
    std::vector<const SharedBudget*> in_flight;
    mutable std::mutex trace_m;
    std::vector<std::string> trace;
    std::uint64_t trace_dropped = 0;  // entries past kTraceLimit, under trace_m
    // The first stop of the attempt (the program's thread only). Once it is
    // set, `halted` makes every sandbox of the attempt stop at its next
    // check and no further command runs.
    std::optional<Stop> stop;
    std::atomic<bool> halted{false};
    // The memory of all sandboxes of the attempt (the entry's and its
    // children's).
    std::unique_ptr<MemoryPool> memory;
    // The entry's sandbox once it has returned, dropped after the result is
    // out (declared after `memory`, which it draws from).
    std::unique_ptr<Sandbox> parked;

    void note(std::string entry) {
        std::lock_guard lock(trace_m);
        if (trace.size() < kTraceLimit) {
            trace.push_back(std::move(entry));
        } else {
            ++trace_dropped;
        }
    }
    // True once the attempt must not run anything more.
    bool stopping() const {
        return stop.has_value() || halted.load(std::memory_order_acquire) ||
               state->stop.load(std::memory_order_acquire);
    }

    // Counts `b` as in flight until land(b).
    void fly(const SharedBudget& b) {
        std::lock_guard lock(flight_m);
        in_flight.push_back(&b);
    }
    // Moves what `b` used into the attempt's counts (once).
    void land(const SharedBudget& b) {
        std::lock_guard lock(flight_m);
        auto it = std::find(in_flight.begin(), in_flight.end(), &b);
        if (it == in_flight.end()) return;
        in_flight.erase(it);
        steps += b.steps.load();
        tokens += tokens_of(b);
    }
    static std::uint64_t tokens_of(const SharedBudget& b) {
        return static_cast<std::uint64_t>(std::max<std::int64_t>(0, b.usage->total_tokens()));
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
        {
            std::lock_guard lock(flight_m);
            u.core_steps += steps.load();
            u.model_tokens += tokens.load();
            for (const SharedBudget* b : in_flight) {
                u.core_steps += b->steps.load();
                u.model_tokens += tokens_of(*b);
            }
        }
        u.peak_concurrency = std::max(u.peak_concurrency, peak.load());
        return u;
    }

    // The run's compiles so far, this attempt's included.
    std::uint64_t dynamic_compiles() const {
        std::lock_guard lock(rec->m);
        return rec->dynamic_compiles + compiles.load();
    }

    RunBudget remaining(const ProgramUsage& u) const {
        const RunBudget& b = rec->budget;
        RunBudget r = b;
        r.wall_time_ms = left(b.wall_time_ms, u.wall_time_ms);
        r.model_tokens = left(b.model_tokens, u.model_tokens);
        r.monetary_microunits = left(b.monetary_microunits, u.monetary_microunits);
        r.max_program_operations = left(b.max_program_operations, u.program_operations);
        r.max_core_steps = left(b.max_core_steps, u.core_steps);
        r.max_dynamic_compiles = left(b.max_dynamic_compiles, dynamic_compiles());
        r.max_total_children = left(b.max_total_children, children.load());
        return r;
    }

    ProgramResult result(ProgramTerminalStatus status, json output, std::optional<ProgramFailure> failure) const {
        ProgramUsage u = usage();
        std::vector<std::string> t;
        {
            std::lock_guard lock(trace_m);
            t = trace;
            if (trace_dropped) t.push_back("... " + std::to_string(trace_dropped) + " more operations");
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
             json{{"field", field}, {"limit", recorded(limit)}});
    }

    const SealedCoreDefinition& find_graph(const std::string& name, const std::string& op) const {
        if (const SealedCoreDefinition* d = rec->bundle->find_sealed(name)) return *d;
        halt_const(ProgramTerminalStatus::Failed, "program_error", "the program has no graph named '" + name + "'",
                   op);
    }
    [[noreturn]] void halt_const(ProgramTerminalStatus s, std::string code, std::string message,
                                 std::string op) const {
        throw Stop{s, ProgramFailure{std::move(code), std::move(message), std::move(op), "", 0, nullptr}};
    }

    bool effectful(const SealedCoreDefinition& d) const {
        const auto& registry = rt->config.catalog->config().registry;
        auto nodes = d.definition.find("nodes");
        if (nodes == d.definition.end() || !nodes->is_array()) return false;
        for (const auto& node : *nodes) {
            auto type = node.find("type");
            if (type == node.end() || !type->is_string()) continue;
            auto m = registry.find(ExecutableKind::Node, type->get_ref<const std::string&>());
            if (m && !m->declared_effects.empty()) return true;
        }
        return false;
    }

    // "Type: message" of an error a node or graph threw.
    std::string error_text(std::exception_ptr error) const;
    // Runs (or resumes) one sealed core graph; any thread.
    // The items of a cmd.parallel pass the budget they share.
    json run_graph(const std::string& name, const json& input, const std::string& op, const std::string& thread_id,
                   const std::optional<json>& resume_with, graph::RunResult* interrupted_out,
                   SharedBudget* share = nullptr);
    // Drops the checkpoints of a core graph that has finished.
    void forget_graph_thread(const std::string& thread_id);
};


Frame& frame_of(JSContext* ctx);
// Lone surrogates in a value handed to the host: a TypeError at a command's
// call, U+FFFD in the entry's result (which comes after the run's effects).
enum class LoneSurrogates { refuse, replace };
json to_json(Frame& f, JSValueConst v, LoneSurrogates lone = LoneSurrogates::refuse);
JSValue from_json(JSContext* ctx, const json& v);

// A terminal result that cannot fail: when the full result cannot be
// written (a value too deep or too large for the canonical text), the run
// ends Failed with a failure that says so.
ProgramResult safe_result(const Job& job, ProgramTerminalStatus status, json output,
                          std::optional<ProgramFailure> failure) noexcept;

// Evaluates the program's code and calls its entry with `input`.
json evaluate(Job& job, const json& input, std::uint32_t depth);
// Installs the cmd.* functions on `cmd`.
void install_commands(JSContext* ctx, JSValue cmd);

}  // namespace zelmarik::program::detail
