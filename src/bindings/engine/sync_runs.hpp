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
#include <utility>

#include <zelmarik/graph/engine.hpp>

#include "engine/async_runtime.hpp"
#include "engine/checkpoints.hpp"
#include "module/signal_checks.hpp"
#include "module/thread_state.hpp"

namespace zelmarik::pybind {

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

//
// On the main thread the run answers Ctrl-C (module/signal_checks.hpp): the
// engine's run loop looks for signals while it waits, cancels the run when a
// handler raises, and the handler's exception is raised here.
template <class F>
auto run_synchronously(const graph::GraphEngine& engine, F&& call) {
    return answering_signals([&] {
        if (!store_waits_on_io(engine.get_checkpoint_store().get())) {
            return std::forward<F>(call)();
        }
        LockReleased release;
        return std::forward<F>(call)();
    });
}

}  // namespace zelmarik::pybind
