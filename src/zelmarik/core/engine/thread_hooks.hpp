#pragma once
// Process-wide hooks that let a host runtime (the Python bindings) attach
// per-thread state to the threads the engine owns, and step aside while the
// engine blocks on them.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>

#include <zelmarik/core/export.hpp>

namespace zelmarik {

struct ThreadHooks {
    // Run on every engine-owned thread, first thing after it starts. Must not
    // throw. What it attaches to the thread lasts until the thread ends (a
    // thread-local of the host's): the objects the thread's body held are
    // let go after the body returns.
    void (*on_thread_start)() noexcept = nullptr;
    // Around a blocking wait for engine threads (joining a pool): a host that
    // holds a global lock on the calling thread releases it in enter and takes
    // it back in leave. enter's result is handed to leave.
    void* (*blocking_enter)() noexcept = nullptr;
    void (*blocking_leave)(void*) noexcept = nullptr;
    // Between the steps of a run: a host whose global lock the running thread
    // may hold lets other threads have it now and then.
    void (*yield_point)() noexcept = nullptr;
    // Asked by the engine's waits on the thread that called into the engine:
    // true when the host wants that call to end now (for Python, a signal
    // handler raised on the main thread: Ctrl-C). The wait then cancels what
    // it waits for through the engine's own cancellation and ends. Called
    // with or without the host's lock held, never with an engine lock held.
    bool (*interrupted)() noexcept = nullptr;
    // Asked about a node's failure before it is retried: true when the host
    // says it must end the run at once (for Python, KeyboardInterrupt,
    // SystemExit and other exceptions that are not Exception). Called on any
    // thread, without engine locks held.
    bool (*stops_run)(const std::exception_ptr&) noexcept = nullptr;
};

// How often a wait that the host may interrupt asks (host_interrupted).
inline constexpr std::chrono::milliseconds kInterruptPoll{50};

// Installs the hooks; meant to be called once, before engine threads exist.
ZK_API void set_thread_hooks(const ThreadHooks& hooks) noexcept;

// Runs the host's yield hook; cheap when none is installed.
ZK_API void yield_point() noexcept;

// Runs the host's interrupted hook; false when none is installed. Inside a
// CancelWaits scope of the calling thread, also true once its check is.
ZK_API bool host_interrupted() noexcept;

// While it lives, the calling thread's waits that ask host_interrupted()
// also end when `cancelled` answers true: how a run's own cancel reaches a
// store call made for it on whatever thread. Scopes nest; the check must not
// throw or block.
class ZK_API CancelWaits {
public:
    explicit CancelWaits(const std::function<bool()>* cancelled) noexcept;
    ~CancelWaits();
    CancelWaits(const CancelWaits&) = delete;
    CancelWaits& operator=(const CancelWaits&) = delete;

private:
    const std::function<bool()>* previous_;
};

// A wait on a socket (or any file descriptor) that the host may interrupt:
// waits until fd is ready for `events` (poll(2) flags; an error or hang-up
// counts as ready), at most until `deadline`, asking host_interrupted()
// every kInterruptPoll. Call it holding no engine mutex.
enum class FdWait { ready, timed_out, interrupted };
ZK_API FdWait wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) noexcept;

// Counts the fork() calls that made this process (0 in a process started
// afresh): something holding threads, sockets or locks records the count
// when it makes them, and a different count later means it is in a child,
// where they belong to the parent (no thread runs, a socket is shared).
ZK_API unsigned fork_generation() noexcept;

// Runs the host's stops_run hook; false when none is installed.
ZK_API bool host_stops_run(const std::exception_ptr& failure) noexcept;

// The start of an engine-owned thread's body, for its whole scope.
class ZK_API EngineThreadScope {
public:
    EngineThreadScope() noexcept;
    EngineThreadScope(const EngineThreadScope&) = delete;
    EngineThreadScope& operator=(const EngineThreadScope&) = delete;
};

// How many blocking regions the calling thread has entered (each lets go of
// the host's lock and takes it back on leaving).
ZK_API std::uint64_t blocking_regions_entered() noexcept;

// Scope of a blocking wait for engine threads.
class ZK_API BlockingRegion {
public:
    BlockingRegion() noexcept;
    ~BlockingRegion();
    BlockingRegion(const BlockingRegion&) = delete;
    BlockingRegion& operator=(const BlockingRegion&) = delete;

private:
    void* token_ = nullptr;
};

}  // namespace zelmarik
