#pragma once
// The engine's HTTP client: libcurl underneath, TLS verification always on,
// plain http:// only to loopback addresses and only when the caller allows it,
// a total time limit per request, cooperative cancellation, bounded bodies.
// Every transfer runs on the process's transfer loop (net/transfer_loop.hpp):
// what waits is a socket and a timer there; what arrives is handed to the
// caller's code on the caller's executor.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/redact.hpp>
#include <zelmarik/net/deadline.hpp>

namespace zelmarik::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Thrown by a BodySink once the answer it reads is complete: the transfer
// ends there and counts as a success. Whatever else the server sends is not
// read, and the connection is closed, never used again.
struct AnswerComplete {};

// Bytes of status lines, headers and trailers one answer may carry; they
// count toward max_response_bytes as well.
inline constexpr std::size_t kMaxHeaderBytes = 256u * 1024u;

struct HttpRequest {
    std::string method = "POST";
    std::string url;
    HeaderList headers;
    std::string body;
    bool allow_insecure_loopback = false;
    // Largest answer a request reads, headers and trailers included; more
    // fails the request with StreamLimitError.
    std::size_t max_response_bytes = 16u * 1024u * 1024u;
    // Polled while a streamed answer is read; true once the reader has all
    // it needs (a terminal event). The server then gets one short poll to
    // end the answer itself (its connection is kept for reuse); after that
    // the transfer ends, as a success, and the connection is closed. May be
    // empty.
    std::function<bool()> answer_complete;
};

struct HttpResponse {
    long status = 0;
    HeaderList headers;  // names in lower case, in arrival order
    std::string body;

    // The last value of a header (name in lower case), or nullptr.
    const std::string* header(std::string_view name) const;
    bool ok() const noexcept { return status >= 200 && status < 300; }
};

// Where a checked URL points; host is "host[:port]", without any user info,
// for use in messages.
struct Endpoint {
    std::string scheme;
    std::string host;
    bool loopback = false;
};

// Accepts https:// to any host, and http:// only to a loopback host when
// allow_insecure_loopback is true. Anything else throws std::invalid_argument.
ZK_API Endpoint check_endpoint(const std::string& url, bool allow_insecure_loopback);

// "localhost", 127.0.0.0/8, ::1 and ::ffff:127.x.x.x (brackets allowed).
ZK_API bool is_loopback_host(std::string_view host);

// Seconds from a Retry-After value (delta-seconds or an HTTP date), clamped to
// the int range; -1 when the value is neither.
ZK_API int parse_retry_after(std::string_view value);

ZK_API std::size_t utf8_error_at(std::string_view text) noexcept;

class ZK_API HttpClient {
public:
    // keep_alive: connections are kept in the transfer loop's cache and
    // reused by later requests (libcurl drops one on which the server sent
    // anything while it was idle). per_request: every request opens its own
    // connection and closes it.
    enum class Connections { keep_alive, per_request };
    explicit HttpClient(Connections connections = Connections::keep_alive);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and collects the whole body of a 2xx answer (bounded
    // by max_response_bytes; of any other answer the first 64 KiB, and the
    // transfer ends there), all of it within the call's deadline: the
    // deadline is a timer on the transfer loop, whatever the transfer is
    // doing then (a TimeoutError); a cancel (the deadline's cancel, the
    // host's interrupt on a blocking caller, the awaiting coroutine's
    // cancellation or the run's token) ends it as graph::CancelledException
    // with the deadline's cancel text. Any status is returned, not thrown. A
    // request is sent at most once: when the connection drops after it may
    // have reached the server, the call fails with a TransportError saying
    // so. The blocking forms wait on the calling thread (net::run_here).
    HttpResponse send(const HttpRequest& request, const Deadline& deadline);

    // Like send, but the body of a 2xx answer goes to on_body piece by piece
    // as it arrives, with the response's status and headers (its body stays
    // empty); of any other answer the first 64 KiB are collected, as send
    // does. An exception from on_body ends the transfer and propagates.
    using BodySink = std::function<void(const HttpResponse& head, std::string_view bytes)>;
    HttpResponse send_streaming(const HttpRequest& request, const Deadline& deadline, const BodySink& on_body);

    // The awaitable forms: on_body runs on the awaiting coroutine's
    // executor. The request, deadline and sink must outlive the call (await
    // it at once).
    asio::awaitable<HttpResponse> send_async(const HttpRequest& request, const Deadline& deadline);
    asio::awaitable<HttpResponse> send_streaming_async(const HttpRequest& request, const Deadline& deadline,
                                                       const BodySink& on_body);

private:
    bool keep_connections_;
};

}  // namespace zelmarik::net
