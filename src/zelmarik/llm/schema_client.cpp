// SchemaClient: one model call of a schema-driven provider over HTTP (whole or
// streamed answers) and the errors it reports.
#include "schema_client.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/graph/cancel.hpp>
#include <zelmarik/core/json_text.hpp>
#include <zelmarik/net/deadline.hpp>
#include <zelmarik/net/errors.hpp>
#include <zelmarik/core/json_read.hpp>

#include <zelmarik/net/run_here.hpp>
#include <zelmarik/net/sse.hpp>
#include <zelmarik/net/url_secrets.hpp>

#include "schema_rules.hpp"

namespace zelmarik::llm::detail {

using net::AnswerComplete;
using net::HttpRequest;
using net::HttpResponse;
using net::check_endpoint;
using net::parse_retry_after;
using net::utf8_error_at;
using net::SseEvent;
using net::SseReader;
using net::TimeoutError;
using net::HttpStatusError;
using net::StreamLimitError;
using net::ProtocolError;

namespace {

// Longest server text an error message quotes. It is also how many bytes from the start of an
// event stream are kept for the "not an event stream" message.
constexpr std::size_t kMessageExcerpt = 500;

// Percent-encodes a model name for a URL path. Letters, digits and - . _ ~ pass through, and every
// other byte becomes %XX in upper-case hex, so "org/m 1" becomes "org%2Fm%201" and a model name
// cannot add path segments or a query.
std::string url_escape(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// CR and LF would end the header line and NUL would cut it short: a header
// text holds none of them.
void check_header_text(const std::string& what, const std::string& value) {
    // The view is built with length 3 so the NUL is one of the searched characters; a bare
    // "\r\n\0" literal would end at the NUL and search for CR and LF only.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw std::invalid_argument(what + " must not contain line breaks or NUL");
}

}  // namespace

// Every piece of server text put into an error passes through here, so the key and the base URL's
// credentials held in s.secrets never show.
std::string excerpt(const ClientSettings& s, std::string_view text) {
    return server_excerpt(text, s.secrets, kMessageExcerpt, ExcerptStyle::one_line);
}

json parse_answer(const ClientSettings& s, const std::string& host, std::string_view text, const std::string& what,
                  const std::function<void()>& check) {
    // UTF-8 is checked before the parse so the error can name the bad byte: a lone 0xFF at offset
    // 12 gives "(byte 0xFF at offset 12)".
    if (const std::size_t at = utf8_error_at(text); at != std::string_view::npos) {
        static const char* hex = "0123456789ABCDEF";
        const auto b = static_cast<unsigned char>(text[at]);
        throw ProtocolError(s.label + ": " + what + " from " + host + " is not valid UTF-8 (byte 0x" + hex[b >> 4] +
                            hex[b & 15] + " at offset " + std::to_string(at) + ")");
    }
    // The depth limit and the value count are enforced inside read_json, and `check` runs during
    // the parse, so a huge answer still stops at the deadline or on cancel.
    try {
        return zelmarik::read_json(text, kMaxAnswerDepth, check);
    } catch (const zelmarik::JsonReadError& e) {
        if (e.kind() == zelmarik::JsonReadError::Kind::too_deep)
            throw ProtocolError(s.label + ": " + what + " from " + host + " nests deeper than " +
                                std::to_string(kMaxAnswerDepth) + " levels");
        if (e.kind() == zelmarik::JsonReadError::Kind::too_many)
            throw ProtocolError(s.label + ": " + what + " from " + host + " holds more than " +
                                std::to_string(zelmarik::kMaxJsonValues) + " values");
        // Any other read error is plain malformed JSON, and the excerpt shows what came, with
        // secrets masked.
        throw ProtocolError(s.label + ": " + what + " from " + host + " is not valid JSON: " + excerpt(s, text));
    }
}

SchemaClient::SchemaClient(std::shared_ptr<const Schema> schema, ClientSettings settings)
    : schema_(std::move(schema)), s_(std::move(settings)) {
    // Each of these rejects a setting that would make every call fail: a missing schema, a timeout
    // of 0 or less, or a zero byte limit.
    if (!schema_) throw std::invalid_argument("no schema given");
    if (s_.timeout_seconds <= 0) throw std::invalid_argument("timeout_seconds must be greater than 0");
    if (s_.max_line_bytes == 0) throw std::invalid_argument("max_stream_line_bytes must be greater than 0");
    if (s_.max_response_bytes == 0) throw std::invalid_argument("max_stream_response_bytes must be greater than 0");
    // The WebSocket limits are checked only when WebSocket is on, and in that case the schema must
    // have a websocket section.
    if (s_.use_websocket) {
        if (!schema_->has_websocket)
            throw std::invalid_argument("schema \"" + schema_->name + "\" has no websocket section");
        if (s_.ws_max_handshake_bytes == 0 || s_.ws_max_frame_bytes == 0 || s_.ws_max_message_bytes == 0)
            throw std::invalid_argument("WebSocket byte limits must be greater than 0");
    }
    check_header_text("api_key", s_.api_key);
    check_header_text("the auth header", s_.auth_header);
    check_header_text("the auth prefix", s_.auth_prefix);
    // The header name must also hold no colon or blank, which would split the header line at a
    // different place.
    if (s_.auth_header.find_first_of(": \t") != std::string::npos)
        throw std::invalid_argument("the auth header name must not contain ':' or blanks");
    while (!s_.base_url.empty() && s_.base_url.back() == '/') s_.base_url.pop_back();
    // libcurl sends the base URL's user and password as Basic credentials,
    // and a server may echo its path and query: all are masked like the key.
    s_.secrets.clear();
    // The key comes first, then the pieces of the base URL, skipping any already in the list.
    if (!s_.api_key.empty()) s_.secrets.push_back(s_.api_key);
    for (auto& piece : net::url_secrets(s_.base_url))
        if (std::find(s_.secrets.begin(), s_.secrets.end(), piece) == s_.secrets.end())
            s_.secrets.push_back(std::move(piece));
    // This is checked after trailing slashes are stripped, so a base URL made only of slashes also
    // counts as none.
    if (s_.base_url.empty())
        throw std::invalid_argument("no base URL: schema \"" + schema_->name + "\" gives none and none was passed");
    // Checks scheme and host (https, or http to loopback when allowed).
    host_ = check_endpoint(url_for(schema_->endpoint, s_.default_model), s_.allow_insecure_loopback).host;
    // The WebSocket endpoint must pass the same scheme and host check, but host_ stays the HTTP
    // endpoint's host.
    if (s_.use_websocket) check_endpoint(url_for(schema_->rules().ws_endpoint, s_.default_model), s_.allow_insecure_loopback);
}

SchemaClient::~SchemaClient() = default;

// Every "{model}" in the endpoint is replaced by the escaped model. pos then moves one past the
// start of the inserted text, so the search goes on from there.
std::string SchemaClient::url_for(const std::string& endpoint, const std::string& model) const {
    std::string path = endpoint;
    for (auto pos = path.find("{model}"); pos != std::string::npos; pos = path.find("{model}", pos))
        path.replace(pos, 7, url_escape(model)), pos += 1;
    // A base URL that already ends in /v1 (the common client convention) does
    // not get a second one.
    std::string base = s_.base_url;
    if (base.size() >= 3 && base.compare(base.size() - 3, 3, "/v1") == 0 && path.rfind("/v1/", 0) == 0)
        path.erase(0, 3);
    return base + path;
}

HttpRequest SchemaClient::request_for(const CompletionParams& params, std::string url, std::string body) const {
    HttpRequest req;
    req.url = std::move(url);
    req.body = std::move(body);
    // The schema's fixed headers come first. The auth header is added only when both a key and a
    // header name are set, and its value is the prefix followed by the key.
    req.headers = schema_->headers;
    if (!s_.api_key.empty() && !s_.auth_header.empty())
        req.headers.emplace_back(s_.auth_header, s_.auth_prefix + s_.api_key);
    req.allow_insecure_loopback = s_.allow_insecure_loopback;
    // Caps the body read for this request at the same limit the stream reader uses.
    req.max_response_bytes = s_.max_response_bytes;
    return req;
}

net::Deadline SchemaClient::deadline_for(const CompletionParams& params,
                                        net::Deadline::Clock::time_point started) const {
    // A call's own timeout wins when it is above 0; otherwise the client's timeout applies, which
    // the constructor requires to be above 0.
    const int timeout = params.timeout_seconds > 0 ? params.timeout_seconds : s_.timeout_seconds;
    std::function<bool()> cancelled;
    // The lambda captures the token by value and asks it on each check; with no token, cancelled
    // stays empty.
    if (auto token = params.cancel_token) cancelled = [token] { return token->is_cancelled(); };
    // The deadline gets its end point (started plus the timeout), the timeout length, host_ and
    // the cancel message; a 30-second timeout started at t ends at t + 30 s.
    net::Deadline deadline(started + std::chrono::seconds(timeout), std::chrono::seconds(timeout), host_,
                           std::move(cancelled), "model call cancelled");
    deadline.with_token(params.cancel_token);
    return deadline;
}

void SchemaClient::fail_status(const HttpResponse& r, const std::string& host) const {
    std::string detail;
    try {
        // Only a body that is valid UTF-8 is parsed. Otherwise the body is null and no error rule
        // finds anything in it.
        const json body =
            utf8_error_at(r.body) == std::string_view::npos ? zelmarik::read_json(r.body, kMaxAnswerDepth) : json();
        // The schema's error extractors are tried in order, and the first non-null value becomes
        // the detail: as text if it is a string, as compact JSON otherwise.
        for (const auto& ex : schema_->rules().response.error) {
            const json* v = walk_one(body, ex.path, body);
            if (v && !v->is_null()) {
                detail = v->is_string() ? v->get<std::string>() : v->dump();
                break;
            }
        }
    } catch (const zelmarik::JsonReadError&) {
    } catch (const json::exception&) {
    }
    // When no extractor matched or the body did not parse, the raw body is the detail. An empty
    // body leaves only the status and host in the message.
    if (detail.empty()) detail = r.body;
    std::string message = s_.label + ": HTTP " + std::to_string(r.status) + " from " + host;
    if (!detail.empty()) message += ": " + excerpt(s_, detail);
    const std::string* retry = r.header("retry-after");
    const int retry_after = retry ? parse_retry_after(*retry) : -1;
    // A 429 is always a rate limit. A 503 counts as one only when its Retry-After value parses to
    // 0 or more, and that value is passed on (-1 without the header). Every other status that is
    // not ok becomes an HttpStatusError carrying the status.
    if (r.status == 429 || (r.status == 503 && retry_after >= 0)) throw RateLimitError(message, retry_after);
    throw HttpStatusError(message, r.status);
}

// Texts that may carry server words are stripped of the key on their way out.
void SchemaClient::rethrow_redacted() const {
    // This must be called inside a catch handler, since the bare throw rethrows the exception
    // being handled. ProtocolError text is masked, while StreamLimitError text only gets the
    // provider label.
    try {
        throw;
    } catch (const ProtocolError& e) {
        throw ProtocolError(mask_secrets(e.what(), s_.secrets));
    } catch (const StreamLimitError& e) {
        throw StreamLimitError(s_.label + ": " + e.what());
    }
}

ChatCompletion SchemaClient::complete(const CompletionParams& params, const ChunkCallback* on_chunk) {
    // The deadline counts from now, the default start of deadline_for.
    return complete(params, on_chunk, deadline_for(params));
}

ChatCompletion SchemaClient::complete(const CompletionParams& params, const ChunkCallback* on_chunk,
                                      const net::Deadline& deadline) {
    // The time limit covers the whole call: reading, and parsing what was read.
    try {
        // Both transports are awaitables, and net::run_here drives them here under the same
        // deadline.
        if (s_.use_websocket) return net::run_here(complete_websocket(params, on_chunk, deadline), deadline);
        return net::run_here(complete_http(params, on_chunk, deadline), deadline);
    } catch (const ProtocolError&) {
        rethrow_redacted();
    } catch (const StreamLimitError&) {
        rethrow_redacted();
    }
}

asio::awaitable<ChatCompletion> SchemaClient::complete_async(const CompletionParams& params,
                                                             const ChunkCallback* on_chunk,
                                                             const net::Deadline& deadline) {
    // The exception is taken out of the first handler and rethrown in a second try. That way only
    // ProtocolError and StreamLimitError reach rethrow_redacted, and everything else propagates as
    // it was.
    std::exception_ptr failed;
    try {
        if (s_.use_websocket) co_return co_await complete_websocket(params, on_chunk, deadline);
        co_return co_await complete_http(params, on_chunk, deadline);
    } catch (...) {
        failed = std::current_exception();
    }
    try {
        std::rethrow_exception(failed);
    } catch (const ProtocolError&) {
        rethrow_redacted();
    } catch (const StreamLimitError&) {
        rethrow_redacted();
    }
}

asio::awaitable<ChatCompletion> SchemaClient::complete_http(const CompletionParams& params,
                                                            const ChunkCallback* on_chunk,
                                                            const net::Deadline& deadline) {
    const auto& rules = schema_->rules();
    // An empty model in the call falls back to the client's default, both in the body and for
    // {model} in the URL.
    const std::string model = params.model.empty() ? s_.default_model : params.model;
    // Streaming is chosen by whether a callback pointer is passed, not by whether the callback it
    // points to is set.
    const bool stream = on_chunk != nullptr;
    json body = render_request(rules, params, model, stream, s_.routing);
    const std::string url = url_for(stream ? schema_->stream_endpoint : schema_->endpoint, model);
    HttpRequest req = request_for(params, url, dump_compact(body));
    // acc serves only the event-stream path; whole answers use an Accumulator of their own.
    Accumulator acc(rules, s_.label, on_chunk, s_.secrets, host_);
    // Passed to every parse, so long parses of big answers still honour the deadline and the
    // cancel token.
    const std::function<void()> check = [&] { deadline.check(); };

    // An answer in which no rule of the schema finds anything (an array, an
    // empty object, another API's answer) is not an empty completion.
    auto whole_answer = [&](const std::string& text, const ChunkCallback* deliver) {
        // A fresh Accumulator without a callback, so nothing is delivered during the read. Only
        // the finished content may be delivered afterwards.
        Accumulator whole_acc(rules, s_.label, nullptr, s_.secrets, host_);
        whole_acc.whole(parse_answer(s_, host_, text, "the response", check));
        // Error rules run inside whole(), so an error reported in the body throws before this
        // test.
        if (!whole_acc.recognised())
            throw ProtocolError(s_.label + ": the response from " + host_ + " is not a completion: " + excerpt(s_, text));
        // With false, tool arguments that are not JSON are kept as sent; nesting that is too deep
        // or too many values still fail.
        whole_acc.check_tool_arguments(false, check);
        ChatCompletion c = whole_acc.finish();
        if (deliver && *deliver && !c.message.content.empty()) (*deliver)(c.message.content);
        return c;
    };

    if (!stream) {
        HttpResponse r = co_await http_.send_async(req, deadline);
        // fail_status always throws, so only ok responses reach the parse.
        if (!r.ok()) fail_status(r, host_);
        co_return whole_answer(r.body, nullptr);
    }

    // A server may ignore the stream flag and answer with one JSON document;
    // that answer is read whole and delivered as one chunk.
    enum class Kind { Unknown, Events, Whole } kind = Kind::Unknown;
    // The body of a Whole answer, never longer than max_response_bytes.
    std::string whole_body;
    std::string first_bytes;  // the start of an event stream, for messages
    // Counts the events seen, which later tells "not an event stream" apart from "holds no
    // completion".
    std::size_t events = 0;
    bool done = false;
    SseReader reader(s_.max_line_bytes, s_.max_response_bytes, [&](SseEvent& ev) {
        // Events after the end are ignored, so nothing after a terminal event can change the
        // answer.
        if (done) return;
        ++events;
        // When the schema sets an end-of-stream data text, that text ends the stream without being
        // parsed as JSON.
        if (!rules.stream_done.empty() && ev.data == rules.stream_done) {
            done = true;
            return;
        }
        acc.event(ev.event, parse_answer(s_, host_, ev.data, "a streamed event", check));
        // done turns true once the accumulator has seen a terminal event name.
        done = acc.terminal();
    });
    // A server that keeps the stream open after its terminal event does not
    // turn a complete answer into a timeout.
    req.answer_complete = [&done] { return done; };
    const net::HttpClient::BodySink sink = [&](const HttpResponse& head, std::string_view bytes) {
        // The kind is decided once, from the response head that comes with the first bytes. A
        // content type starting with "application/json" means one whole document; anything else,
        // or no content type, means an event stream.
        if (kind == Kind::Unknown) {
            const std::string* type = head.header("content-type");
            kind = type && type->rfind("application/json", 0) == 0 ? Kind::Whole : Kind::Events;
        }
        if (kind == Kind::Events) {
            // Keeps at most kMessageExcerpt + 1 bytes, one more than an excerpt shows.
            if (first_bytes.size() < kMessageExcerpt)
                first_bytes.append(bytes.substr(0, kMessageExcerpt + 1 - first_bytes.size()));
            // Bytes after the answer's end are not read: the transfer ends
            // and its connection is closed.
            if (done) throw AnswerComplete{};
            reader.feed(bytes);
        } else {
            // Written as a subtraction because whole_body never exceeds the limit, so the test
            // cannot wrap. With a limit of 100 and 90 bytes held, an 11-byte piece throws and a
            // 10-byte piece is kept.
            if (bytes.size() > s_.max_response_bytes - whole_body.size())
                throw StreamLimitError("response exceeds max_stream_response_bytes (" +
                                       std::to_string(s_.max_response_bytes) + ")");
            whole_body.append(bytes);
        }
    };
    HttpResponse r = co_await http_.send_streaming_async(req, deadline, sink);
    if (!r.ok()) fail_status(r, host_);
    // A Whole answer goes through whole_answer with on_chunk, so the caller gets its content as
    // one chunk.
    if (kind == Kind::Whole) co_return whole_answer(whole_body, on_chunk);
    // The reader is finished before the checks below, which judge what it has passed to acc and
    // how many events it counted.
    reader.finish();
    if (!acc.recognised()) {
        const std::string* type = r.header("content-type");
        const std::string as = type ? " (content-type " + excerpt(s_, *type) + ")" : std::string();
        // With no events at all, the first bytes are quoted to show what came instead.
        if (events == 0)
            throw ProtocolError(s_.label + ": the streamed response from " + host_ + " is not an event stream" + as +
                                ": " + excerpt(s_, first_bytes));
        throw ProtocolError(s_.label + ": the streamed response from " + host_ + " holds no completion" + as);
    }
    // An answer must end by an end event (done) or by what acc counts as complete. A stream cut
    // before either is an error, not a short answer.
    if (!done && !acc.complete())
        throw ProtocolError(s_.label + ": the streamed response from " + host_ +
                            " ended before the answer was complete (no stop reason, no end-of-stream event)");
    // With true, arguments that do not parse are an error too, since the stream may have ended
    // inside them.
    acc.check_tool_arguments(true, check);
    co_return acc.finish();
}

}  // namespace zelmarik::llm::detail
