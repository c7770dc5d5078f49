#pragma once
// A WebSocket client exchange: libcurl opens the connection (TCP, and TLS
// with verification for https), the HTTP upgrade is made and its accept key
// checked here, and wslay does the framing. One request goes out as one text
// message; every data message that comes back is handed to the caller until
// it says the answer is complete. Every byte after the handshake counts
// toward the answer's limit; frames and messages are bounded as they arrive.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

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
// complete. The deadline bounds the whole exchange, the connection included;
// its check() is the exchange's cancellation point (between receive slices
// of 16 KiB), where the host's interrupt is answered too. Throws std::invalid_argument for a refused URL, TimeoutError,
// graph::CancelledException, TransportError, StreamLimitError, and
// ProtocolError for a peer that breaks the protocol or closes the socket
// before the answer is complete.
ZK_API void exchange_websocket(const WebSocketExchange& exchange, const Deadline& deadline, std::string_view message);

}  // namespace zelmarik::net
