#pragma once
// A WebSocket client exchange: libcurl opens the connection (TCP, and TLS
// with verification for https) on the transfer loop, the HTTP upgrade is made and its accept key
// checked here, and wslay does the framing. One request goes out as one text
// message; every data message that comes back is handed to the caller until
// it says the answer is complete. Every byte after the handshake counts
// toward the answer's limit; frames and messages are bounded as they arrive.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <zelmarik/core/export.hpp>
#include <zelmarik/net/deadline.hpp>
#include <zelmarik/net/http.hpp>

namespace zelmarik::net {

struct WebSocketExchange {
    std::string url;  // ws URLs are written http:// or https://
    bool allow_insecure_loopback = false;
    // Sent with the upgrade request after its own headers; the request's
    // bytes are wiped once sent (they may hold a credential).
    HeaderList headers;
    // Names the client in error texts ("<label>: ...").
    std::string label;
    std::size_t max_handshake_bytes = 65536;
    std::size_t max_frame_bytes = 16u * 1024u * 1024u;
    std::size_t max_message_bytes = 16u * 1024u * 1024u;
    std::size_t max_response_bytes = 16u * 1024u * 1024u;
    // A refused upgrade (any status but 101): its status, headers and the
    // first 64 KiB of what followed the head. Expected to throw; when it
    // returns, the exchange throws HttpStatusError.
    std::function<void(const HttpResponse&)> on_refused;
    // Every data message (text or binary), whole. Returns true once the
    // answer is complete. What it throws ends the exchange and propagates.
    std::function<bool(std::string_view)> on_message;
};

// Sends `message` and reads answers until on_message says the answer is
// complete. The connection is the transfer loop's (RawConnection): waiting
// holds a socket and a timer there, never a thread; the framing and
// on_message run on the awaiting coroutine's executor (a blocking caller's
// through net::run_here). The deadline bounds the whole exchange, the
// connection included: it is a timer on the loop, and its check() is the
// exchange's cancellation point between receive slices of 16 KiB; a cancel
// (the run's token, the awaiting coroutine's cancellation) wakes it. Throws
// std::invalid_argument for a refused URL, TimeoutError,
// graph::CancelledException, TransportError, StreamLimitError, and
// ProtocolError for a peer that breaks the protocol or closes the socket
// before the answer is complete. The exchange, deadline and message must
// outlive the call (await it at once).
ZK_API asio::awaitable<void> exchange_websocket(const WebSocketExchange& exchange, const Deadline& deadline,
                                                std::string_view message);

}  // namespace zelmarik::net
