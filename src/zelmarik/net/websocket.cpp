// The WebSocket client exchange: connection through RawConnection (on the
// transfer loop), the HTTP upgrade and its accept key, framing by wslay
// behind a scan that bounds and judges every frame header as it arrives, and
// the exchange loop with its deadline, receive slices and bounded queue of
// frames going out, run by the caller's coroutine.
#include <zelmarik/net/websocket.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include <wslay/wslay.h>

#include <zelmarik/core/errors.hpp>
#include <zelmarik/net/errors.hpp>
#include <zelmarik/net/header_text.hpp>
#include <zelmarik/net/raw_connection.hpp>

namespace zelmarik::net {

namespace {

// Bytes handed to the framing per receive call: under steady input the
// exchange loop still gets its turn (deadline, cancel, pongs going out).
constexpr std::size_t kReceiveSlice = 16 * 1024;
// Frames (pongs, mostly) waiting to go out; a server that pings faster than
// it reads would otherwise grow this queue without end.
constexpr std::size_t kMaxQueuedFrames = 1024;
constexpr const char* kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Bytes after a refusing head handed to on_refused.
constexpr std::size_t kRefusalBodyBytes = 64 * 1024;

std::string base64(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

// The Sec-WebSocket-Accept value a server must send for `key`.
std::string accept_key(const std::string& key) {
    const std::string text = key + kWebSocketGuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("zelmarik: SHA-1 failed");
    return base64(digest, size);
}

// A frame that breaks the WebSocket protocol, named (see FrameScan).
class FrameViolation : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Follows the frame headers in the bytes read, ahead of the framing library,
// so that a frame's declared length is judged when its header arrives
// (before any payload, and control frames included), and a frame that breaks
// the protocol is named instead of ending the connection without a word.
class FrameScan {
public:
    explicit FrameScan(std::uint64_t max_frame) : max_frame_(max_frame) {}

    // Throws StreamLimitError for a frame longer than the limit, and
    // FrameViolation for one that breaks the protocol.
    void feed(const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            if (payload_left_ > 0) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
                if (close_have_ < 2) {
                    for (std::size_t i = 0; i < n && close_have_ < 2; ++i) {
                        close_code_ = (close_code_ << 8) | data[i];
                        ++close_have_;
                    }
                    if (close_have_ == 2) check_close_code();
                }
                payload_left_ -= n;
                data += n, size -= n;
                continue;
            }
            head_[have_++] = *data++;
            --size;
            if (have_ == 2) {
                const unsigned len7 = head_[1] & 0x7f;
                need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
            }
            if (have_ < need_) continue;
            std::uint64_t len = head_[1] & 0x7f;
            if (len >= 126) {
                const int bytes = len == 126 ? 2 : 8;
                len = 0;
                for (int i = 0; i < bytes; ++i) len = (len << 8) | head_[2 + i];
            }
            judge(len);
            if (len > max_frame_)
                throw StreamLimitError("WebSocket frame exceeds ws_max_frame_payload_bytes (" +
                                       std::to_string(max_frame_) + ")");
            payload_left_ = len;
            have_ = 0;
            need_ = 2;
        }
    }

private:
    static std::string hex(unsigned v) {
        static const char* digits = "0123456789ABCDEF";
        return std::string("0x") + digits[(v >> 4) & 15] + digits[v & 15];
    }

    void judge(std::uint64_t len) {
        const bool fin = head_[0] & 0x80;
        const unsigned rsv = head_[0] & 0x70;
        const unsigned opcode = head_[0] & 0x0f;
        const bool control = opcode & 0x8;
        if (rsv != 0) throw FrameViolation("a frame sets reserved bits (" + hex(rsv) + ") no extension was agreed for");
        if ((opcode >= 0x3 && opcode <= 0x7) || opcode >= 0xB)
            throw FrameViolation("a frame has the reserved opcode " + hex(opcode));
        if (head_[1] & 0x80) throw FrameViolation("a frame is masked (a server's frames never are)");
        if (control) {
            if (!fin) throw FrameViolation("a control frame is fragmented");
            if (len > 125) throw FrameViolation("a control frame is longer than 125 bytes");
            if (opcode == 0x8) {
                if (len == 1) throw FrameViolation("a close frame has a one-byte payload");
                close_code_ = 0;
                close_have_ = len >= 2 ? 0 : 2;
            }
            return;
        }
        if (opcode == 0x0 && !in_message_) throw FrameViolation("a continuation frame has no message to continue");
        if (opcode != 0x0 && in_message_)
            throw FrameViolation("a new data frame arrived inside a fragmented message");
        in_message_ = !fin;
    }

    void check_close_code() const {
        const unsigned c = close_code_;
        const bool valid = (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
        if (!valid) throw FrameViolation("a close frame has the invalid status code " + std::to_string(c));
    }

    std::uint64_t max_frame_;
    std::uint8_t head_[14] = {};
    std::size_t have_ = 0, need_ = 2;
    std::uint64_t payload_left_ = 0;
    bool in_message_ = false;
    unsigned close_code_ = 0;
    int close_have_ = 2;  // bytes of a close frame's status code read (2: none expected)
};

struct Session {
    RawConnection* conn = nullptr;
    std::string pending;  // bytes taken from the connection, not yet framed
    std::size_t pending_at = 0;  // of them, handed to the framing
    const WebSocketExchange* ex = nullptr;
    const std::string* host = nullptr;
    std::uint64_t message_bytes = 0;  // of the data message being received
    // The data message being received, its fragments' payloads joined as
    // they arrive (wslay keeps no copy of its own: a message of many tiny
    // fragments costs its bytes, not a block per fragment).
    std::string message;
    bool in_data_frame = false;       // the frame being received belongs to it
    std::uint64_t received = 0;       // every byte after the handshake
    std::size_t slice = 0;            // bytes handed over in this receive call
    std::optional<FrameScan> scan;
    bool done = false;
    bool closed = false;
    std::uint16_t close_code = 0;  // of a close frame the server sent (0: none, or no code)
    std::exception_ptr error;
    std::mt19937 rng{std::random_device{}()};
};

// Runs one socket operation for wslay: bytes moved, or -1 with wslay's error
// set (would-block, or a failure kept in the session).
template <class Op>
ssize_t socket_io(wslay_event_context_ptr ctx, Session& s, Op&& op) {
    try {
        bool closed = false;
        const std::size_t n = op(closed);
        if (closed) s.closed = true;
        if (n > 0) return static_cast<ssize_t>(n);
        wslay_event_set_error(ctx, closed ? WSLAY_ERR_CALLBACK_FAILURE : WSLAY_ERR_WOULDBLOCK);
    } catch (...) {
        s.error = std::current_exception();
        wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
    }
    return -1;
}

// Every byte received counts toward the answer's limit, control frames
// included.
ssize_t counted(wslay_event_context_ptr ctx, Session& s, const uint8_t* buf, ssize_t n) {
    if (n <= 0) return n;
    try {
        try {
            s.scan->feed(buf, static_cast<std::size_t>(n));
        } catch (const FrameViolation& v) {
            throw ProtocolError(s.ex->label + ": " + *s.host + " broke the WebSocket protocol: " + v.what());
        }
        s.received += static_cast<std::uint64_t>(n);
        s.slice += static_cast<std::size_t>(n);
        if (s.received > s.ex->max_response_bytes)
            throw StreamLimitError("streamed response exceeds max_stream_response_bytes (" +
                                   std::to_string(s.ex->max_response_bytes) + ")");
    } catch (...) {
        s.error = std::current_exception();
        wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
        return -1;
    }
    return n;
}

ssize_t on_recv(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, int, void* ud) {
    auto& s = *static_cast<Session*>(ud);
    if (s.slice >= kReceiveSlice) {
        wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
        return -1;
    }
    len = std::min(len, kReceiveSlice - s.slice);
    if (s.pending_at == s.pending.size()) {
        s.pending.clear();
        s.pending_at = 0;
        if (socket_io(ctx, s, [&](bool& closed) { return s.conn->recv_some(s.pending, closed); }) < 0) return -1;
    }
    const std::size_t n = std::min(len, s.pending.size() - s.pending_at);
    std::memcpy(buf, s.pending.data() + s.pending_at, n);
    s.pending_at += n;
    return counted(ctx, s, buf, static_cast<ssize_t>(n));
}

ssize_t on_send(wslay_event_context_ptr ctx, const uint8_t* data, size_t len, int, void* ud) {
    auto& s = *static_cast<Session*>(ud);
    return socket_io(ctx, s, [&](bool&) { return s.conn->send_some(data, len); });
}

int on_genmask(wslay_event_context_ptr, uint8_t* buf, size_t len, void* ud) {
    auto& s = *static_cast<Session*>(ud);
    for (size_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>(s.rng());
    return 0;
}

void on_frame_start(wslay_event_context_ptr ctx, const wslay_event_on_frame_recv_start_arg* arg, void* ud) {
    auto& s = *static_cast<Session*>(ud);
    if (s.error) return;
    if (arg->payload_length > s.ex->max_frame_bytes) {
        s.error = std::make_exception_ptr(StreamLimitError(
            "WebSocket frame exceeds ws_max_frame_payload_bytes (" + std::to_string(s.ex->max_frame_bytes) +
            ")"));
        wslay_event_shutdown_read(ctx);
        return;
    }
    s.in_data_frame = !(arg->opcode & 0x8);
    if (!s.in_data_frame) return;  // control frames do not belong to a message
    if (arg->opcode != 0) {
        s.message_bytes = 0;
        s.message.clear();
    }
    s.message_bytes += arg->payload_length;
    if (s.message_bytes > s.ex->max_message_bytes) {
        s.error = std::make_exception_ptr(StreamLimitError(
            "WebSocket message exceeds ws_max_message_payload_bytes (" +
            std::to_string(s.ex->max_message_bytes) + ")"));
        wslay_event_shutdown_read(ctx);
    }
}

void on_frame_chunk(wslay_event_context_ptr, const wslay_event_on_frame_recv_chunk_arg* arg, void* ud) {
    auto& s = *static_cast<Session*>(ud);
    if (s.error || !s.in_data_frame) return;
    // Within the message bound: on_frame_start judged the frame's length.
    s.message.append(reinterpret_cast<const char*>(arg->data), arg->data_length);
}

// What a close code the server sent says, for texts.
std::string close_meaning(unsigned code) {
    switch (code) {
        case 1000: return ": normal closure";
        case 1001: return ": going away";
        case 1002: return ": protocol error";
        case 1003: return ": unsupported data";
        case 1007: return ": invalid payload data";
        case 1008: return ": policy violation";
        case 1009: return ": a message too big for the server";
        case 1010: return ": extension required";
        case 1011: return ": internal error";
        default: return "";
    }
}

void on_message(wslay_event_context_ptr ctx, const wslay_event_on_msg_recv_arg* arg, void* ud) {
    auto& s = *static_cast<Session*>(ud);
    if (s.error || s.done) return;
    if (arg->opcode == WSLAY_CONNECTION_CLOSE) {
        // The server's close, with its code: its own limit (1009) is not ours.
        s.close_code = arg->status_code;
        s.closed = true;
        return;
    }
    if (arg->opcode != WSLAY_TEXT_FRAME && arg->opcode != WSLAY_BINARY_FRAME) return;
    try {
        std::string text;
        text.swap(s.message);
        if (s.ex->on_message(text)) s.done = true;
    } catch (...) {
        s.error = std::current_exception();
        wslay_event_shutdown_read(ctx);
    }
}

}  // namespace

asio::awaitable<void> exchange_websocket(const WebSocketExchange& ex, const Deadline& deadline,
                                         std::string_view message) {
    const std::string& host = deadline.host();
    auto conn = co_await RawConnection::open(ex.url, ex.allow_insecure_loopback, deadline);

    // The upgrade request.
    std::array<unsigned char, 16> nonce{};
    std::random_device rd;
    for (auto& b : nonce) b = static_cast<unsigned char>(rd());
    const std::string key = base64(nonce.data(), nonce.size());
    std::string request = "GET " + conn->target() + " HTTP/1.1\r\nHost: " + conn->endpoint().host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          "\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto& [name, value] : ex.headers) request += name + ": " + value + "\r\n";
    request += "\r\n";
    for (std::size_t sent = 0; sent < request.size();) {
        const std::size_t n = conn->send_some(request.data() + sent, request.size() - sent);
        sent += n;
        if (n == 0) co_await conn->wait("WebSocket handshake with");
    }
    // Security hygiene: the request may hold a credential.
    std::fill(request.begin(), request.end(), '\0');

    // The answer's head, bounded.
    std::string head;
    std::size_t end = std::string::npos;
    std::size_t searched = 0;  // the head holds no blank line before this
    while ((end = head.find("\r\n\r\n", searched)) == std::string::npos) {
        if (head.size() > ex.max_handshake_bytes)
            throw StreamLimitError("WebSocket handshake exceeds ws_max_handshake_bytes (" +
                                   std::to_string(ex.max_handshake_bytes) + ")");
        searched = head.size() < 3 ? 0 : head.size() - 3;
        bool closed = false;
        const std::size_t n = conn->recv_some(head, closed);
        if (closed) throw TransportError(ex.label + ": " + host + " closed the connection during the WebSocket handshake");
        if (n == 0) co_await conn->wait("WebSocket handshake with");
    }
    if (end + 4 > ex.max_handshake_bytes)
        throw StreamLimitError("WebSocket handshake exceeds ws_max_handshake_bytes (" +
                               std::to_string(ex.max_handshake_bytes) + ")");
    Session session;
    session.conn = conn.get();
    session.pending = head.substr(end + 4);
    session.ex = &ex;
    session.host = &host;
    session.scan.emplace(ex.max_frame_bytes);
    head.resize(end);

    HttpResponse status;
    {
        const auto line_end = head.find("\r\n");
        const std::string line = head.substr(0, line_end);
        const auto sp = line.find(' ');
        status.status = sp == std::string::npos ? 0 : std::atol(line.c_str() + sp + 1);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            auto next = head.find("\r\n", pos);
            if (next == std::string::npos) next = head.size();
            add_header_line(status.headers, std::string_view(head).substr(pos, next - pos));
            pos = next + 2;
        }
    }
    if (status.status != 101) {
        status.body = session.pending.substr(0, kRefusalBodyBytes);
        if (ex.on_refused) ex.on_refused(status);
        throw HttpStatusError(ex.label + ": HTTP " + std::to_string(status.status) + " from " + host, status.status);
    }
    const std::string* accept = status.header("sec-websocket-accept");
    if (!accept || *accept != accept_key(key))
        throw ProtocolError(ex.label + ": " + host + " answered the WebSocket upgrade without a valid accept key");

    wslay_event_callbacks callbacks{&on_recv, &on_send, &on_genmask, &on_frame_start, &on_frame_chunk, nullptr,
                                    &on_message};
    wslay_event_context_ptr ctx = nullptr;
    if (wslay_event_context_client_init(&ctx, &callbacks, &session) != 0) throw std::bad_alloc();
    struct CtxGuard {
        wslay_event_context_ptr c;
        ~CtxGuard() { wslay_event_context_free(c); }
    } guard{ctx};
    // Data messages are joined in the session (on_frame_chunk), not by wslay.
    wslay_event_config_set_no_buffering(ctx, 1);
    // The limits are checked in on_frame_start, which reports them by name;
    // wslay's own bound stays as a backstop just above.
    wslay_event_config_set_max_recv_msg_length(
        ctx, ex.max_message_bytes > UINT64_MAX - ex.max_frame_bytes ? UINT64_MAX
                                                                    : ex.max_message_bytes + ex.max_frame_bytes);
    wslay_event_msg msg{WSLAY_TEXT_FRAME, reinterpret_cast<const uint8_t*>(message.data()), message.size()};
    if (wslay_event_queue_msg(ctx, &msg) != 0) throw TransportError(ex.label + ": the request could not be queued");

    while (!session.done) {
        if (session.error) std::rethrow_exception(session.error);
        if (session.closed) {
            // wslay checks text messages itself and closes with 1007, and
            // closes with 1009 a message over its bound.
            if (wslay_event_get_status_code_sent(ctx) == WSLAY_CODE_INVALID_FRAME_PAYLOAD_DATA)
                throw ProtocolError(ex.label + ": a WebSocket message from " + host + " is not valid UTF-8");
            if (wslay_event_get_status_code_sent(ctx) == WSLAY_CODE_MESSAGE_TOO_BIG)
                throw StreamLimitError("WebSocket message exceeds ws_max_message_payload_bytes (" +
                                       std::to_string(ex.max_message_bytes) + ")");
            std::string code;
            if (session.close_code != 0 && session.close_code != WSLAY_CODE_NO_STATUS_RCVD)
                code = " (close code " + std::to_string(session.close_code) + close_meaning(session.close_code) + ")";
            throw ProtocolError(ex.label + ": " + host + " closed the WebSocket before the answer was complete" +
                                code);
        }
        deadline.check("WebSocket exchange with");
        if (wslay_event_want_write(ctx) && wslay_event_send(ctx) != 0 && !session.error)
            throw TransportError(ex.label + ": sending on the WebSocket to " + host + " failed");
        session.slice = 0;
        if (wslay_event_want_read(ctx) && wslay_event_recv(ctx) != 0 && !session.error && !session.closed)
            throw TransportError(ex.label + ": receiving on the WebSocket from " + host + " failed");
        if (wslay_event_get_queued_msg_count(ctx) > kMaxQueuedFrames)
            throw ProtocolError(ex.label + ": " + host + " sends WebSocket pings faster than it reads the answers");
        if (session.done || session.error || session.closed || session.slice >= kReceiveSlice) continue;
        if (!wslay_event_want_read(ctx) && !wslay_event_want_write(ctx)) session.closed = true;
        else co_await conn->wait("WebSocket exchange with");
    }
    // Best-effort goodbye, sent as the connection closes; the answer is
    // complete either way.
    wslay_event_queue_close(ctx, WSLAY_CODE_NORMAL_CLOSURE, nullptr, 0);
    wslay_event_send(ctx);
}

}  // namespace zelmarik::net
