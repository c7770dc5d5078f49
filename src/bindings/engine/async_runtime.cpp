// The asynchronous runtime's lifecycle: lazy start, admission of runs, and the
// drain at interpreter exit.
//
// Threads: one loop thread ("zelmarik-async") resumes the runs' coroutines and
// hands their outcomes back; it never calls a Python node. Python nodes of
// awaitable runs are called on the runtime's node threads ("zelmarik-node"),
// and the run's coroutine goes on on the loop thread when the call returns, so
// a node that blocks holds up its own run only. All of them start with the
// runtime, from the Python thread that starts the first awaitable run.
//
// Exit: the hook is registered with Python's atexit module when the runtime
// starts, so it runs before the interpreter finalises (after non-daemon
// threads have been joined). It cancels every run still in flight and waits,
// without the interpreter lock, until each has finished and handed back (or
// dropped) its outcome; only then does it stop the loop and join the threads.
// So nothing of a run is left to run, or to release its Python references,
// after finalisation. A run stops at its next cancellation point; a node that
// is inside Python code when the hook runs finishes that call first. The wait
// is bounded: runs that have not finished by then (a node that never returns)
// are abandoned, and the threads that carry them park rather than touch
// Python once the interpreter finalises.
//
// The runtime object itself is never destroyed: work that some other thread
// might still post to its loop must find it alive.
#include "engine/async_runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <pthread.h>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <zelmarik/graph/cancel.hpp>
#include <zelmarik/thread_hooks.hpp>

namespace zelmarik::pybind {

namespace {

// As many as asyncio's default executor has, so awaitable runs overlap as
// much as runs handed to asyncio.to_thread would.
unsigned node_thread_count() noexcept {
    const unsigned cpus = std::thread::hardware_concurrency();
    return std::min(32u, (cpus == 0 ? 1u : cpus) + 4u);
}

// Serves handlers until the context stops; a handler that breaks its
// no-throw rule does not end the thread.
void serve(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) {
        }
    }
}

}  // namespace

struct AsyncRuntime::State {
    asio::io_context io_context;
    asio::executor_work_guard<asio::io_context::executor_type> work_guard{io_context.get_executor()};
    std::thread worker;

    asio::io_context nodes{static_cast<int>(node_thread_count())};
    asio::executor_work_guard<asio::io_context::executor_type> nodes_guard{nodes.get_executor()};
    std::vector<std::thread> node_threads;

    mutable std::mutex mutex;
    std::condition_variable drained;
    std::unordered_map<std::uint64_t, std::weak_ptr<graph::CancelToken>> runs;
    std::uint64_t next_id = 0;
    bool closing = false;
};

namespace {

std::mutex g_instance_mutex;
thread_local bool t_runtime_thread = false;
AsyncRuntime* g_instance = nullptr;
bool g_shut_down = false;
bool g_hook_registered = false;

[[noreturn]] void refuse() {
    throw std::runtime_error(
        "zelmarik: the asynchronous runtime has shut down (the interpreter is exiting); no new awaitable runs "
        "can start");
}

void shutdown_hook() {
    AsyncRuntime* runtime = nullptr;
    {
        std::lock_guard lock(g_instance_mutex);
        g_shut_down = true;
        runtime = g_instance;
    }
    if (runtime != nullptr) runtime->shutdown();
}

}  // namespace

AsyncRuntime::AsyncRuntime() : state_(std::make_unique<State>()) {}
AsyncRuntime::~AsyncRuntime() = default;

AsyncRuntime& AsyncRuntime::instance() {
    // Python work first, under the interpreter lock alone: the mutex below is
    // never held while waiting for that lock. Should the lock be given up
    // inside the import and another thread register too, the second hook
    // finds the runtime already shut down and does nothing.
    if (!g_hook_registered) {
        py::module_::import("atexit").attr("register")(py::cpp_function(&shutdown_hook));
        g_hook_registered = true;
    }
    std::lock_guard lock(g_instance_mutex);
    if (g_shut_down) refuse();
    if (g_instance != nullptr) return *g_instance;
    // A failed start leaves no runtime behind; the next call tries again.
    auto* runtime = new AsyncRuntime();
    State& s = *runtime->state_;
    // Threads are named from here (a Python thread), never inheriting the
    // loop thread's name on the way.
    auto start = [](const char* name, auto body) {
        std::thread t([body] {
            EngineThreadScope scope;  // one Python thread state for the thread's life
            body();
        });
        pthread_setname_np(t.native_handle(), name);
        return t;
    };
    try {
        s.node_threads.reserve(node_thread_count());
        for (unsigned i = 0; i < node_thread_count(); ++i) {
            s.node_threads.push_back(start("zelmarik-node", [&s] { serve(s.nodes); }));
        }
        s.worker = start("zelmarik-async", [&s] {
            t_runtime_thread = true;
            serve(s.io_context);
        });
    } catch (...) {
        s.nodes.stop();
        for (auto& t : s.node_threads) t.join();
        delete runtime;
        throw;
    }
    g_instance = runtime;
    return *g_instance;
}

asio::any_io_executor AsyncRuntime::executor() noexcept { return state_->io_context.get_executor(); }

std::unique_ptr<AsyncRuntime::Ticket> AsyncRuntime::admit(std::shared_ptr<graph::CancelToken> token) {
    std::lock_guard lock(state_->mutex);
    if (state_->closing) refuse();
    const std::uint64_t id = state_->next_id++;
    std::unique_ptr<Ticket> ticket(new Ticket(*this, id));
    state_->runs.emplace(id, std::move(token));
    return ticket;
}

std::size_t AsyncRuntime::runs_in_flight() const {
    std::lock_guard lock(state_->mutex);
    return state_->runs.size();
}

void AsyncRuntime::release(std::uint64_t id) noexcept {
    std::lock_guard lock(state_->mutex);
    state_->runs.erase(id);
    if (state_->runs.empty()) state_->drained.notify_all();
}

AsyncRuntime::Ticket::~Ticket() { runtime_.release(id_); }

void AsyncRuntime::shutdown() {
    State& s = *state_;
    std::vector<std::shared_ptr<graph::CancelToken>> tokens;
    {
        std::lock_guard lock(s.mutex);
        if (s.closing) return;
        s.closing = true;
        for (const auto& [id, weak] : s.runs) {
            if (auto token = weak.lock()) tokens.push_back(std::move(token));
        }
    }
    for (const auto& token : tokens) token->cancel();
    tokens.clear();

    // The runs' completions take the interpreter lock to hand back their
    // outcomes, and the thread's exit hands back its thread state.
    py::gil_scoped_release release;
    {
        std::unique_lock lock(s.mutex);
        if (!s.drained.wait_for(lock, kExitWait, [&s] { return s.runs.empty(); })) {
            // Abandoned: the loop and its threads are left as they are, and
            // nothing waits for them again.
            return;
        }
    }
    s.work_guard.reset();
    s.io_context.stop();
    if (s.worker.joinable()) s.worker.join();
    s.nodes_guard.reset();
    s.nodes.stop();
    for (auto& t : s.node_threads) {
        if (t.joinable()) t.join();
    }
}

bool on_async_runtime_thread() noexcept { return t_runtime_thread; }

asio::any_io_executor AsyncRuntime::node_executor() noexcept { return state_->nodes.get_executor(); }

// Called on the runtime's own threads, for runs spawned after the instance was
// set (under the instance mutex, and the loop's queue orders the rest); it
// never changes.
asio::any_io_executor async_node_executor() noexcept { return g_instance->node_executor(); }

}  // namespace zelmarik::pybind
