// The WebSocket transport of SchemaProvider: libcurl opens the connection
// (TCP, and TLS with verification for https), this file performs the HTTP
// upgrade, and wslay does the framing. One request is sent as one text
// message; every text message that comes back is one event for the schema's
// stream rules, until a terminal event arrives.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <random>
#include <string>

#include <wslay/wslay.h>

#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/graph/cancel.hpp>
#include <zelmarik/core/json_text.hpp>
#include <zelmarik/net/deadline.hpp>
#include <zelmarik/net/errors.hpp>

#include "schema_client.hpp"
#include "schema_rules.hpp"

namespace zelmarik::llm::detail {

using net::HttpResponse;
using net::RawConnection;
using net::TransportError;
using net::StreamLimitError;
using net::ProtocolError;

namespace {

constexpr int kPollMillis = 50;
// Bytes handed to the framing per receive call: under steady input the
// exchange loop still gets its turn (deadline, cancel, pongs going out).
constexpr std::size_t kReceiveSlice = 16 * 1024;
// Frames (pongs, mostly) waiting to go out; a server that pings faster than
// it reads would otherwise grow this queue without end.
constexpr std::size_t kMaxQueuedFrames = 1024;
constexpr const char* kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// SHA-1, only for the handshake's Sec-WebSocket-Accept check.
std::array<std::uint8_t, 20> sha1(const std::string& text) {
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string msg = text;
    const std::uint64_t bits = static_cast<std::uint64_t>(text.size()) * 8;
    msg.push_back(static_cast<char>(0x80));
    while (msg.size() % 64 != 56) msg.push_back('\0');
    for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>((bits >> (i * 8)) & 0xff));
    auto rol = [](std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
    for (std::size_t chunk = 0; chunk < msg.size(); chunk += 64) {
        std::uint32_t w[80];
        for (int i = 0; i < 16; ++i)
            w[i] = (std::uint32_t(std::uint8_t(msg[chunk + 4 * i])) << 24) |
                   (std::uint32_t(std::uint8_t(msg[chunk + 4 * i + 1])) << 16) |
                   (std::uint32_t(std::uint8_t(msg[chunk + 4 * i + 2])) << 8) |
                   std::uint32_t(std::uint8_t(msg[chunk + 4 * i + 3]));
        for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f, k;
            if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
            else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
            else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
            else f = b ^ c ^ d, k = 0xCA62C1D6;
            const std::uint32_t t = rol(a, 5) + f + e + k + w[i];
            e = d, d = c, c = rol(b, 30), b = a, a = t;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
    }
    std::array<std::uint8_t, 20> out{};
    for (int i = 0; i < 20; ++i) out[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    return out;
}

std::string base64(const std::uint8_t* data, std::size_t size) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        const std::uint32_t n = (std::uint32_t(data[i]) << 16) | (i + 1 < size ? std::uint32_t(data[i + 1]) << 8 : 0) |
                                (i + 2 < size ? std::uint32_t(data[i + 2]) : 0);
        out.push_back(table[(n >> 18) & 63]);
        out.push_back(table[(n >> 12) & 63]);
        out.push_back(i + 1 < size ? table[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < size ? table[n & 63] : '=');
    }
    return out;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    const auto e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Follows the frame headers in the bytes read, ahead of the framing library,
// so that a frame's declared length is judged when its header arrives
// (before any payload, and control frames included).
class FrameScan {
public:
    explicit FrameScan(std::uint64_t max_frame) : max_frame_(max_frame) {}

    // Throws StreamLimitError for a frame longer than the limit.
    void feed(const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            if (payload_left_ > 0) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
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
            if (len > max_frame_)
                throw StreamLimitError("WebSocket frame exceeds ws_max_frame_payload_bytes (" +
                                       std::to_string(max_frame_) + ")");
            payload_left_ = len;
            have_ = 0;
            need_ = 2;
        }
    }

private:
    std::uint64_t max_frame_;
    std::uint8_t head_[14] = {};
    std::size_t have_ = 0, need_ = 2;
    std::uint64_t payload_left_ = 0;
};

struct Session {
    RawConnection* conn = nullptr;
    std::string pending;  // bytes read past the handshake
    Accumulator* acc = nullptr;
    const SchemaRules* rules = nullptr;
    const ClientSettings* settings = nullptr;
    const std::string* host = nullptr;
    std::uint64_t message_bytes = 0;  // of the data message being received
    std::uint64_t received = 0;       // every byte after the handshake
    std::size_t slice = 0;            // bytes handed over in this receive call
    std::optional<FrameScan> scan;
    bool done = false;
    bool closed = false;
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
        s.scan->feed(buf, static_cast<std::size_t>(n));
        s.received += static_cast<std::uint64_t>(n);
        s.slice += static_cast<std::size_t>(n);
        if (s.received > s.settings->max_response_bytes)
            throw StreamLimitError("streamed response exceeds max_stream_response_bytes (" +
                                   std::to_string(s.settings->max_response_bytes) + ")");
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
    if (!s.pending.empty()) {
        const std::size_t n = std::min(len, s.pending.size());
        std::memcpy(buf, s.pending.data(), n);
        s.pending.erase(0, n);
        return counted(ctx, s, buf, static_cast<ssize_t>(n));
    }
    return counted(ctx, s, buf, socket_io(ctx, s, [&](bool& closed) { return s.conn->recv_some(buf, len, closed); }));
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
    if (arg->payload_length > s.settings->ws_max_frame_bytes) {
        s.error = std::make_exception_ptr(StreamLimitError(
            "WebSocket frame exceeds ws_max_frame_payload_bytes (" + std::to_string(s.settings->ws_max_frame_bytes) +
            ")"));
        wslay_event_shutdown_read(ctx);
        return;
    }
    if (arg->opcode & 0x8) return;  // control frames do not belong to a message
    if (arg->opcode != 0) s.message_bytes = 0;
    s.message_bytes += arg->payload_length;
    if (s.message_bytes > s.settings->ws_max_message_bytes) {
        s.error = std::make_exception_ptr(StreamLimitError(
            "WebSocket message exceeds ws_max_message_payload_bytes (" +
            std::to_string(s.settings->ws_max_message_bytes) + ")"));
        wslay_event_shutdown_read(ctx);
    }
}

void on_message(wslay_event_context_ptr ctx, const wslay_event_on_msg_recv_arg* arg, void* ud) {
    auto& s = *static_cast<Session*>(ud);
    if (s.error || s.done) return;
    if (arg->opcode == WSLAY_CONNECTION_CLOSE) {
        if (arg->status_code == 1009)
            s.error = std::make_exception_ptr(StreamLimitError(
                "WebSocket message exceeds ws_max_message_payload_bytes (" +
                std::to_string(s.settings->ws_max_message_bytes) + ")"));
        s.closed = true;
        return;
    }
    if (arg->opcode != WSLAY_TEXT_FRAME && arg->opcode != WSLAY_BINARY_FRAME) return;
    try {
        const std::string_view text(reinterpret_cast<const char*>(arg->msg), arg->msg_length);
        const json data = parse_answer(*s.settings, *s.host, text, "a WebSocket message");
        std::string event;
        if (auto t = data.find("type"); t != data.end() && t->is_string()) event = t->get<std::string>();
        s.acc->event(event, data);
        for (const auto& terminal : s.rules->ws_terminal_events)
            if (event == terminal) s.done = true;
    } catch (...) {
        s.error = std::current_exception();
        wslay_event_shutdown_read(ctx);
    }
}

}  // namespace

ChatCompletion SchemaClient::complete_websocket(const CompletionParams& params, const ChunkCallback* on_chunk) {
    const auto& rules = schema_->rules();
    const std::string model = params.model.empty() ? s_.default_model : params.model;
    const std::string message =
        dump_compact(render_ws_message(rules, render_request(rules, params, model, false, s_.routing)));
    const int timeout = params.timeout_seconds > 0 ? params.timeout_seconds : s_.timeout_seconds;
    // The run's cancel, or the host's (Ctrl-C while the caller waits).
    std::function<bool()> cancelled = [token = params.cancel_token] {
        return (token && token->is_cancelled()) || host_interrupted();
    };
    const net::Deadline deadline(timeout, host_, cancelled, "model call cancelled");
    auto check_time = [&](const char* phase) { deadline.check("WebSocket " + std::string(phase) + " with"); };

    auto conn = RawConnection::open(url_for(rules.ws_endpoint, model), s_.allow_insecure_loopback, timeout, cancelled);

    // The upgrade request.
    std::array<std::uint8_t, 16> nonce{};
    std::random_device rd;
    for (auto& b : nonce) b = static_cast<std::uint8_t>(rd());
    const std::string key = base64(nonce.data(), nonce.size());
    std::string request = "GET " + conn->target() + " HTTP/1.1\r\nHost: " + conn->endpoint().host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          "\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto& [name, value] : schema_->headers)
        if (lower(name) != "content-type" && lower(name) != "accept") request += name + ": " + value + "\r\n";
    if (!s_.api_key.empty() && !s_.auth_header.empty())
        request += s_.auth_header + ": " + s_.auth_prefix + s_.api_key + "\r\n";
    request += "\r\n";
    for (std::size_t sent = 0; sent < request.size();) {
        const std::size_t n = conn->send_some(request.data() + sent, request.size() - sent);
        sent += n;
        if (n == 0) {
            check_time("handshake");
            conn->wait(true, kPollMillis);
        }
    }
    // Security hygiene: the request held the key.
    std::fill(request.begin(), request.end(), '\0');

    // The answer's head, bounded.
    std::string head;
    std::size_t end = std::string::npos;
    char buf[4096];
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        if (head.size() > s_.ws_max_handshake_bytes)
            throw StreamLimitError("WebSocket handshake exceeds ws_max_handshake_bytes (" +
                                   std::to_string(s_.ws_max_handshake_bytes) + ")");
        bool closed = false;
        const std::size_t n = conn->recv_some(buf, sizeof buf, closed);
        if (closed) throw TransportError(s_.label + ": " + host_ + " closed the connection during the WebSocket handshake");
        if (n == 0) {
            check_time("handshake");
            conn->wait(false, kPollMillis);
            continue;
        }
        head.append(buf, n);
    }
    if (end + 4 > s_.ws_max_handshake_bytes)
        throw StreamLimitError("WebSocket handshake exceeds ws_max_handshake_bytes (" +
                               std::to_string(s_.ws_max_handshake_bytes) + ")");
    Session session;
    session.conn = conn.get();
    session.pending = head.substr(end + 4);
    session.rules = &rules;
    session.settings = &s_;
    session.host = &host_;
    session.scan.emplace(s_.ws_max_frame_bytes);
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
            const std::string h = head.substr(pos, next - pos);
            if (auto colon = h.find(':'); colon != std::string::npos)
                status.headers.emplace_back(lower(trim(h.substr(0, colon))), trim(h.substr(colon + 1)));
            pos = next + 2;
        }
    }
    if (status.status != 101) {
        status.body = session.pending.substr(0, 64 * 1024);
        fail_status(status, host_);
    }
    const std::string* accept = status.header("sec-websocket-accept");
    const auto digest = sha1(key + kWebSocketGuid);
    if (!accept || *accept != base64(digest.data(), digest.size()))
        throw ProtocolError(s_.label + ": " + host_ + " answered the WebSocket upgrade without a valid accept key");

    Accumulator acc(rules, s_.label, on_chunk, s_.api_key, host_);
    session.acc = &acc;
    wslay_event_callbacks callbacks{&on_recv, &on_send, &on_genmask, &on_frame_start, nullptr, nullptr, &on_message};
    wslay_event_context_ptr ctx = nullptr;
    if (wslay_event_context_client_init(&ctx, &callbacks, &session) != 0) throw std::bad_alloc();
    struct CtxGuard {
        wslay_event_context_ptr c;
        ~CtxGuard() { wslay_event_context_free(c); }
    } guard{ctx};
    // The limits are checked in on_frame_start, which reports them by name;
    // wslay's own bound stays as a backstop just above.
    wslay_event_config_set_max_recv_msg_length(
        ctx, s_.ws_max_message_bytes > UINT64_MAX - s_.ws_max_frame_bytes ? UINT64_MAX
                                                                          : s_.ws_max_message_bytes + s_.ws_max_frame_bytes);
    wslay_event_msg msg{WSLAY_TEXT_FRAME, reinterpret_cast<const uint8_t*>(message.data()), message.size()};
    if (wslay_event_queue_msg(ctx, &msg) != 0) throw TransportError(s_.label + ": the request could not be queued");

    while (!session.done) {
        if (session.error) std::rethrow_exception(session.error);
        if (session.closed) {
            // wslay checks text messages itself and closes with 1007, and
            // closes with 1009 a message over its bound.
            if (wslay_event_get_status_code_sent(ctx) == WSLAY_CODE_INVALID_FRAME_PAYLOAD_DATA)
                throw ProtocolError(s_.label + ": a WebSocket message from " + host_ + " is not valid UTF-8");
            if (wslay_event_get_status_code_sent(ctx) == WSLAY_CODE_MESSAGE_TOO_BIG)
                throw StreamLimitError("WebSocket message exceeds ws_max_message_payload_bytes (" +
                                       std::to_string(s_.ws_max_message_bytes) + ")");
            throw ProtocolError(s_.label + ": " + host_ + " closed the WebSocket before the answer was complete");
        }
        check_time("exchange");
        if (wslay_event_want_write(ctx) && wslay_event_send(ctx) != 0 && !session.error)
            throw TransportError(s_.label + ": sending on the WebSocket to " + host_ + " failed");
        session.slice = 0;
        if (wslay_event_want_read(ctx) && wslay_event_recv(ctx) != 0 && !session.error && !session.closed)
            throw TransportError(s_.label + ": receiving on the WebSocket from " + host_ + " failed");
        if (wslay_event_get_queued_msg_count(ctx) > kMaxQueuedFrames)
            throw ProtocolError(s_.label + ": " + host_ + " sends WebSocket pings faster than it reads the answers");
        if (session.done || session.error || session.closed || session.slice >= kReceiveSlice) continue;
        if (!wslay_event_want_read(ctx) && !wslay_event_want_write(ctx)) session.closed = true;
        else conn->wait(wslay_event_want_write(ctx) != 0, kPollMillis);
    }
    // Best-effort goodbye; the answer is complete either way.
    wslay_event_queue_close(ctx, WSLAY_CODE_NORMAL_CLOSURE, nullptr, 0);
    wslay_event_send(ctx);
    if (!acc.recognised())
        throw ProtocolError(s_.label + ": the WebSocket answer from " + host_ + " holds no completion");
    acc.check_tool_arguments();
    return acc.finish();
}

}  // namespace zelmarik::llm::detail
