// The HTTP transport: every request is one POST whose answer is a JSON body or
// an event stream; the server's session id and the negotiated protocol
// version go with every later request. Asynchronous requests are transfers on
// the transfer loop (net/transfer_loop.hpp), their answer read and parsed on
// the caller's executor: no thread waits for them, and a large answer holds up
// no other transfer; their deadline is set when they are made, and the run's
// cancel wakes them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/errors.hpp>
#include <zelmarik/jsonrpc/jsonrpc.hpp>
#include <zelmarik/net/run_here.hpp>
#include <zelmarik/net/transfer_loop.hpp>
#include <zelmarik/net/deadline.hpp>
#include <zelmarik/net/errors.hpp>
#include <zelmarik/net/http.hpp>
#include <zelmarik/net/url_secrets.hpp>

#include "session.hpp"

namespace zelmarik::mcp {

namespace {

// Time allowed for ending the server's session when the client goes.
constexpr std::chrono::milliseconds kCloseTimeout{2000};

bool has_forbidden_byte(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

void check_headers(const HeaderList& headers) {
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const auto& [name, value] = headers[i];
        // The texts name the header by position only: values are often secrets.
        const std::string which = "MCPClientConfig.headers[" + std::to_string(i) + "]";
        if (name.empty()) throw std::invalid_argument(which + " has an empty name");
        if (has_forbidden_byte(name) || name.find(':') != std::string::npos)
            throw std::invalid_argument(which + " contains a line break, a NUL or a colon in its name");
        if (has_forbidden_byte(value))
            throw std::invalid_argument(which + " contains a line break or a NUL in its value");
    }
}

// Pieces of a header value that must not appear in a text taken from the
// server: the value, and for "<scheme> <credentials>" the credentials alone.
// Very short values (a flag such as "1") are left: masking them would blank
// out ordinary text and protect nothing.
constexpr std::size_t kShortestMasked = 4;

void add_secrets(std::vector<std::string>& out, const std::string& value) {
    auto add = [&](std::string piece) {
        if (piece.size() >= kShortestMasked && std::find(out.begin(), out.end(), piece) == out.end())
            out.push_back(std::move(piece));
    };
    add(value);
    if (auto space = value.find(' '); space != std::string::npos) {
        const auto start = value.find_first_not_of(' ', space);
        if (start != std::string::npos) add(value.substr(start));
    }
}

class HttpTransport final : public Transport {
public:
    HttpTransport(std::string url, MCPClientConfig config) : url_(std::move(url)), config_(std::move(config)) {
        net::check_endpoint(url_, true);  // throws std::invalid_argument, naming the host only
        if (config_.request_timeout.count() <= 0)
            throw std::invalid_argument("MCPClientConfig.request_timeout must be greater than zero");
        check_headers(config_.headers);
        // The URL's own credentials (userinfo, query values) are masked like
        // the configured headers' values.
        secrets_ = net::url_secrets(url_);  // already without repeats
        for (const auto& h : config_.headers) add_secrets(secrets_, h.second);
        static_secrets_ = secrets_.size();
        timeout_ = std::chrono::milliseconds(std::min<std::int64_t>(config_.request_timeout.count(), kLongestTimeoutMs));
        host_ = jsonrpc::host_of(url_);
    }

    ~HttpTransport() override {
        bool had_session;
        {
            std::lock_guard lock(mu_);
            forget_inherited_session_locked();  // the parent's is the parent's to end
            had_session = !session_id_.empty();
        }
        if (!had_session) return;
        // Tell the server it may forget the session; best effort, and in the
        // background: the last owner may hold a lock the server needs (an
        // in-process server and the interpreter lock).
        try {
            jsonrpc::Exchange ex = exchange();
            const auto limit = std::min(timeout_, kCloseTimeout);
            const auto until = net::Deadline::within(limit);
            std::shared_ptr<net::HttpClient> http = std::move(http_);
            asio::co_spawn(net::transfer_loop().executor(),
                           end_session(std::move(http), std::move(ex), net::Deadline(until, limit, host_)),
                           asio::detached);
        } catch (...) {
        }
    }

    json request(const json& message) override { return request(message, Clock::time_point::max()); }

    json request(const json& message, Clock::time_point deadline) override {
        return request(message, call_deadline({}, deadline));
    }

    std::chrono::milliseconds timeout() const override { return timeout_; }

    std::string late_text() const override { return net::timeout_text("request to", host_, timeout_); }

    // The transfer is the loop's; the answer is read and parsed where this
    // coroutine runs (the caller's executor).
    asio::awaitable<json> request_on(json message, jsonrpc::Exchange ex, std::shared_ptr<net::Deadline> deadline) {
        const std::string method = method_of(message);
        jsonrpc::Reply reply = co_await post_with(message, method, *deadline, std::move(ex));
        remember_session(reply, method);
        try {
            co_return jsonrpc::take_result(std::move(reply.message), method, secrets());
        } catch (const net::Error& e) {
            throw MCPError(scrub("MCP " + method + " failed: " + e.what()));
        }
    }

    static asio::awaitable<void> end_session(std::shared_ptr<net::HttpClient> http, jsonrpc::Exchange ex,
                                             net::Deadline deadline) {
        co_await jsonrpc::send_quietly_async(*http, "DELETE", std::move(ex), std::move(deadline));
    }

    json request(const json& message, const net::Deadline& deadline) {
        const std::string method = message.value("method", std::string("request"));
        jsonrpc::Reply reply = post(message, method, deadline);
        remember_session(reply, method);
        try {
            return jsonrpc::take_result(std::move(reply.message), method, secrets());
        } catch (const net::Error& e) {
            throw MCPError(scrub("MCP " + method + " failed: " + e.what()));
        }
    }

    void request_async(json message, Completion done, CancelHandle cancel, Clock::time_point deadline,
                       asio::any_io_executor where) override {
        start_async(std::move(message), std::move(done), std::move(cancel), deadline, std::move(where),
                    &HttpTransport::request_on);
    }

    void notify_async(json message, Completion done, CancelHandle cancel, Clock::time_point deadline,
                      asio::any_io_executor where) override {
        start_async(std::move(message), std::move(done), std::move(cancel), deadline, std::move(where),
                    &HttpTransport::notify_on);
    }

    asio::awaitable<json> notify_on(json message, jsonrpc::Exchange ex, std::shared_ptr<net::Deadline> deadline) {
        co_await post_with(message, method_of(message), *deadline, std::move(ex));
        co_return nullptr;
    }

    void notify(const json& message, Clock::time_point deadline) override {
        post(message, message.value("method", std::string("notification")), call_deadline({}, deadline));
    }

    void on_initialized(const std::string& protocol_version) override {
        std::lock_guard lock(mu_);
        forget_inherited_session_locked();
        protocol_version_ = protocol_version;
    }

    // Our own texts are not cut; the server's words in them were masked and
    // cut on their way in (jsonrpc quotes through the same excerpt).
    std::string scrub(std::string text) const override {
        return server_excerpt(text, secrets(), std::string::npos / 8, ExcerptStyle::as_sent);
    }

private:
    // Values of refreshed headers still masked after they were replaced.
    static constexpr std::size_t kRememberedRefreshes = 64;
    // Beyond this a limit means "never": a year.
    static constexpr std::int64_t kLongestTimeoutMs = 365LL * 24 * 3600 * 1000;

    // The server's session is the process's that shook hands: a child made
    // by fork() forgets its parent's (its calls and the parent's, their
    // request ids counted alike, would cross in it) and shakes hands anew
    // (Session::init_mutex).
    void forget_inherited_session_locked() {
        if (session_generation_ == fork_generation()) return;
        session_id_.clear();
        protocol_version_.clear();
        session_generation_ = fork_generation();
    }

    std::vector<std::string> secrets() const {
        std::lock_guard lock(mu_);
        return secrets_;
    }

    jsonrpc::Exchange exchange() {
        jsonrpc::Exchange ex;
        ex.url = url_;
        {
            std::lock_guard lock(mu_);
            forget_inherited_session_locked();
            if (!session_id_.empty()) ex.headers.emplace_back("Mcp-Session-Id", session_id_);
            if (!protocol_version_.empty()) ex.headers.emplace_back("MCP-Protocol-Version", protocol_version_);
        }
        for (const auto& h : config_.headers) ex.headers.push_back(h);
        if (config_.dynamic_headers) {
            HeaderList extra = config_.dynamic_headers();
            check_headers(extra);
            {
                // Refreshed values join the masked ones; the older stay masked
                // for a while (a late answer may still quote one).
                std::lock_guard lock(mu_);
                for (const auto& h : extra) add_secrets(secrets_, h.second);
                if (secrets_.size() > static_secrets_ + kRememberedRefreshes)
                    secrets_.erase(secrets_.begin() + static_cast<std::ptrdiff_t>(static_secrets_),
                                   secrets_.end() - static_cast<std::ptrdiff_t>(kRememberedRefreshes));
            }
            for (auto& h : extra) ex.headers.push_back(std::move(h));
        }
        ex.secrets = secrets();
        return ex;
    }

    // Answers a request that the server made inside the event stream of one
    // of ours: a ping gets its pong, anything else (this client offers no
    // sampling, roots or elicitation) an error at once, so that the server
    // never waits. The answer goes out beside the call, on the transfer
    // loop, within the call's time; the call does not wait for its status.
    void answer_server_request(const json& request, const jsonrpc::Exchange& ours, const net::Deadline& deadline) {
        json reply = {{"jsonrpc", "2.0"}, {"id", request["id"]}};
        if (request["method"] == "ping")
            reply["result"] = json::object();
        else
            reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
        jsonrpc::Exchange ex = ours;
        ex.on_peer_request = {};
        asio::co_spawn(net::transfer_loop().executor(),
                       send_answer(http_, std::move(ex), net::Deadline(deadline.at(), deadline.limit(), host_),
                                   std::move(reply)),
                       asio::detached);
    }

    static asio::awaitable<void> send_answer(std::shared_ptr<net::HttpClient> http, jsonrpc::Exchange ex,
                                             net::Deadline deadline, json reply) {
        try {
            co_await jsonrpc::post_async(*http, ex, deadline, reply);
        } catch (...) {
        }
    }

    // An asynchronous call's start, shared by requests and notifications:
    // its time starts now and its headers are made here (they may ask the
    // caller's code); the exchange (`run`) then runs on `where` (the
    // transfer loop's executor when the caller has none), and `done` gets
    // its result or its failure, a cancel and a timeout named as the call's.
    using AsyncExchange = asio::awaitable<json> (HttpTransport::*)(json, jsonrpc::Exchange,
                                                                   std::shared_ptr<net::Deadline>);
    void start_async(json message, Completion done, CancelHandle cancel, Clock::time_point deadline,
                     asio::any_io_executor where, AsyncExchange run) {
        auto call = std::make_shared<net::Deadline>(call_deadline(std::move(cancel), deadline));
        jsonrpc::Exchange ex;
        try {
            ex = exchange();
        } catch (...) {
            done(std::current_exception(), nullptr);
            return;
        }
        if (!where) where = net::transfer_loop().executor();
        std::string method = method_of(message);
        asio::co_spawn(where, (this->*run)(std::move(message), std::move(ex), call),
                       [done = std::move(done), call, method = std::move(method)](std::exception_ptr failed,
                                                                                  json result) {
                           std::exception_ptr error;
                           if (failed) {
                               try {
                                   std::rethrow_exception(failed);
                               } catch (const graph::CancelledException&) {
                                   error = cancelled_during_call();
                               } catch (const net::TimeoutError&) {
                                   error = std::make_exception_ptr(timeout_error(method, *call));
                               } catch (...) {
                                   error = std::current_exception();
                               }
                           }
                           done(error, std::move(result));
                       });
    }

    static MCPError timeout_error(const std::string& method, const net::Deadline& deadline) {
        return MCPError("MCP " + method + " failed: " + deadline.timeout_text());
    }

    [[noreturn]] static void fail_timeout(const std::string& method, const net::Deadline& deadline) {
        throw timeout_error(method, deadline);
    }

    static std::string method_of(const json& message) { return message.value("method", std::string("request")); }

    // A call's one deadline: the sooner of the caller's and request_timeout
    // from now, with the run's cancel (its token wakes the transfer).
    net::Deadline call_deadline(CancelHandle cancel, Clock::time_point latest) const {
        std::function<bool()> cancelled;
        if (cancel) cancelled = [cancel] { return cancel->is_cancelled(); };
        net::Deadline deadline(net::Deadline::within(timeout_, latest), timeout_, host_, std::move(cancelled));
        deadline.with_token(std::move(cancel));
        return deadline;
    }

    jsonrpc::Reply post(const json& message, const std::string& method, const net::Deadline& deadline) {
        return net::run_here(post_with(message, method, deadline, exchange()), deadline);
    }

    asio::awaitable<jsonrpc::Reply> post_with(const json& message, std::string method, const net::Deadline& deadline,
                                              jsonrpc::Exchange ex) {
        try {
            const jsonrpc::Exchange plain = ex;
            ex.on_peer_request = [this, plain, &deadline](const json& request) {
                answer_server_request(request, plain, deadline);
            };
            co_return co_await jsonrpc::post_async(*http_, ex, deadline, message);
        } catch (const net::TimeoutError&) {
            fail_timeout(method, deadline);
        } catch (const net::HttpStatusError& e) {
            bool had_session;
            {
                std::lock_guard lock(mu_);
                forget_inherited_session_locked();
                had_session = !session_id_.empty();
            }
            if (e.status() == 404 && had_session)
                throw MCPError(scrub("MCP " + method + " failed: the server no longer knows this session (" +
                                     std::string(e.what()) + "); create a new client"));
            throw MCPError(scrub("MCP " + method + " failed: " + e.what()));
        } catch (const net::Error& e) {
            if (deadline.passed()) fail_timeout(method, deadline);
            throw MCPError(scrub("MCP " + method + " failed: " + e.what()));
        }
    }

    void remember_session(const jsonrpc::Reply& reply, const std::string& method) {
        if (method != "initialize") return;
        for (const auto& [name, value] : reply.headers) {
            if (name != "mcp-session-id") continue;
            // Visible ASCII only, as the protocol requires; anything else
            // could not be sent back as a header.
            bool ok = !value.empty();
            for (unsigned char c : value) ok = ok && c >= 0x21 && c <= 0x7E;
            if (!ok) throw MCPError("MCP initialize failed: " + host_ + " sent an unusable Mcp-Session-Id header");
            std::lock_guard lock(mu_);
            forget_inherited_session_locked();
            session_id_ = value;
        }
    }

    const std::string url_;
    const MCPClientConfig config_;
    std::chrono::milliseconds timeout_{30000};
    std::string host_;
    std::shared_ptr<net::HttpClient> http_ = std::make_shared<net::HttpClient>();
    // Held only to read or change the session's fields below, never across a
    // call: a child forked meanwhile finds it free.
    mutable ForkSafeMutex mu_;
    std::string session_id_;
    std::string protocol_version_;
    unsigned session_generation_ = fork_generation();  // the process the two above belong to
    std::vector<std::string> secrets_;  // what scrub masks: the static values first
    std::size_t static_secrets_ = 0;
};

}  // namespace

std::unique_ptr<Transport> make_http_transport(std::string url, MCPClientConfig config) {
    return std::make_unique<HttpTransport>(std::move(url), std::move(config));
}

}  // namespace zelmarik::mcp
