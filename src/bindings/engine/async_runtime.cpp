// The asynchronous runtime's lifecycle: lazy start, admission of runs, nested
// runs, the drain at interpreter exit and the fresh start in a forked child.
//
// Threads: awaitable runs are carried by the run threads ("zelmarik-node",
// at most min(32, CPUs + 4) of them, as many as asyncio's default executor
// has), each run on a strand of its own. A run's Python nodes, reducers,
// conditions and store calls are made right there, so a call that blocks
// holds up its own run only, and a run that waits natively (a model call, a
// retry sleep, its fan-out on an engine pool) holds no thread while it
// waits. The first run thread starts with the runtime, from the Python thread
// that starts the first awaitable run; the others on demand: a thread out in
// a call into Python (module/outside_calls.hpp) may be held there, so when
// work is queued and every thread serving the queue is out in such a call,
// one more is started, up to the maximum. Handlers of the engine's own (a
// run's native steps, the start of a transfer, a resumption) return
// promptly, so work queued behind them adds no thread: a thousand runs
// waiting on model calls are carried by one. Started threads stay.
//
// Nested runs: an awaitable run started on a thread that carries a run (a
// node that runs asyncio.run(other.run_async(...))) gets a thread of its own
// ("zelmarik-nested") that ends with it. The starting thread blocks until the
// nested run ends, and with every run thread so blocked a nested run queued
// behind them would never start; with a thread of its own it always does.
// At most kMaxNestedThreads of them at once: beyond that the run is refused
// with an error naming the limit. A hook's callback counts as such a thread
// (WaitedCallScope): the run that waits for it holds its thread.
//
// A node that hands run_async to an event loop of another thread and waits
// for it there (asyncio.run_coroutine_threadsafe(...).result()) is traced by
// Python's context: the loop runs the handed code in a copy of the node
// thread's context, which carries a mark set on threads that carry runs
// (mark_run_thread_context), so that run too gets a thread of its own.
//
// Busy run threads: a run whose start cannot be traced to the thread waiting
// for it (a hook waited for on every run thread, any Python wait for work
// that another thread starts) queues behind the run threads its waiters
// hold. Threads are added past the run threads on evidence, never on a
// handler's length: when work is queued, every run thread has started and
// every thread serving the queue is out of the engine, the report that made
// it so wakes the watcher thread ("zelmarik-watch"), which sleeps otherwise.
// It looks at once, and again every kWatchPeriod while that holds: a thread
// in one of the engine's waits (a blocking region) is held; one in a call
// into Python, which computes as well as waits, is held when the OS counted
// no CPU time for it since the last look and has it asleep (neither
// running nor runnable). With every one held, it adds run_thread_count()
// threads ("zelmarik-extra", serving the same queue, ending after
// kAddedIdleLife without work), up to kMaxAddedThreads. A thread that ran
// (Python code computing, or taking turns at the interpreter lock with code
// that does) comes back to the queue and adds nothing, however busy the
// host. When the added threads are held too for kWarnAfter, it warns once
// (RuntimeWarning, naming the limit) until one is not; it fails nothing:
// threads held in long waits (slow requests in Python nodes) look the same
// as threads waiting for runs that cannot start, and the first must not
// fail anyone's run.
//
// Exit: the hook is registered with Python's atexit module when the runtime
// starts, so it runs before the interpreter finalises (after non-daemon
// threads have been joined). It cancels every run still in flight and waits,
// without the interpreter lock, until each has finished and handed back (or
// dropped) its outcome and every nested run's thread has ended; only then does
// it stop the run threads and join them (the watcher first, the added
// threads last). So nothing of a run is left to run, or to release its
// Python references, after finalisation. A run stops at its
// next cancellation point; a node that is inside Python code when the hook
// runs finishes that call first. The wait is bounded: runs that have not
// finished by then (a node that never returns) are abandoned, and the threads
// that carry them park rather than touch Python once the interpreter
// finalises.
//
// Fork: a child made by fork() has none of the parent's threads, and may have
// copied their locks held. A handler registered with pthread_atfork forgets
// the parent's runtime in the child (it is left alone, never used, stopped or
// freed there; so are the runs it carried); the child's first awaitable run
// starts a runtime of its own, and the child's exit finds nothing of the
// parent's to stop.
//
// The runtime object itself is never destroyed: work that some other thread
// might still post to it must find it alive.
#include "engine/async_runtime.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/execution.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <zelmarik/core/engine_thread.hpp>
#include <zelmarik/core/graph/cancel.hpp>
#include <zelmarik/core/engine/worker_pool.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/core/engine/serve_context.hpp>

#include "engine/locked_executor.hpp"
#include "module/outside_calls.hpp"
#include "module/thread_state.hpp"

namespace zelmarik::pybind {

namespace {

// As many as asyncio's default executor has, so awaitable runs overlap as
// much as runs handed to asyncio.to_thread would.
unsigned run_thread_count() noexcept {
    const unsigned cpus = std::thread::hardware_concurrency();
    return std::min(32u, (cpus == 0 ? 1u : cpus) + 4u);
}

thread_local bool t_run_thread = false;
thread_local unsigned t_waited_calls = 0;

// The Python context variable that marks code running on a thread that
// carries runs, or handed on from one to an event loop (the loop runs it in
// a copy of the handing thread's context). Interpreter lock held.
PyObject* run_thread_var() {
    static PyObject* const var = PyContextVar_New("zelmarik_run_thread", nullptr);  // lives with the process
    return var;
}

// The thread state whose context this thread has marked.
thread_local PyThreadState* t_marked_state = nullptr;

// Marks the calling thread's context, once per thread state. Interpreter lock held.
void mark_run_thread_context() noexcept {
    PyThreadState* const state = PyThreadState_Get();
    if (t_marked_state == state) return;
    PyObject* const var = run_thread_var();
    PyObject* const token = var != nullptr ? PyContextVar_Set(var, Py_True) : nullptr;
    if (token == nullptr) {
        PyErr_Clear();  // unmarked: the watcher's added threads still serve such runs
        return;
    }
    Py_DECREF(token);
    t_marked_state = state;
}

// True when the calling code runs in a marked context. Interpreter lock held.
bool in_run_thread_context() noexcept {
    PyObject* const var = run_thread_var();
    PyObject* value = nullptr;
    if (var == nullptr || PyContextVar_Get(var, nullptr, &value) < 0) {
        PyErr_Clear();
        return false;
    }
    const bool marked = value == Py_True;
    Py_XDECREF(value);
    return marked;
}

// Serves handlers until the context stops; a handler that breaks its
// no-throw rule does not end the thread.
void serve(asio::io_context& io) { graph::serve_context(io); }

// A thread serving the run threads' queue, as the watcher sees it: the
// thread's id and CPU clock, set by the thread as it starts (`set` stores
// them) and cleared, under the runtime's mutex, before an added thread ends;
// and the engine's waits (blocking regions) the thread is in.
struct alignas(64) ServingThread {
    std::atomic<bool> set{false};
    clockid_t clock{};
    pid_t tid{};
    std::atomic<unsigned> waits{0};
};

// The same for the run threads' queue, recording the thread's CPU clock in
// `slot` and reporting its calls out of the engine to `watch`. An added
// thread (idle_life set) also ends after that long without a handler.
void serve_watched(asio::io_context& io, ServingThread& slot, const OutsideCallWatch& watch,
                   std::chrono::milliseconds idle_life = std::chrono::milliseconds::zero()) {
    slot.waits.store(0);
    slot.tid = static_cast<pid_t>(::syscall(SYS_gettid));
    if (pthread_getcpuclockid(pthread_self(), &slot.clock) == 0) slot.set.store(true);  // unset: never seen held
    watch_outside_calls(&watch, &slot.waits);
    for (;;) {
        try {
            const std::size_t ran = idle_life.count() > 0 ? io.run_one_for(idle_life) : io.run_one();
            if (ran == 0) return;
        } catch (...) {
        }
    }
}

// The CPU time the OS counted for a thread's clock, in ns; -1 if unreadable.
std::int64_t cpu_time_ns(clockid_t clock) noexcept {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return -1;
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// True when the OS has the thread of this process `tid` asleep: not running
// nor waiting for a CPU (its state in /proc, after the name in parentheses).
// A thread computing on a host too busy to run it is runnable, not asleep.
bool asleep(pid_t tid) noexcept {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const char* const name_end = std::strrchr(text, ')');
    if (name_end == nullptr || name_end[1] != ' ') return false;
    const char state = name_end[2];
    return state == 'S' || state == 'D';
}

// A thread named from here (a Python thread, never inheriting another
// engine thread's name on the way) that carries runs and has one Python
// thread state for its whole life.
template <class Body>
std::thread start_thread(const char* name, Body body) {
    std::thread t = engine_thread([body = std::move(body)]() mutable {
        EngineThreadScope scope;
        t_run_thread = true;
        body();
    });
    pthread_setname_np(t.native_handle(), name);
    return t;
}

}  // namespace

struct AsyncRuntime::State {
    asio::io_context runs_context{static_cast<int>(run_thread_count())};
    asio::executor_work_guard<asio::io_context::executor_type> guard{runs_context.get_executor()};

    // The run threads, started on demand (see the top of this file).
    // `queued`: handlers posted to the queue and not yet begun; `serving`:
    // threads serving it (run threads and added ones, counted from their
    // start); `outside`: of those, the ones out of the engine (in a call into
    // Python or a blocking region, module/outside_calls.hpp).
    std::mutex threads_mutex;  // run_threads, threads_stopped; taken after `mutex`, never before
    std::vector<std::thread> run_threads;
    bool threads_stopped = false;
    std::atomic<std::size_t> queued{0};
    std::atomic<std::size_t> serving{0};
    std::atomic<std::size_t> outside{0};
    // Work waits and no serving thread is free to take it.
    bool all_out() const noexcept { return queued.load() > 0 && outside.load() >= serving.load(); }
    const OutsideCallWatch call_watch{
        [](void* self) noexcept {
            auto& s = *static_cast<State*>(self);
            s.outside.fetch_add(1);
            s.offer_thread();
        },
        [](void* self) noexcept { static_cast<State*>(self)->outside.fetch_sub(1); }, this};
    void offer_thread() noexcept;
    void start_run_thread();  // threads_mutex held

    mutable std::mutex mutex;
    std::condition_variable drained;
    std::unordered_map<std::uint64_t, std::weak_ptr<graph::CancelToken>> runs;
    std::uint64_t next_id = 0;
    std::size_t nested_threads = 0;
    bool closing = false;

    bool idle() const { return runs.empty() && nested_threads == 0; }

    // The watcher (see the top of this file). `threads` has a slot per
    // thread serving the queue (the run threads' first, then those of added
    // threads, handed out from `free_slots`); `seen` is the CPU time of each
    // at the watcher's last look (-1: none). `watch_asked` is set by the
    // report that woke the watcher, cleared as it goes back to sleep.
    std::thread watcher;
    std::condition_variable watch_wake;
    std::atomic<bool> watch_asked{false};
    static constexpr std::size_t kSlots = 32 + AsyncRuntime::kMaxAddedThreads;
    std::array<ServingThread, kSlots> threads;
    std::array<std::int64_t, kSlots> seen{};
    bool looked = false;
    std::vector<std::size_t> free_slots;
    std::size_t added_threads = 0;
    std::condition_variable added_ended;
    // With nothing left to add: whether the last look found every thread
    // held, and since which look they have been.
    bool all_held = false;
    std::chrono::steady_clock::time_point held_since;
    bool warned = false;

    void ask_watcher() noexcept;
    void watch();
    bool held();
    void look(std::unique_lock<std::mutex>& lock);
    void add_threads();
    void warn_stalled(std::unique_lock<std::mutex>& lock);
};

namespace {

// An executor of the run threads' queue that counts what is queued on it:
// every strand of a run posts through it.
template <class Inner>
class RunsExecutor {
public:
    RunsExecutor(Inner inner, AsyncRuntime::State& state) : inner_(std::move(inner)), state_(&state) {}

    template <class F>
    void execute(F&& f) const {
        AsyncRuntime::State* const s = state_;
        s->queued.fetch_add(1);
        try {
            asio::execution::execute(inner_, [s, f = std::forward<F>(f)]() mutable {
                s->queued.fetch_sub(1);
                std::move(f)();
            });
        } catch (...) {
            s->queued.fetch_sub(1);  // not queued after all
            throw;
        }
        s->offer_thread();
    }

    template <class Property>
    auto query(const Property& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
        return asio::query(inner_, p);
    }
    template <class Property>
    auto require(const Property& p) const
        -> RunsExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
        return {asio::require(inner_, p), *state_};
    }
    template <class Property>
    auto prefer(const Property& p) const
        -> RunsExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
        return {asio::prefer(inner_, p), *state_};
    }

    friend bool operator==(const RunsExecutor& a, const RunsExecutor& b) noexcept { return a.inner_ == b.inner_; }
    friend bool operator!=(const RunsExecutor& a, const RunsExecutor& b) noexcept { return !(a == b); }

private:
    Inner inner_;
    AsyncRuntime::State* state_;
};

}  // namespace

// Starts a run thread when work is queued and no thread serving the queue is
// free to take it; with every run thread started, wakes the watcher. The
// counts are read again under the mutex: a thread that went out into Python
// after work was queued offers too, so one of the two sees the other.
void AsyncRuntime::State::offer_thread() noexcept {
    if (!all_out()) return;
    {
        std::lock_guard lock(threads_mutex);
        if (threads_stopped) return;
        if (run_threads.size() < run_thread_count()) {
            if (!all_out()) return;
            try {
                start_run_thread();
                return;
            } catch (...) {
                // No thread now: the threads there take the work in turn, and
                // the watcher adds threads should they all be held.
            }
        }
    }
    ask_watcher();
}

// Wakes the watcher, once until it sleeps again. Its mutex is taken only for
// the notice, never while waiting for the interpreter lock.
void AsyncRuntime::State::ask_watcher() noexcept {
    if (watch_asked.exchange(true)) return;
    std::lock_guard lock(mutex);
    watch_wake.notify_one();
}

void AsyncRuntime::State::start_run_thread() {
    const std::size_t slot = run_threads.size();
    serving.fetch_add(1);
    try {
        run_threads.push_back(start_thread("zelmarik-node", [this, slot] {
            serve_watched(runs_context, threads[slot], call_watch);
        }));
    } catch (...) {
        serving.fetch_sub(1);
        throw;
    }
}

namespace {

std::mutex g_instance_mutex;
AsyncRuntime* g_instance = nullptr;
bool g_shut_down = false;
bool g_hook_registered = false;

// The child of a fork forgets the parent's runtime: its threads are not
// there, and its locks may have been copied held.
void register_fork_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork([] { g_instance_mutex.lock(); }, [] { g_instance_mutex.unlock(); },
                       [] {
                           g_instance = nullptr;  // left alone, never freed
                           g_instance_mutex.unlock();
                       });
    });
}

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

// Runs while the runtime does; sleeps until every thread serving the queue
// is out of the engine with work queued, then looks at their CPU time every
// kWatchPeriod for as long as that holds.
void AsyncRuntime::State::watch() {
    std::unique_lock lock(mutex);
    while (!closing) {
        if (!all_out()) {
            looked = false;
            all_held = false;
            warned = false;
            watch_asked.store(false);
            // A report made before the flag was cleared found it set and
            // woke no one: what it reported is read here instead.
            if (!all_out()) watch_wake.wait(lock, [this] { return closing || watch_asked.load(); });
            continue;
        }
        look(lock);
        watch_wake.wait_for(lock, AsyncRuntime::kWatchPeriod, [this] { return closing; });
    }
}

// Reads the CPU time of every serving thread into `seen`: true when each is
// held, in one of the engine's waits or, read at the last look as well, not
// run since and asleep now. A thread starting (counted serving, its clock
// not set yet), or one whose clock or state cannot be read, is not held.
bool AsyncRuntime::State::held() {
    bool all = true;
    std::size_t read = 0;
    for (std::size_t i = 0; i < kSlots; ++i) {
        const std::int64_t before = seen[i];
        const bool set = threads[i].set.load();
        seen[i] = set ? cpu_time_ns(threads[i].clock) : -1;
        if (!set) continue;
        if (seen[i] < 0) {
            all = false;
            continue;
        }
        ++read;
        if (threads[i].waits.load() == 0 && !(looked && seen[i] == before && asleep(threads[i].tid))) all = false;
    }
    looked = true;
    return all && read >= serving.load();
}

void AsyncRuntime::State::look(std::unique_lock<std::mutex>& lock) {
    const bool was_held = all_held;
    all_held = false;
    if (!held()) {
        warned = false;
        return;
    }
    if (added_threads < AsyncRuntime::kMaxAddedThreads) {
        add_threads();
        return;
    }
    // Nothing more to add: threads held that long are told, once.
    const auto now = std::chrono::steady_clock::now();
    if (!was_held) held_since = now;
    all_held = true;
    if (warned || now - held_since < AsyncRuntime::kWarnAfter) return;
    warned = true;
    warn_stalled(lock);
}

// Adds as many threads as the runtime may start, within kMaxAddedThreads.
// Mutex held.
void AsyncRuntime::State::add_threads() {
    const std::size_t add = std::min<std::size_t>(run_thread_count(), AsyncRuntime::kMaxAddedThreads - added_threads);
    for (std::size_t i = 0; i < add; ++i) {
        ++added_threads;
        const std::size_t slot = free_slots.back();
        free_slots.pop_back();
        serving.fetch_add(1);
        try {
            std::thread t = start_thread("zelmarik-extra", [this, slot] {
                serve_watched(runs_context, threads[slot], call_watch, AsyncRuntime::kAddedIdleLife);
                std::lock_guard guard(mutex);
                threads[slot].set.store(false);  // the watcher reads it under the mutex only
                serving.fetch_sub(1);
                free_slots.push_back(slot);
                --added_threads;
                added_ended.notify_all();
            });
            t.detach();
        } catch (...) {
            serving.fetch_sub(1);
            free_slots.push_back(slot);
            --added_threads;  // no thread could be started now: the next look tries again
            break;
        }
    }
}

// Warns that the run threads, added ones too, have all been held in one call
// for kWarnAfter: the runs queued behind them wait until one lets go. The
// warning takes the interpreter lock: the mutex is let go meanwhile.
void AsyncRuntime::State::warn_stalled(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    {
        PythonLock gil;  // parks the thread should the interpreter be finalising
        const std::string text =
            "zelmarik: every run thread has been held in one call for over " +
            std::to_string(AsyncRuntime::kWarnAfter.count()) + " ms, the " +
            std::to_string(AsyncRuntime::kMaxAddedThreads) +
            " run threads that may be added too: awaitable runs queued behind them wait until one lets go (a node "
            "waiting for an awaitable run that can only start after it would wait for ever)";
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) PyErr_WriteUnraisable(nullptr);
    }
    lock.lock();
}

AsyncRuntime::AsyncRuntime() : state_(std::make_unique<State>()) {}
AsyncRuntime::~AsyncRuntime() = default;

AsyncRuntime& AsyncRuntime::instance() {
    // Python work first, under the interpreter lock alone: the mutex below is
    // never held while waiting for that lock. Should the lock be given up
    // inside the import and another thread register too, the second hook
    // finds the runtime already shut down and does nothing. A forked child
    // inherits the registration.
    if (!g_hook_registered) {
        register_fork_handler();
        py::module_::import("atexit").attr("register")(py::cpp_function(&shutdown_hook));
        g_hook_registered = true;
    }
    std::lock_guard lock(g_instance_mutex);
    if (g_shut_down) refuse();
    if (g_instance != nullptr) return *g_instance;
    // A failed start leaves no runtime behind; the next call tries again.
    auto* runtime = new AsyncRuntime();
    State& s = *runtime->state_;
    // The first run thread; the others start on demand (offer_thread).
    // Returns once it has started (as engine pools do): a fork right after
    // never copies it half-way through its start.
    std::mutex started_mutex;
    std::condition_variable started_cv;
    bool started = false;
    try {
        for (std::size_t slot = State::kSlots; slot > run_thread_count(); --slot) s.free_slots.push_back(slot - 1);
        s.run_threads.reserve(run_thread_count());  // a push_back never throws after its thread started
        s.serving.fetch_add(1);
        s.run_threads.push_back(start_thread("zelmarik-node", [&s, &started_mutex, &started_cv, &started] {
            {
                // Signalled under the lock: the frame that owns the
                // condition variable outlives this call.
                std::lock_guard lock(started_mutex);
                started = true;
                started_cv.notify_all();
            }
            serve_watched(s.runs_context, s.threads[0], s.call_watch);
        }));
        // With the interpreter lock held (a thread state is made without it).
        std::unique_lock lock(started_mutex);
        started_cv.wait(lock, [&] { return started; });
        s.watcher = engine_thread([&s] {
            EngineThreadScope scope;  // refusals hand errors back to Python
            s.watch();
        });
        pthread_setname_np(s.watcher.native_handle(), "zelmarik-watch");
    } catch (...) {
        s.runs_context.stop();
        for (auto& t : s.run_threads) t.join();
        delete runtime;  // no run was spawned: nothing else knows of it
        throw;
    }
    g_instance = runtime;
    return *g_instance;
}

std::unique_ptr<AsyncRuntime::Ticket> AsyncRuntime::admit(std::shared_ptr<graph::CancelToken> token) {
    std::lock_guard lock(state_->mutex);
    if (state_->closing) refuse();
    const std::uint64_t id = state_->next_id++;
    std::unique_ptr<Ticket> ticket(new Ticket(*this, id));
    state_->runs.emplace(id, std::move(token));
    return ticket;
}

void AsyncRuntime::spawn(const std::function<void(asio::any_io_executor)>& start, bool hold_lock) {
    State& s = *state_;
    auto on = [&](auto executor) {
        if (hold_lock) {
            start(LockedExecutor<decltype(executor)>(std::move(executor)));
        } else {
            start(std::move(executor));
        }
    };
    if (!on_run_thread() && !in_run_thread_context()) {
        on(asio::make_strand(RunsExecutor<asio::io_context::executor_type>(s.runs_context.get_executor(), s)));
        return;
    }
    {
        std::lock_guard lock(s.mutex);
        if (s.closing) refuse();
        if (s.nested_threads >= kMaxNestedThreads) {
            throw std::runtime_error(
                "zelmarik: too many nested awaitable runs at once: a run started from a node of another run gets a "
                "thread of its own, and " +
                std::to_string(kMaxNestedThreads) + " such threads are busy already");
        }
        ++s.nested_threads;
    }
    try {
        auto context = std::make_shared<asio::io_context>(1);
        on(context->get_executor());  // the run is queued on the context: the thread ends with it
        std::thread t = start_thread("zelmarik-nested", [context, &s] {
            serve(*context);
            std::lock_guard lock(s.mutex);
            --s.nested_threads;
            if (s.idle()) s.drained.notify_all();
        });
        t.detach();
    } catch (...) {
        std::lock_guard lock(s.mutex);
        --s.nested_threads;
        if (s.idle()) s.drained.notify_all();
        throw;
    }
}

void AsyncRuntime::release(std::uint64_t id) noexcept {
    std::lock_guard lock(state_->mutex);
    state_->runs.erase(id);
    if (state_->idle()) state_->drained.notify_all();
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
    // outcomes, and the thread's exit hands back its thread state; so may
    // the watcher's warning.
    LockReleased release;
    s.watch_wake.notify_all();
    if (s.watcher.joinable()) s.watcher.join();  // it adds no thread from now on
    const auto give_up = std::chrono::steady_clock::now() + kExitWait;
    {
        std::unique_lock lock(s.mutex);
        if (!s.drained.wait_until(lock, give_up, [&s] { return s.idle(); })) {
            // Abandoned: the threads are left as they are, and nothing waits
            // for them again.
            return;
        }
    }
    std::vector<std::thread> run_threads;
    {
        std::lock_guard lock(s.threads_mutex);
        s.threads_stopped = true;  // none starts from now on
        run_threads = std::move(s.run_threads);
    }
    s.guard.reset();
    s.runs_context.stop();
    for (auto& t : run_threads) {
        if (t.joinable()) t.join();
    }
    // Added threads end once the queue stops (with nothing left to run).
    std::unique_lock lock(s.mutex);
    s.added_ended.wait_until(lock, give_up, [&s] { return s.added_threads == 0; });
}

namespace {
thread_local const graph::RunContext* t_node_context = nullptr;
}

NodeCallScope::NodeCallScope(const graph::RunContext* ctx) noexcept : previous_(t_node_context) {
    t_node_context = ctx;
    // Not the caller's thread of a synchronous run: its context would carry
    // the mark to every run it starts later.
    if (t_run_thread || graph::WorkerPool::on_worker_thread()) mark_run_thread_context();
}

NodeCallScope::~NodeCallScope() { t_node_context = previous_; }

const graph::RunContext* running_node_context() noexcept { return t_node_context; }

WaitedCallScope::WaitedCallScope() noexcept { ++t_waited_calls; }
WaitedCallScope::~WaitedCallScope() { --t_waited_calls; }

bool on_run_thread() noexcept {
    return t_run_thread || t_waited_calls > 0 || graph::WorkerPool::on_worker_thread();
}

}  // namespace zelmarik::pybind
