// JSON-RPC 2.0 over HTTP: one request per POST, the answer read from a JSON body
// or an event stream, every failure a jsonrpc::Error naming the host only.
#include <zelmarik/jsonrpc/jsonrpc.hpp>

#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>

#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/json_text.hpp>
#include <zelmarik/net/errors.hpp>
#include <zelmarik/net/json_reader.hpp>
#include <zelmarik/net/sse.hpp>

namespace zelmarik::jsonrpc {

namespace {

// Longest piece of a peer's own error text quoted in a message.
constexpr std::size_t kQuoteBytes = 300;


bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

std::string limit_text(std::size_t bytes) { return std::to_string(bytes) + " bytes"; }

bool is_response_to(const json& msg, const json& id) {
    return msg.is_object() && msg.contains("id") && msg["id"] == id &&
           (msg.contains("result") || msg.contains("error"));
}

// The response with `id` in a single message or a batch; nullptr when none.
const json* find_response(const json& body, const json& id) {
    if (is_response_to(body, id)) return &body;
    if (body.is_array())
        for (const auto& item : body)
            if (is_response_to(item, id)) return &item;
    return nullptr;
}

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

[[noreturn]] void throw_status(const std::string& host, const net::HttpResponse& resp, const Exchange& ex) {
    std::string text = host + " answered HTTP " + std::to_string(resp.status);
    // A JSON-RPC error body explains the refusal; quote its message.
    try {
        const json body = parse_bounded(resp.body, "the error body");
        if (body.is_object() && body.contains("error") && body["error"].is_object()) {
            const json& err = body["error"];
            if (err.contains("message") && err["message"].is_string())
                text += ": " + quote(err["message"].get<std::string>(), ex.secrets);
        }
    } catch (const Error&) {
    }
    throw HttpStatusError(text, resp.status);
}

// The exchange's deadline, for the HTTP client's cancellation poll and for
// the steps after the transfer (parsing, answering the peer).
class Watch {
public:
    Watch(const Exchange& ex, std::string host) : ex_(ex), host_(std::move(host)) {}

    bool over() {
        if (ex_.deadline == Clock::time_point::max() || Clock::now() < ex_.deadline) return false;
        passed_ = true;
        return true;
    }
    bool passed() const noexcept { return passed_; }
    [[noreturn]] void fail() const {
        throw TimeoutError("request to " + host_ + " timed out after " + std::to_string(ex_.timeout_seconds) + " s");
    }
    void check() {
        if (over()) fail();
    }
    std::function<bool()> cancelled() {
        return [this] { return (ex_.cancelled && ex_.cancelled()) || over(); };
    }
    std::function<void()> checker() {
        return [this] {
            if (ex_.cancelled && ex_.cancelled()) throw graph::CancelledException("request cancelled");
            check();
        };
    }
    // The HTTP client's own limit, in whole seconds: just behind the
    // deadline, which is kept to the millisecond by the cancellation poll.
    int seconds_left() const {
        if (ex_.deadline == Clock::time_point::max()) return ex_.timeout_seconds;
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(ex_.deadline - Clock::now()).count() + 2;
        return static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
    }

private:
    const Exchange& ex_;
    std::string host_;
    bool passed_ = false;
};

net::HttpRequest base_request(const Exchange& ex, Watch& watch, std::string method, std::string accept) {
    net::HttpRequest req;
    req.method = std::move(method);
    req.url = ex.url;
    req.timeout_seconds = watch.seconds_left();
    req.max_response_bytes = ex.max_response_bytes;
    // The clients check their URLs up front; plain http reaches loopback only.
    req.allow_insecure_loopback = true;
    req.cancelled = watch.cancelled();
    req.headers.emplace_back("Accept", std::move(accept));
    for (const auto& h : ex.headers) req.headers.push_back(h);
    return req;
}

// Called inside a catch block around a transfer: the HTTP client's failure as
// the exchange's own (a cancel past the deadline is its timeout).
[[noreturn]] void rethrow_transfer_failure(const std::string& host, const Exchange& ex, const Watch& watch) {
    try {
        throw;
    } catch (const graph::CancelledException&) {
        if (watch.passed()) watch.fail();
        throw;
    } catch (const net::StreamLimitError&) {
        throw Error(host + " sent a response larger than " + limit_text(ex.max_response_bytes));
    } catch (const net::TimeoutError& e) {
        throw TimeoutError(e.what());
    } catch (const net::TransportError& e) {
        throw Error(e.what());
    }
}

}  // namespace

Error::Error(const std::string& message) : std::runtime_error(message) {}
Error::~Error() = default;

HttpStatusError::HttpStatusError(const std::string& message, long status) : Error(message), status_(status) {}
HttpStatusError::~HttpStatusError() = default;

TimeoutError::TimeoutError(const std::string& message) : Error(message) {}
TimeoutError::~TimeoutError() = default;

RemoteError::RemoteError(const std::string& message, std::int64_t code, json data)
    : Error(message), code_(code), data_(std::move(data)) {}
RemoteError::~RemoteError() = default;

json parse_bounded(std::string_view text, std::string_view what, const std::function<void()>& check) {
    try {
        return net::read_json(text, kMaxDepth, check);
    } catch (const net::JsonReadError& e) {
        if (e.kind() == net::JsonReadError::Kind::too_deep)
            throw Error(std::string(what) + " is nested deeper than " + std::to_string(kMaxDepth) + " levels");
        throw Error(std::string(what) + " is not valid JSON (at byte " + std::to_string(e.byte()) + ")");
    }
}

std::string dump(const json& value) { return dump_compact(value); }

json make_notification(std::string_view method, json params) {
    json msg = json::object();
    msg["jsonrpc"] = "2.0";
    msg["method"] = std::string(method);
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
            json data = it->is_object() && it->contains("data") ? (*it)["data"] : json();
            throw RemoteError("error " + std::to_string(code) + (text.empty() ? "" : ": " + text), code,
                              std::move(data));
        }
        if (auto it = response.find("result"); it != response.end()) return std::move(*it);
    }
    throw Error("the response to " + std::string(method) + " holds neither a result nor an error");
}

std::string host_of(const std::string& url) {
    try {
        return net::check_endpoint(url, true).host;
    } catch (const std::exception&) {
        return {};
    }
}

Reply post(net::HttpClient& http, const Exchange& ex, const json& message) {
    const std::string host = host_of(ex.url);
    const std::string method = method_of(message);
    const bool is_request = message.is_object() && message.contains("id") && message.contains("method");
    const json id = is_request ? message["id"] : json();
    Watch watch(ex, host);
    const std::function<void()> check = watch.checker();

    net::HttpRequest req = base_request(ex, watch, "POST",
                                        ex.accept_event_stream ? "application/json, text/event-stream" : "application/json");
    req.headers.insert(req.headers.begin(), {"Content-Type", "application/json"});
    req.body = dump(message);

    Reply reply;
    enum class Mode { unknown, whole, events } mode = Mode::unknown;
    std::string body;
    std::optional<net::SseReader> events;
    auto on_event = [&](net::SseEvent& ev) {
        if (!reply.message.is_null() || ev.data.empty()) return;
        const json msg = parse_bounded(ev.data, "an event from " + host, check);
        if (const json* r = find_response(msg, id)) {
            reply.message = *r;
            return;
        }
        // The peer may ask something of its own while it works on the
        // request (a ping, say) and wait for the answer; progress and other
        // notifications are not for this call.
        if (!ex.on_peer_request) return;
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
            mode = type && is_request && starts_with_ci(*type, "text/event-stream") ? Mode::events : Mode::whole;
            if (mode == Mode::events) events.emplace(ex.max_response_bytes, ex.max_response_bytes, on_event);
        }
        check();
        if (mode == Mode::whole) {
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
        resp = http.send_streaming(req, sink);
    } catch (...) {
        rethrow_transfer_failure(host, ex, watch);
    }
    if (!reply.message.is_null()) return reply;
    if (!resp.ok()) throw_status(host, resp, ex);
    if (mode == Mode::unknown) {  // an answer without a body
        reply.status = resp.status;
        reply.headers = resp.headers;
    }
    if (!is_request) return reply;
    if (mode == Mode::events) {
        events->finish();
        if (reply.message.is_null()) throw Error(host + " ended the event stream without a response to " + method);
    } else {
        if (body.empty())
            throw Error(host + " sent no response to " + method + " (HTTP " + std::to_string(resp.status) + ")");
        const json parsed = parse_bounded(body, "the response to " + method + " from " + host, check);
        const json* r = find_response(parsed, id);
        if (!r) throw Error(host + " answered " + method + " without a response carrying its id");
        reply.message = *r;
    }
    watch.check();
    return reply;
}

json get_json(net::HttpClient& http, const Exchange& ex) {
    const std::string host = host_of(ex.url);
    Watch watch(ex, host);
    net::HttpResponse resp;
    try {
        resp = http.send(base_request(ex, watch, "GET", "application/json"));
    } catch (...) {
        rethrow_transfer_failure(host, ex, watch);
    }
    if (!resp.ok()) throw_status(host, resp, ex);
    json doc = parse_bounded(resp.body, "the document from " + host, watch.checker());
    watch.check();
    return doc;
}

void send_quietly(net::HttpClient& http, const std::string& method, const Exchange& ex) noexcept {
    try {
        Watch watch(ex, host_of(ex.url));
        http.send(base_request(ex, watch, method, "application/json"));
    } catch (...) {
    }
}

}  // namespace zelmarik::jsonrpc
