// JSON-RPC 2.0 over HTTP: one request per POST, the answer read from a JSON body
// or an event stream, every failure a net::Error naming the host only.
#include <zelmarik/jsonrpc/jsonrpc.hpp>
#include <zelmarik/net/run_here.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/json_text.hpp>
#include <zelmarik/net/deadline.hpp>
#include <zelmarik/net/errors.hpp>
#include <zelmarik/core/json_read.hpp>
#include <zelmarik/net/sse.hpp>

namespace zelmarik::jsonrpc {

namespace {

// Longest piece of a peer's own error text quoted in a message.
constexpr std::size_t kQuoteBytes = 300;


// Compares without regard to case by lowering only the bytes of `text`, so `prefix` must already
// be lower case; "Text/Event-Stream; charset=utf-8" matches "text/event-stream".
bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

std::string limit_text(std::size_t bytes) { return std::to_string(bytes) + " bytes"; }

// A message answers `id` only when it is an object with an equal "id" and a "result" or "error"
// member, so a request of the peer's own that reuses the same id is not taken for the answer.
bool is_response_to(const json& msg, const json& id) {
    return msg.is_object() && msg.contains("id") && msg["id"] == id &&
           (msg.contains("result") || msg.contains("error"));
}

// The response with `id` in a single message or a batch; nullptr when none.
// The caller moves it out: an answer is never copied.
json* find_response(json& body, const json& id) {
    if (is_response_to(body, id)) return &body;
    // In a batch the first matching item wins; later ones with the same id are left in place.
    if (body.is_array())
        for (auto& item : body)
            if (is_response_to(item, id)) return &item;
    return nullptr;
}

// The method's name, used only in error texts; a message without a string "method", such as a
// response to the peer, is called "request".
std::string method_of(const json& message) {
    if (message.is_object()) {
        auto it = message.find("method");
        if (it != message.end() && it->is_string()) return it->get<std::string>();
    }
    return "request";
}

// A peer's own words for a message: secrets masked first, then cut.
std::string quote(const std::string& text, const std::vector<std::string>& secrets) {
    return server_excerpt(text, secrets, kQuoteBytes, ExcerptStyle::as_sent);
}

// Always throws HttpStatusError carrying the status; the peer's error.message is appended only
// when the body parses and holds it as a string, so a body that is not JSON leaves just "<host>
// answered HTTP 503".
[[noreturn]] void throw_status(const std::string& host, const net::HttpResponse& resp, const Exchange& ex) {
    std::string text = host + " answered HTTP " + std::to_string(resp.status);
    // A JSON-RPC error body explains the refusal; quote its message.
    try {
        // A body that fails to parse throws net::ProtocolError, a net::Error, which is swallowed
        // below so the status error still goes out.
        const json body = parse_bounded(resp.body, "the error body");
        if (body.is_object() && body.contains("error") && body["error"].is_object()) {
            const json& err = body["error"];
            if (err.contains("message") && err["message"].is_string())
                text += ": " + quote(err["message"].get<std::string>(), ex.secrets);
        }
    } catch (const net::Error&) {
    }
    throw net::HttpStatusError(text, resp.status);
}

// The protocol's Accept header comes first, then the caller's headers as given; the POST, GET and
// quiet sends all start from this.
net::HttpRequest base_request(const Exchange& ex, std::string method, std::string accept) {
    net::HttpRequest req;
    req.method = std::move(method);
    req.url = ex.url;
    req.max_response_bytes = ex.max_response_bytes;
    // The clients check their URLs up front; plain http reaches loopback only.
    req.allow_insecure_loopback = true;
    req.headers.emplace_back("Accept", std::move(accept));
    for (const auto& h : ex.headers) req.headers.push_back(h);
    return req;
}

// Called inside a catch block around a transfer: the HTTP client's failure as
// the exchange's own. A head past its own limit keeps the client's text,
// which names that limit and the host.
[[noreturn]] void rethrow_transfer_failure(const std::string& host, const Exchange& ex) {
    try {
        // Rethrows the exception being handled so its type can be tested; anything other than a
        // StreamLimitError leaves unchanged.
        throw;
    } catch (const net::StreamLimitError& e) {
        if (e.part() == net::StreamLimitError::Part::head) throw;
        // A body past the limit gets a text naming the host and the byte limit, e.g. "<host> sent
        // a response larger than 16777216 bytes".
        throw net::StreamLimitError(host + " sent a response larger than " + limit_text(ex.max_response_bytes));
    }
}

}  // namespace

RemoteError::RemoteError(const std::string& message, std::int64_t code, json data)
    : net::Error(message), code_(code), data_(std::move(data)) {}
RemoteError::~RemoteError() = default;

// Only JsonReadError is translated, so whatever `check` throws, a timeout say, propagates as it
// is; kinds other than the two limits are reported with the failing byte offset.
json parse_bounded(std::string_view text, std::string_view what, const std::function<void()>& check) {
    try {
        return zelmarik::read_json(text, kMaxDepth, check);
    } catch (const zelmarik::JsonReadError& e) {
        if (e.kind() == zelmarik::JsonReadError::Kind::too_deep)
            throw net::ProtocolError(std::string(what) + " is nested deeper than " + std::to_string(kMaxDepth) +
                                     " levels");
        if (e.kind() == zelmarik::JsonReadError::Kind::too_many)
            throw net::ProtocolError(std::string(what) + " holds more than " +
                                     std::to_string(zelmarik::kMaxJsonValues) + " values");
        throw net::ProtocolError(std::string(what) + " is not valid JSON (at byte " + std::to_string(e.byte()) + ")");
    }
}

std::string dump(const json& value) { return dump_compact(value); }

json make_notification(std::string_view method, json params) {
    json msg = json::object();
    msg["jsonrpc"] = "2.0";
    msg["method"] = std::string(method);
    // Only a null `params` is left out; an empty object or array is still sent.
    if (!params.is_null()) msg["params"] = std::move(params);
    return msg;
}

json make_request(std::int64_t id, std::string_view method, json params) {
    json msg = json::object();
    msg["jsonrpc"] = "2.0";
    msg["id"] = id;
    msg["method"] = std::string(method);
    if (!params.is_null()) msg["params"] = std::move(params);
    return msg;
}

// An "error" member wins over "result" when both are present. A missing or non-integer code
// becomes 0; {"error":{"code":-32601,"message":"no such method"}} throws RemoteError "error
// -32601: no such method" with code -32601.
json take_result(json response, std::string_view method, const std::vector<std::string>& secrets) {
    if (response.is_object()) {
        if (auto it = response.find("error"); it != response.end()) {
            std::int64_t code = 0;
            std::string text;
            if (it->is_object()) {
                if (auto c = it->find("code"); c != it->end() && c->is_number_integer()) code = c->get<std::int64_t>();
                if (auto m = it->find("message"); m != it->end() && m->is_string())
                    text = quote(m->get<std::string>(), secrets);
            }
            // The error's data is null when the error is not an object or holds no "data".
            json data = it->is_object() && it->contains("data") ? (*it)["data"] : json();
            throw RemoteError("error " + std::to_string(code) + (text.empty() ? "" : ": " + text), code,
                              std::move(data));
        }
        if (auto it = response.find("result"); it != response.end()) return std::move(*it);
    }
    // A response that is not an object, or that holds neither member, ends here.
    throw net::ProtocolError("the response to " + std::string(method) + " holds neither a result nor an error");
}

// Any failure to check the URL yields an empty host rather than an error, since the host serves
// only in messages.
std::string host_of(const std::string& url) {
    try {
        return net::check_endpoint(url, true).host;
    } catch (const std::exception&) {
        return {};
    }
}

// Drives post_async to completion through net::run_here under the same deadline.
Reply post(net::HttpClient& http, const Exchange& ex, const net::Deadline& deadline, const json& message) {
    return net::run_here(post_async(http, ex, deadline, message), deadline);
}

asio::awaitable<Reply> post_async(net::HttpClient& http, const Exchange& ex, const net::Deadline& deadline,
                                  const json& message) {
    const std::string host = host_of(ex.url);
    const std::string method = method_of(message);
    // Only a message with both an id and a method is awaited for a matching response; for anything
    // else `id` stays null and the reply is judged by its status alone.
    const bool is_request = message.is_object() && message.contains("id") && message.contains("method");
    const json id = is_request ? message["id"] : json();
    // Passed to every parse and called after each received chunk and each peer request, so input
    // that keeps trickling in still ends at the deadline.
    const std::function<void()> check = [&deadline] { deadline.check(); };

    net::HttpRequest req = base_request(ex, "POST",
                                        ex.accept_event_stream ? "application/json, text/event-stream" : "application/json");
    // Content-Type goes at the very front, ahead of Accept and the caller's headers.
    req.headers.insert(req.headers.begin(), {"Content-Type", "application/json"});
    req.body = dump(message);

    Reply reply;
    // Decided from the first chunk's headers and kept for the rest of the transfer.
    enum class Mode { unknown, whole, events } mode = Mode::unknown;
    std::string body;
    std::optional<net::SseReader> events;
    auto on_event = [&](net::SseEvent& ev) {
        // Once the response is found, later events are ignored; events with empty data are skipped
        // without being parsed.
        if (!reply.message.is_null() || ev.data.empty()) return;
        json msg = parse_bounded(ev.data, "an event from " + host, check);
        if (json* r = find_response(msg, id)) {
            reply.message = std::move(*r);
            return;
        }
        // The peer may ask something of its own while it works on the
        // request (a ping, say) and wait for the answer; progress and other
        // notifications are not for this call.
        if (!ex.on_peer_request) return;
        // Only messages with a method and a non-null id wait for an answer; each goes to the
        // callback, then the deadline is checked, since the callback's time counts against this
        // call.
        auto ask = [&](const json& m) {
            if (m.is_object() && m.contains("method") && m.contains("id") && !m["id"].is_null()) {
                ex.on_peer_request(m);
                check();
            }
        };
        if (msg.is_array())
            for (const auto& m : msg) ask(m);
        else
            ask(msg);
    };
    auto sink = [&](const net::HttpResponse& head, std::string_view bytes) {
        if (mode == Mode::unknown) {
            reply.status = head.status;
            reply.headers = head.headers;
            const std::string* type = head.header("content-type");
            // An event stream is read event by event only for a request; a notification's body, or
            // any other content type, is gathered whole.
            mode = type && is_request && starts_with_ci(*type, "text/event-stream") ? Mode::events : Mode::whole;
            if (mode == Mode::events) events.emplace(ex.max_response_bytes, ex.max_response_bytes, on_event);
        }
        check();
        if (mode == Mode::whole) {
            // Written as a subtraction so it cannot wrap: appends keep body.size() at most the
            // limit. With a 16777216-byte limit and 16777206 bytes held, an 11-byte chunk throws.
            if (bytes.size() > ex.max_response_bytes - body.size())
                throw net::StreamLimitError("whole body");
            body.append(bytes);
        } else {
            events->feed(bytes);
            // The answer is complete: whatever else the stream holds is not
            // read, and its connection is not used again.
            if (!reply.message.is_null()) throw net::AnswerComplete{};
        }
    };

    net::HttpResponse resp;
    try {
        resp = co_await http.send_streaming_async(req, deadline, sink);
    } catch (...) {
        // Every exception from the transfer, including what the sink, the event parsing or
        // on_peer_request throws, passes through here; only a body over its limit gets a new text.
        rethrow_transfer_failure(host, ex);
    }
    // A response found in the stream returns at once, before the status is looked at, since the
    // transfer was cut short on purpose.
    if (!reply.message.is_null()) co_return reply;
    // A non-2xx status throws before any body is parsed, for notifications as well as requests.
    if (!resp.ok()) throw_status(host, resp, ex);
    if (mode == Mode::unknown) {  // an answer without a body
        reply.status = resp.status;
        reply.headers = resp.headers;
    }
    // A notification or a response to the peer is done with any 2xx status.
    if (!is_request) co_return reply;
    if (mode == Mode::events) {
        events->finish();
        if (reply.message.is_null())
            throw net::ProtocolError(host + " ended the event stream without a response to " + method);
    } else {
        // Also reached when the answer had no body at all, since `body` then stays empty.
        if (body.empty())
            throw net::ProtocolError(host + " sent no response to " + method + " (HTTP " +
                                     std::to_string(resp.status) + ")");
        json parsed = parse_bounded(body, "the response to " + method + " from " + host, check);
        std::string().swap(body);  // the text is not kept beside its value
        json* r = find_response(parsed, id);
        if (!r) throw net::ProtocolError(host + " answered " + method + " without a response carrying its id");
        reply.message = std::move(*r);
    }
    // A deadline that passed during the final parse still fails the call, even with the answer in
    // hand.
    if (deadline.passed()) deadline.fail();
    co_return reply;
}

// Blocking, with the same status and size handling as a POST; the whole body is parsed at once.
json get_json(net::HttpClient& http, const Exchange& ex, const net::Deadline& deadline) {
    const std::string host = host_of(ex.url);
    net::HttpResponse resp;
    try {
        resp = http.send(base_request(ex, "GET", "application/json"), deadline);
    } catch (...) {
        rethrow_transfer_failure(host, ex);
    }
    if (!resp.ok()) throw_status(host, resp, ex);
    json doc = parse_bounded(resp.body, "the document from " + host, [&deadline] { deadline.check(); });
    if (deadline.passed()) deadline.fail();
    return doc;
}

// The status and body are ignored and every exception is swallowed, as noexcept requires.
void send_quietly(net::HttpClient& http, const std::string& method, const Exchange& ex,
                  const net::Deadline& deadline) noexcept {
    try {
        http.send(base_request(ex, method, "application/json"), deadline);
    } catch (...) {
    }
}

// Takes its arguments by value so the coroutine owns them across its suspension; building the
// request sits inside the try too, so nothing escapes.
asio::awaitable<void> send_quietly_async(net::HttpClient& http, std::string method, Exchange ex,
                                         net::Deadline deadline) {
    try {
        const net::HttpRequest req = base_request(ex, method, "application/json");
        co_await http.send_async(req, deadline);
    } catch (...) {
    }
}

}  // namespace zelmarik::jsonrpc
