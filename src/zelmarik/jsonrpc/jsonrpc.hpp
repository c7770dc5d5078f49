#pragma once
// JSON-RPC 2.0 over HTTP, shared by the MCP and A2A clients: one request per
// POST, the answer read from a JSON body or from a server-sent-event stream,
// every body bounded in size and nesting depth.
//
// Error texts name the peer by its host and port only: never the URL's path
// or query, and never a header, since either may carry a credential.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>
#include <zelmarik/net/deadline.hpp>
#include <zelmarik/net/errors.hpp>
#include <zelmarik/net/http.hpp>

namespace zelmarik::jsonrpc {

using net::HeaderList;

// Deepest nesting accepted in a peer's JSON.
inline constexpr int kMaxDepth = 512;
// Largest body read for one exchange unless the caller says otherwise.
inline constexpr std::size_t kDefaultMaxResponseBytes = 16u * 1024u * 1024u;

// Every failure of an exchange is a net::Error: net::TransportError (and its
// net::TimeoutError when the exchange's deadline passed while sending,
// reading, parsing or answering the peer's own requests),
// net::HttpStatusError, net::StreamLimitError, net::ProtocolError for an
// answer that is not a well-formed JSON-RPC response, and RemoteError.

// The peer answered the request with a JSON-RPC error object.
class ZK_API RemoteError : public net::Error {
public:
    RemoteError(const std::string& message, std::int64_t code, json data);
    ~RemoteError() override;
    std::int64_t code() const noexcept { return code_; }
    const json& data() const noexcept { return data_; }

private:
    std::int64_t code_;
    json data_;
};

// Parses a peer's JSON, in time linear in its size. Throws net::ProtocolError ("<what> is
// not valid JSON ...", "... nested deeper than ..." or "... holds more than
// N values", N the reader's kMaxJsonValues). `check`, when given,
// is called now and then during the parse (a deadline's check, say); what it
// throws propagates.
ZK_API json parse_bounded(std::string_view text, std::string_view what, const std::function<void()>& check = {});

// Compact text of a value; invalid UTF-8 in strings is replaced, never thrown.
ZK_API std::string dump(const json& value);

// A new request message {"jsonrpc":"2.0","id":id,"method":method,"params":params}
// (params left out when null), and the same without id for a notification.
ZK_API json make_request(std::int64_t id, std::string_view method, json params);
ZK_API json make_notification(std::string_view method, json params);

// The "result" of a response to `method`; throws RemoteError for an error
// response and net::ProtocolError for anything that is neither. The peer's error text is
// quoted with every piece of `secrets` masked before it is cut.
ZK_API json take_result(json response, std::string_view method, const std::vector<std::string>& secrets = {});

// What to send where; the exchange's time limit and cancel are the
// net::Deadline each call below takes, built once by the caller where its
// call starts. The whole call ends by then: sending, reading, parsing and
// answering the peer's requests, checked while input keeps arriving; past it
// the exchange throws net::TimeoutError with the deadline's text.
struct Exchange {
    std::string url;
    HeaderList headers;   // sent as given, after the protocol's own
    // Texts the peer quotes back have these masked (header values that
    // carry credentials), before any cut.
    std::vector<std::string> secrets;
    std::size_t max_response_bytes = kDefaultMaxResponseBytes;
    // Accept text/event-stream answers besides application/json.
    bool accept_event_stream = true;
    // Called, on the waiting thread, with every request that the peer sends
    // inside the event stream of an answer (a message with a method and an
    // id); the peer waits for its response. Such requests are ignored when
    // this is empty. May throw, which ends the exchange. Its answer belongs
    // to the same call: it has to keep to the exchange's deadline.
    std::function<void(const json&)> on_peer_request;
};

struct Reply {
    long status = 0;
    HeaderList headers;  // names in lower case
    json message;        // the response with the request's id; null for a notification
};

// Host and port of a URL, for messages ("" when it does not parse).
ZK_API std::string host_of(const std::string& url);

// POSTs one message. For a request (a message with a method and an id) the answer must
// hold the response with that id, as a JSON body (a single response or a
// batch) or as one event of an event stream, which is left as soon as the
// response has arrived. A notification, or a response to a request of the
// peer, is done with any 2xx status. Throws net::Error (of the kinds above).
ZK_API Reply post(net::HttpClient& http, const Exchange& exchange, const net::Deadline& deadline,
                  const json& message);
// The same, awaited: the answer is read on the awaiting coroutine's
// executor. The arguments must outlive the call (await it at once).
ZK_API asio::awaitable<Reply> post_async(net::HttpClient& http, const Exchange& exchange,
                                         const net::Deadline& deadline, const json& message);

// GETs a JSON document. Throws net::Error.
ZK_API json get_json(net::HttpClient& http, const Exchange& exchange, const net::Deadline& deadline);

// Sends a request without waiting for more than the status (used for
// best-effort clean-up such as ending an HTTP session); never throws.
ZK_API void send_quietly(net::HttpClient& http, const std::string& method, const Exchange& exchange,
                         const net::Deadline& deadline) noexcept;
// The same, awaited, owning what it sends; never throws.
ZK_API asio::awaitable<void> send_quietly_async(net::HttpClient& http, std::string method, Exchange exchange,
                                                net::Deadline deadline);

}  // namespace zelmarik::jsonrpc
