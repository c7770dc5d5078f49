#pragma once
// The transfer loop: every HTTP transfer of the process runs on one libcurl
// multi handle driven by one asio io_context on one thread (libcurl's socket
// and timer callbacks become waits on that context). A transfer in flight
// holds a socket and a timer, never a thread. A forked child makes a loop of
// its own on first use (the parent's thread does not exist there) and closes
// its copies of the parent's sockets.
//
// Sockets: every socket libcurl opens for a transfer goes through
// open_socket() / close_socket() (the easy handle's open and close socket
// callbacks), so that a forked child can close its copies.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include <zelmarik/core/export.hpp>

namespace zelmarik::net {

// Idle connections kept for reuse, over all hosts (libcurl's connection
// cache, CURLMOPT_MAXCONNECTS). Connections in use are not bounded by it.
inline constexpr long kMaxIdleConnections = 64;
// Open files left to the rest of the process: a call is refused at once when
// the calls in flight, the idle connections and these would pass the
// process's soft limit of open files (RLIMIT_NOFILE).
inline constexpr std::size_t kFilesKeptFree = 64;

class TransferLoop;

// A socket for libcurl (socket(2)), noted as the loop's; -1 on failure.
ZK_API int open_socket(int family, int type, int protocol) noexcept;
// The connected socket open_socket() made with these ports, or -1.
ZK_API int connected_socket(int local_port, int peer_port) noexcept;
// Counts an allocation the loop could not make for a transfer: the
// transfers then in flight fail with std::bad_alloc (as when libcurl's own
// allocations fail), not with what libcurl makes of the failure.
ZK_API void note_failed_allocation() noexcept;
// Closes a socket open_socket() made.
ZK_API void close_socket(int fd) noexcept;

// The loop of this process (made on first use).
ZK_API TransferLoop& transfer_loop();

class ZK_API TransferLoop {
public:
    using Executor = asio::io_context::executor_type;
    Executor executor() noexcept;

    // Hands an easy handle to the loop (from any thread). `done(result)` is
    // called on the loop thread once the transfer has ended by itself; not
    // when it is ended by remove(). The handle must live until one of the
    // two. Throws TransportError ("request to <host> failed: ...", naming
    // the limit) when one more call would pass the open-files bound.
    //
    // hold_connection: a connect-only handle (CURLOPT_CONNECT_ONLY) whose
    // connection its caller goes on using with curl_easy_send/recv, on the
    // loop thread. Once connected (`done(CURLE_OK)`) it stays in the multi
    // handle, counted in flight, until remove(): libcurl closes a
    // connect-only connection when its handle leaves the multi handle, and
    // keeps it, unshared and never pruned, while it stays.
    void add(void* easy, const std::string& host, std::function<void(int curl_code)> done,
             bool hold_connection = false);
    // Ends a transfer early, or a held connection (on the loop thread only);
    // `done` is not called. Its connection is closed.
    void remove(void* easy);
    // The number of calls in flight the open-files bound allows now.
    static std::size_t call_bound() noexcept;

    // Counts for tests and diagnostics: transfers in flight, sockets open,
    // and the handlers the loop thread has run (every wake-up of the loop:
    // a ready socket, a timer, a cancel, a posted step).
    struct Counts {
        std::size_t transfers = 0;
        std::size_t sockets = 0;
        std::uint64_t wakeups = 0;
    };
    Counts counts();

    struct Impl;
    explicit TransferLoop(unsigned generation);
    friend TransferLoop& transfer_loop();
    ~TransferLoop();
    unsigned generation() const noexcept;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelmarik::net
