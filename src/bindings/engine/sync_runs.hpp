#pragma once
// How the synchronous runs (run, run_stream, resume, resume_from) hold the
// interpreter lock.
//
// The calling thread keeps the lock while the run works on it: Python nodes,
// reducers, conditions and callbacks that run inline on that thread take it
// again for free, instead of handing it to another Python thread and waiting
// to get it back around every call. The run lets it go wherever it waits:
// for pool tasks, timers, model calls and other engine threads (the engine's
// blocking regions), and, at most once per switch interval, between steps, so
// other Python threads keep running. A checkpoint store that does its own
// I/O (SQLite, PostgreSQL) is not waited for with the lock held: a run of an
// engine with such a store lets go of the lock for the whole engine call.
#include <type_traits>
#include <utility>

#include <zelmarik/core/engine/engine.hpp>

#include "engine/async_runtime.hpp"
#include "engine/checkpoints.hpp"
#include "module/signal_checks.hpp"
#include "module/thread_state.hpp"

namespace zelmarik::pybind {

// The run's own copy of a caller's configuration (another Python thread may
// change the caller's record while the run goes on without the lock; the
// token and usage totals are shared pointers, so they stay shared). An empty
// input is left out (null): the run reads null as no input, and copying an
// empty object costs an allocation. Every member is named here, so that the
// copy never falls back on a member's default.
inline graph::RunConfig own_run_config(const graph::RunConfig& c) {
    return graph::RunConfig{
        .thread_id = c.thread_id,
        .input = c.input.is_object() && c.input.empty() ? zelmarik::json() : c.input,
        .max_steps = c.max_steps,
        .stream_mode = c.stream_mode,
        .cancel_token = c.cancel_token,
        .usage = c.usage,
        .model_token_budget = c.model_token_budget,
        .resources = c.resources,
        .resume_if_exists = c.resume_if_exists,
    };
}

// The configuration of a synchronous run started by a Python node of another
// run (inner.run() inside run(input)): the run is nested in that run, as an
// awaitable run started there is. Its token is a new one that hears both the
// outer run's token (its cancel, its deadline, Ctrl-C) and the caller's, so
// stopping the outer run stops this one too. Elsewhere: config unchanged.
inline graph::RunConfig nested_in_running_node(graph::RunConfig config) {
    const graph::RunContext* outer = running_node_context();
    if (outer == nullptr || !outer->run_token) return config;
    auto token = std::make_shared<graph::CancelToken>();
    outer->run_token->add_child(token);
    if (config.cancel_token) config.cancel_token->add_child(token);
    config.cancel_token = std::move(token);
    return config;
}

// A run that paused without a checkpoint to resume from (no checkpoint store,
// or no thread_id) can never be resumed: say so with a RuntimeWarning. With
// the interpreter lock held. `raise` false: a warnings filter that turns it
// into an error is ignored (the result is handed on regardless).
inline void warn_if_unresumable(const graph::RunResult& result, bool raise = true) {
    if (!result.interrupted || !result.checkpoint_id.empty()) return;
    const std::string text = "zelmarik: the run was interrupted (at node '" + result.interrupt_node +
                             "') with no checkpoint to resume from: give the engine a checkpoint store and the "
                             "run a thread_id to resume it later";
    // A warning runs Python code (filters, showwarning): the parking way.
    if (c_call_parking([&] { return PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1); }) != 0) {
        if (raise) ::zelmarik::pybind::throw_python_failure();
        PyErr_Clear();
    }
}

//
// On the main thread the run answers Ctrl-C (module/signal_checks.hpp): the
// engine's run loop looks for signals while it waits, cancels the run when a
// handler raises, and the handler's exception is raised here.
template <class F>
auto run_synchronously(const graph::GraphEngine& engine, F&& call) {
    auto result = answering_signals([&] {
        if (!store_waits_on_io(engine.get_checkpoint_store().get())) {
            return std::forward<F>(call)();
        }
        LockReleased release;
        return std::forward<F>(call)();
    });
    if constexpr (std::is_same_v<decltype(result), graph::RunResult>) warn_if_unresumable(result);
    return result;
}

}  // namespace zelmarik::pybind
