// The HTTP transport: every request is one POST whose answer is a JSON body or
// an event stream; the server's session id and the negotiated protocol
// version go with every later request. Asynchronous requests run on a small
// pool of I/O threads so that the awaiting coroutine's thread is free.
#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <zelmarik/errors.hpp>
#include <zelmarik/jsonrpc/jsonrpc.hpp>
#include <zelmarik/llm/http.hpp>

#include "session.hpp"

namespace zelmarik::mcp {

namespace {

// Time allowed for ending the server's session when the client goes.
constexpr int kCloseTimeoutSeconds = 2;

asio::thread_pool& io_pool() {
    // Never destroyed: requests still in flight at exit must not be joined by
    // a static destructor.
    static auto* pool = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
}

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

void check_headers(const HeaderList& headers) {
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const auto& [name, value] = headers[i];
        // The texts name the header by position only: values are often secrets.
        if (name.empty()) throw std::invalid_argument("MCPClientConfig.headers[" + std::to_string(i) + "] has an empty name");
        if (has_line_break(name) || has_line_break(value) || name.find(':') != std::string::npos)
            throw std::invalid_argument("MCPClientConfig.headers[" + std::to_string(i) +
                                        "] contains a line break or a colon in its name");
    }
}

class HttpTransport final : public Transport {
public:
    HttpTransport(std::string url, MCPClientConfig config) : url_(std::move(url)), config_(std::move(config)) {
        llm::check_endpoint(url_, true);  // throws std::invalid_argument, naming the host only
        if (config_.request_timeout.count() <= 0)
            throw std::invalid_argument("MCPClientConfig.request_timeout must be greater than zero");
        check_headers(config_.headers);
        const auto ms = config_.request_timeout.count();
        const auto seconds = ms / 1000 + (ms % 1000 != 0);
        timeout_seconds_ = static_cast<int>(std::min<std::int64_t>(seconds, 24 * 3600 * 365));
        host_ = jsonrpc::host_of(url_);
    }

    ~HttpTransport() override {
        bool had_session;
        {
            std::lock_guard lock(mu_);
            had_session = !session_id_.empty();
        }
        if (!had_session) return;
        // Tell the server it may forget the session; best effort, and in the
        // background: the last owner may hold a lock the server needs (an
        // in-process server and the interpreter lock).
        try {
            jsonrpc::Exchange ex = exchange();
            ex.timeout_seconds = std::min(timeout_seconds_, kCloseTimeoutSeconds);
            asio::post(io_pool(), [http = std::move(http_), ex = std::move(ex)] {
                jsonrpc::send_quietly(*http, "DELETE", ex);
            });
        } catch (...) {
        }
    }

    json request(const json& message) override { return request(message, {}); }

    json request(const json& message, const CancelCheck& cancelled) {
        const std::string method = message.value("method", std::string("request"));
        jsonrpc::Reply reply = post(message, method, cancelled);
        remember_session(reply, method);
        try {
            return jsonrpc::take_result(std::move(reply.message), method);
        } catch (const jsonrpc::Error& e) {
            throw MCPError("MCP " + method + " failed: " + e.what());
        }
    }

    void request_async(json message, Completion done, CancelCheck cancelled) override {
        asio::post(io_pool(), [this, message = std::move(message), done = std::move(done),
                               cancelled = std::move(cancelled)]() mutable {
            json result;
            std::exception_ptr error;
            try {
                result = request(message, cancelled);
            } catch (const graph::CancelledException&) {
                error = cancelled_during_call();
            } catch (...) {
                error = std::current_exception();
            }
            done(error, std::move(result));
        });
    }

    void notify(const json& message) override {
        post(message, message.value("method", std::string("notification")), {});
    }

    void on_initialized(const std::string& protocol_version) override {
        std::lock_guard lock(mu_);
        protocol_version_ = protocol_version;
    }

private:
    jsonrpc::Exchange exchange() {
        jsonrpc::Exchange ex;
        ex.url = url_;
        ex.timeout_seconds = timeout_seconds_;
        {
            std::lock_guard lock(mu_);
            if (!session_id_.empty()) ex.headers.emplace_back("Mcp-Session-Id", session_id_);
            if (!protocol_version_.empty()) ex.headers.emplace_back("MCP-Protocol-Version", protocol_version_);
        }
        for (const auto& h : config_.headers) ex.headers.push_back(h);
        if (config_.dynamic_headers) {
            HeaderList extra = config_.dynamic_headers();
            check_headers(extra);
            for (auto& h : extra) ex.headers.push_back(std::move(h));
        }
        return ex;
    }

    jsonrpc::Reply post(const json& message, const std::string& method, const CancelCheck& cancelled) {
        try {
            jsonrpc::Exchange ex = exchange();
            ex.cancelled = cancelled;
            return jsonrpc::post(*http_, ex, message);
        } catch (const jsonrpc::HttpStatusError& e) {
            bool had_session;
            {
                std::lock_guard lock(mu_);
                had_session = !session_id_.empty();
            }
            if (e.status() == 404 && had_session)
                throw MCPError("MCP " + method + " failed: the server no longer knows this session (" +
                               std::string(e.what()) + "); create a new client");
            throw MCPError("MCP " + method + " failed: " + e.what());
        } catch (const jsonrpc::Error& e) {
            throw MCPError("MCP " + method + " failed: " + e.what());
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
            session_id_ = value;
        }
    }

    const std::string url_;
    const MCPClientConfig config_;
    int timeout_seconds_ = 30;
    std::string host_;
    std::unique_ptr<llm::HttpClient> http_ = std::make_unique<llm::HttpClient>();
    std::mutex mu_;
    std::string session_id_;
    std::string protocol_version_;
};

}  // namespace

std::unique_ptr<Transport> make_http_transport(std::string url, MCPClientConfig config) {
    return std::make_unique<HttpTransport>(std::move(url), std::move(config));
}

}  // namespace zelmarik::mcp
