#pragma once
// The shared state behind an MCPClient and its tools: the transport, the
// handshake, and the request ids.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/post.hpp>

#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/core/graph/cancel.hpp>
#include <zelmarik/core/json.hpp>
#include <zelmarik/mcp/client.hpp>
#include <zelmarik/mcp/errors.hpp>
#include <zelmarik/mcp/types.hpp>

namespace zelmarik::mcp {

using Clock = std::chrono::steady_clock;

// Delivers a request's outcome: the "result" member of the response, or the
// failure (MCPError). Called exactly once, on any thread.
using Completion = std::function<void(std::exception_ptr, json)>;
// What cancels an asynchronous request: the run's token (may be null). Its
// cancel abandons the request with graph::CancelledException: a wake-up of
// the transfer (HTTP), a look by the reader (stdio).
using CancelHandle = std::shared_ptr<graph::CancelToken>;

// The failure of a request abandoned because its run was cancelled.
std::exception_ptr cancelled_during_call();

class Transport {
public:
    virtual ~Transport();
    // Sends a request and waits for its result. Throws MCPError.
    virtual json request(const json& message) = 0;
    // The same, ending by `deadline` at the latest (a call of several
    // requests, such as the paged tool list, shares one).
    virtual json request(const json& message, Clock::time_point deadline) = 0;
    // The time one call may take.
    virtual std::chrono::milliseconds timeout() const = 0;
    // Why a request that ran out of that time failed (its MCPError's text
    // after "MCP <method> failed: ").
    virtual std::string late_text() const = 0;
    // Sends a request; `done` is called when the result or failure is known,
    // by `deadline` at the latest (the sooner of it and the time one call
    // may take). The answer is read and parsed on `where` (the caller's
    // executor), never on the transfer loop; `done` is called there too.
    virtual void request_async(json message, Completion done, CancelHandle cancel, Clock::time_point deadline,
                               asio::any_io_executor where) = 0;
    // Sends a notification, ending by `deadline` at the latest (the
    // handshake's notification keeps to the handshake's). Throws MCPError.
    virtual void notify(const json& message, Clock::time_point deadline) = 0;
    // The same without blocking: `done` is called once it has gone (with a
    // null result). By default notify() is made at once (a transport whose
    // notify does not wait).
    virtual void notify_async(json message, Completion done, CancelHandle /*cancel*/, Clock::time_point deadline,
                              asio::any_io_executor /*where*/) {
        try {
            notify(message, deadline);
        } catch (...) {
            done(std::current_exception(), nullptr);
            return;
        }
        done(nullptr, nullptr);
    }
    // The handshake settled on this protocol version.
    virtual void on_initialized(const std::string& /*protocol_version*/) {}
    // A text taken from the server with the client's own secrets (configured
    // header values) masked.
    virtual std::string scrub(std::string text) const { return text; }
    // Throws MCPError ("MCP <method> failed: ...") when no request of this
    // process can go to the server at all (a stdio client inherited across
    // fork()): the call the caller asked for is named, not the handshake it
    // would have started with.
    virtual void check_usable(const std::string& /*method*/) const {}
};

std::unique_ptr<Transport> make_http_transport(std::string url, MCPClientConfig config);
std::unique_ptr<Transport> make_stdio_transport(std::vector<std::string> argv);

// The protocol versions this client speaks, newest first.
extern const char* const kProtocolVersions[4];

class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(std::unique_ptr<Transport> transport);
    ~Session();

    bool initialize(const std::string& client_name);
    // The handshake when it is still due, for a call of `method`; first the
    // transport's check that it can make any call in this process.
    void ensure_initialized(const std::string& method);
    // A handshake made by the parent of a child made by fork() is not the
    // child's: its calls shake hands anew (see init_mutex).
    bool is_initialized() const noexcept {
        // The generation first: a child's init_mutex() clears initialized_
        // before it stores the generation.
        return generation_.load(std::memory_order_acquire) == fork_generation() &&
               initialized_.load(std::memory_order_acquire);
    }
    InitializeResult initialize_result() const;

    // The result of one request (the handshake first, when it is still due).
    json request(const std::string& method, json params);
    // The same without blocking; see call_tool_async.
    void request_async(const std::string& method, json params, Completion done, CancelHandle cancel,
                       Clock::time_point deadline, asio::any_io_executor where);

    ListToolsPage list_tools(const std::optional<std::string>& cursor);
    ListToolsPage list_tools(const std::optional<std::string>& cursor, Clock::time_point deadline);
    std::vector<ToolDefinition> tool_definitions();
    // The server's result object as it came; MCPError when it is none.
    json call_tool(const std::string& name, const json& arguments);
    json call_tool(const std::string& name, const json& arguments, Clock::time_point deadline);
    std::chrono::milliseconds timeout() const { return transport_->timeout(); }
    // The MCPError of a call of `method` that ran out of time.
    [[noreturn]] void fail_late(const std::string& method) const;
    CallToolResult call_tool_result(const std::string& name, const json& arguments);

    // Initiates tools/call and completes `token` with (exception_ptr,
    // CallToolResult) on the token's executor, by `deadline` at the latest
    // (a run's; the call's own limit when sooner), or at once when `cancel`
    // is cancelled. The answer is read, parsed and made a CallToolResult on
    // that executor: a large answer holds up its caller, never the transfer
    // loop. The session stays alive until then.
    template <class Token>
    auto call_tool_async(const std::string& name, const json& arguments, CancelHandle cancel,
                         Clock::time_point deadline, Token&& token) {
        return asio::async_initiate<Token, void(std::exception_ptr, CallToolResult)>(
            [self = shared_from_this(), name, arguments, cancel = std::move(cancel), deadline](auto handler) mutable {
                auto ex = asio::get_associated_executor(handler);
                asio::any_io_executor where = ex;
                auto state = std::make_shared<Pending<decltype(handler), decltype(ex)>>(
                    std::move(handler), asio::make_work_guard(ex));
                self->request_async("tools/call", tool_call_params(name, arguments),
                                    [state, self](std::exception_ptr error, json result) mutable {
                                        CallToolResult parsed;
                                        if (!error) {
                                            try {
                                                parsed = parse_call_tool_result(std::move(result));
                                            } catch (...) {
                                                error = std::current_exception();
                                            }
                                        }
                                        // A tracked executor held until post returns: the
                                        // completion releases the run's work guard, and the
                                        // run may then end and free its context while this
                                        // thread is still inside post.
                                        auto ex = asio::prefer(state->work.get_executor(),
                                                               asio::execution::outstanding_work.tracked);
                                        // The session reference travels with the completion,
                                        // so the last one is never dropped on a transport thread.
                                        asio::post(ex, [state = std::move(state), self = std::move(self), error,
                                                        parsed = std::move(parsed)]() mutable {
                                            auto h = std::move(state->handler);
                                            state.reset();
                                            self.reset();
                                            std::move(h)(error, std::move(parsed));
                                        });
                                    },
                                    std::move(cancel), deadline, std::move(where));
            },
            token);
    }

    static json tool_call_params(const std::string& name, const json& arguments);

private:
    template <class Handler, class Executor>
    struct Pending {
        Pending(Handler h, asio::executor_work_guard<Executor> w) : handler(std::move(h)), work(std::move(w)) {}
        Handler handler;
        asio::executor_work_guard<Executor> work;
    };

    json next_request(const std::string& method, json params);
    static json initialize_params(const std::string& client_name);
    // The handshake's answer taken (its version checked, the transport told).
    InitializeResult accept_initialize(json answer);

    std::unique_ptr<Transport> transport_;
    std::atomic<std::int64_t> next_id_{1};
    // The handshake's lock, held across its I/O; in a child made by fork()
    // it is made anew (a thread of the parent may have held it at the fork)
    // and the handshake is due again.
    std::mutex& init_mutex() const;

    mutable std::mutex init_mu_;
    mutable std::atomic<bool> initialized_{false};
    InitializeResult init_result_;  // written under init_mu_, before initialized_
    // The fork generation init_mu_ and the handshake belong to, and the
    // brief lock under which a child makes them its own.
    mutable std::atomic<unsigned> generation_{fork_generation()};
    mutable ForkSafeMutex adopt_mu_;
};

}  // namespace zelmarik::mcp
