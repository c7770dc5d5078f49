#pragma once
// The threads on which blocking network calls made for awaiting callers run
// (an MCP HTTP request, a provider's model call), so the awaiting executor
// stays free. Threads are bounded (call_thread_limit(), each call holds a
// socket) and shared fairly: the calls to one server (a Deadline's host) run
// on at most a quarter of them, so a slow server leaves the rest to calls to
// others. A call that cannot start at once waits in its server's line;
// while it waits its deadline is watched (its time point, its cancel and the
// host's interrupt, every 50 ms at most), and a call whose deadline passes
// or that is cancelled there never starts: it is failed with the deadline's
// own error, on time. Idle threads end after a while. A forked child gets
// threads of its own.
#include <cstddef>
#include <exception>
#include <functional>

#include <zelmarik/core/export.hpp>
#include <zelmarik/net/deadline.hpp>

namespace zelmarik::net {

// Call threads at most, whatever the limits allow.
inline constexpr std::size_t kMaxCallThreads = 256;
// And at most one thread per this many open files the process may have (its
// soft RLIMIT_NOFILE): a call holds a socket and libcurl's wake-up pair, and
// the host's own files must still open. 128 threads under the usual 1,024.
inline constexpr std::size_t kOpenFilesPerCallThread = 8;
// One server's calls run on at most 1/kServerShare of the threads.
inline constexpr std::size_t kServerShare = 4;

// The number of call threads the process may have now (at least 4).
ZK_API std::size_t call_thread_limit() noexcept;

// Makes or fails one call, exactly once. With no error it makes the call,
// on a call thread, with the deadline it was handed (the same value, by
// reference); with an error it reports that failure instead, on any thread,
// without blocking: the call never started (its deadline passed or it was
// cancelled while it waited, or no thread could be started for it). What
// it throws is dropped.
using CallFn = std::function<void(const Deadline& deadline, std::exception_ptr failed)>;

// Runs `call` on a call thread as soon as its server's share and the thread
// bound allow, else when a call ends; `deadline` is the call's one deadline,
// set before it was handed over, and names its server (its host).
ZK_API void run_call(Deadline deadline, CallFn call);

// For tests and diagnostics: the call threads of this process now, the calls
// they run, and the calls that wait.
struct CallCounts {
    std::size_t threads = 0;
    std::size_t running = 0;
    std::size_t waiting = 0;
};
ZK_API CallCounts call_counts();

}  // namespace zelmarik::net
