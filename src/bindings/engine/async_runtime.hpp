#pragma once
// The module's asynchronous runtime: the threads that carry awaitable runs,
// started by the first awaitable run and stopped at interpreter exit; made
// anew in a forked child (docs/engine.md §6).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "module/pybind11_checked.hpp"

namespace zelmarik::graph {
class CancelToken;
struct RunContext;
}

namespace zelmarik::pybind {

namespace py = ::pybind11;

class AsyncRuntime {
public:
    // Admission of one run. Spawned runs hold theirs until their completion
    // has run and released everything it captured; the runtime's exit drain
    // waits for every ticket. Released on any thread, without the interpreter
    // lock.
    class Ticket {
    public:
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

    private:
        friend class AsyncRuntime;
        Ticket(AsyncRuntime& runtime, std::uint64_t id) : runtime_(runtime), id_(id) {}
        AsyncRuntime& runtime_;
        std::uint64_t id_;
    };

    // The process's runtime; the first call (in this process: a forked child
    // starts its own) starts its threads and registers the exit hook. Raises
    // RuntimeError once the interpreter has begun to exit. Caller holds the
    // interpreter lock.
    static AsyncRuntime& instance();

    // Admits a run that `token` cancels. Raises RuntimeError once the exit
    // hook has run.
    std::unique_ptr<Ticket> admit(std::shared_ptr<graph::CancelToken> token);

    // Calls `start` with the executor a run is to be spawned on: a strand of
    // the run threads, or, when the run is started by one that carries a run
    // or that a run waits for (a node of an awaitable run or of a pool step,
    // a hook's callback, that waits for an awaitable run of its own; or code
    // such a thread handed to an event loop, which runs in a copy of that
    // thread's Python context), on a thread of its own that ends with the
    // run: the starting thread is blocked in that wait, and a nested run that
    // needed it would never start. At most kMaxNestedThreads such threads at
    // once; beyond that the run is refused with a RuntimeError naming the
    // limit. Caller holds the interpreter lock.
    // With `hold_lock`, each handler of the run holds the interpreter lock
    // (engine/locked_executor.hpp); without, the run takes it for each call
    // into Python only (a run whose checkpoint store waits on I/O).
    void spawn(const std::function<void(asio::any_io_executor)>& start, bool hold_lock);

    // The exit hook: refuses new runs, cancels the runs in flight, waits (at
    // most kExitWait) for each to finish and hand back its outcome, then stops
    // the loop and joins its threads. Runs still in flight after the wait are
    // abandoned with the loop and its threads, which then never touch Python
    // again. Called with the interpreter lock held, before the interpreter
    // finalises; releases the lock while it waits.
    void shutdown();
    static constexpr std::chrono::milliseconds kExitWait{2000};
    static constexpr std::size_t kMaxNestedThreads = 256;
    // The watcher of the run threads: how often it reads their CPU time
    // while every one is out of the engine with work queued, how long they
    // are held with nothing left to add before it warns, how many threads it
    // may add, and how long an added thread lives without work.
    static constexpr std::chrono::milliseconds kWatchPeriod{50};
    static constexpr std::chrono::milliseconds kWarnAfter{5000};
    static constexpr std::size_t kMaxAddedThreads = 256;
    static constexpr std::chrono::seconds kAddedIdleLife{10};

    struct State;

private:
    AsyncRuntime();
    ~AsyncRuntime();  // never run: the runtime lives until the process ends
    void release(std::uint64_t id) noexcept;

    std::unique_ptr<State> state_;
};

// Marks the calling thread as inside a Python node of the run `ctx` for the
// scope: an awaitable run started there is nested in that run, and a cancel
// of that run cancels it too (its token is a child of the run's).
class NodeCallScope {
public:
    explicit NodeCallScope(const graph::RunContext* ctx) noexcept;
    ~NodeCallScope();
    NodeCallScope(const NodeCallScope&) = delete;
    NodeCallScope& operator=(const NodeCallScope&) = delete;

private:
    const graph::RunContext* previous_;
};

// Marks the calling thread, for the scope, as running a call that a run
// waits for (a lifecycle hook's callback): an awaitable run started there
// gets a thread of its own, as one started on a run's thread does. Caller
// holds the interpreter lock.
class WaitedCallScope {
public:
    WaitedCallScope() noexcept;
    ~WaitedCallScope();
    WaitedCallScope(const WaitedCallScope&) = delete;
    WaitedCallScope& operator=(const WaitedCallScope&) = delete;
};

// The run whose node the calling thread is inside of, or null.
const graph::RunContext* running_node_context() noexcept;

// True on a thread that carries runs: the runtime's run threads and the
// threads of nested runs, and any engine's pool threads; and on a thread
// inside a WaitedCallScope.
bool on_run_thread() noexcept;

}  // namespace zelmarik::pybind
