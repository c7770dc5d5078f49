#pragma once
// RawConnection: a connected byte stream on the transfer loop, for protocols
// that take over a connection after an HTTP upgrade (the WebSocket client).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <zelmarik/core/export.hpp>
#include <zelmarik/net/deadline.hpp>
#include <zelmarik/net/http.hpp>

namespace zelmarik::net {

// A connected byte stream to a URL's host (TLS established and verified for
// https), for protocols that take over the connection after an HTTP upgrade.
// The same URL rules as for requests apply. It lives on the transfer loop:
// the connection is made there (a connect-only transfer the loop holds), its
// socket is read and written there as it becomes ready, at most
// kRawReadAheadBytes ahead of the caller, and the call's deadline is a timer
// there and its cancel a wake-up. The caller's coroutine queues bytes to send
// and takes what arrived, and waits without a thread.
inline constexpr std::size_t kRawReadAheadBytes = 64 * 1024;
inline constexpr std::size_t kRawSendQueueBytes = 64 * 1024;

class ZK_API RawConnection {
public:
    // Connects (TLS handshake included) within the call's deadline. Throws
    // std::invalid_argument for a refused URL, TimeoutError ("connection to
    // <host> timed out after ..."), TransportError, or
    // graph::CancelledException. The deadline must outlive the connection.
    static asio::awaitable<std::unique_ptr<RawConnection>> open(const std::string& url,
                                                                bool allow_insecure_loopback,
                                                                const Deadline& deadline);
    // Closes the connection on the loop, after one last try at sending what
    // is queued.
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Queues bytes to send: the number taken, 0 while kRawSendQueueBytes
    // wait. Bytes are wiped from the queue once sent (they may hold a
    // credential).
    std::size_t send_some(const void* data, std::size_t size);
    // Moves the bytes that arrived to the end of `into` and returns their
    // number; sets closed once the peer closed the connection and nothing is
    // left. Throws the TransportError of a failed read or send.
    std::size_t recv_some(std::string& into, bool& closed);
    // Waits until something happened since the last wait: bytes arrived, the
    // peer closed, queued bytes went out, a read or send failed. At the
    // deadline throws its TimeoutError ("<action> <host> timed out after
    // ..."); cancelled (the deadline's check, the run's token, the awaiting
    // coroutine's cancellation), graph::CancelledException.
    asio::awaitable<void> wait(std::string_view action);

    const Endpoint& endpoint() const noexcept { return endpoint_; }
    // "/path?query" of the URL, for the request line.
    const std::string& target() const noexcept { return target_; }

    struct Link;

private:
    RawConnection() = default;
    std::shared_ptr<Link> link_;
    const Deadline* deadline_ = nullptr;
    unsigned seen_ = 0;  // the link's events seen by the last wait
    Endpoint endpoint_;
    std::string target_;
};

}  // namespace zelmarik::net
