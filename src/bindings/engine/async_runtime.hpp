#pragma once
// The module's asynchronous runtime: one asio io_context run by one thread of
// its own, started by the first awaitable run and stopped at interpreter exit.
#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/any_io_executor.hpp>

#include <pybind11/pybind11.h>

namespace zelmarik::graph {
class CancelToken;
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

    // The process's runtime; the first call starts its thread and registers
    // the exit hook. Raises RuntimeError once the interpreter has begun to
    // exit. Caller holds the interpreter lock.
    static AsyncRuntime& instance();

    // The loop's plain executor (it does not count as outstanding work).
    asio::any_io_executor executor() noexcept;
    asio::any_io_executor node_executor() noexcept;

    // Admits a run that `token` cancels. Raises RuntimeError once the exit
    // hook has run.
    std::unique_ptr<Ticket> admit(std::shared_ptr<graph::CancelToken> token);

    // Runs admitted and not yet finished.
    std::size_t runs_in_flight() const;

    // The exit hook: refuses new runs, cancels the runs in flight, waits (at
    // most kExitWait) for each to finish and hand back its outcome, then stops
    // the loop and joins its threads. Runs still in flight after the wait are
    // abandoned with the loop and its threads, which then never touch Python
    // again. Called with the interpreter lock held, before the interpreter
    // finalises; releases the lock while it waits.
    void shutdown();
    static constexpr std::chrono::milliseconds kExitWait{2000};

    struct State;

private:
    AsyncRuntime();
    ~AsyncRuntime();  // never run: the runtime lives until the process ends
    void release(std::uint64_t id) noexcept;

    std::unique_ptr<State> state_;
};

// True on the runtime's loop thread.
bool on_async_runtime_thread() noexcept;

// Where awaitable runs call their Python nodes: the runtime's node threads
// ("zelmarik-node", min(32, CPUs + 4) of them, started with the runtime).
// Only valid once the runtime has started, which is always the case on its
// loop thread.
asio::any_io_executor async_node_executor() noexcept;

}  // namespace zelmarik::pybind
