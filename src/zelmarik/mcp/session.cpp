// Session: the MCP handshake, tool listing (bounded in pages and size) and tool
// calls over one transport.
#include "session.hpp"

#include <iterator>
#include <new>
#include <unordered_set>

#include <zelmarik/core/errors.hpp>
#include <zelmarik/jsonrpc/jsonrpc.hpp>

namespace zelmarik::mcp {

namespace {

// A server whose cursors never end would keep get_tool_definitions busy for
// ever; no real catalogue comes near these. The whole listing is one call:
// it keeps to one request's time limit and to one answer's size.
// A tool held in memory costs several times its text, so the count is
// bounded as well (kMaxTools, which bounds each page too).
constexpr std::size_t kMaxPages = 10000;
constexpr std::size_t kMaxListingBytes = jsonrpc::kDefaultMaxResponseBytes;

constexpr const char* kClientVersion = "0.12.1";

}  // namespace

const char* const kProtocolVersions[4] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

Transport::~Transport() = default;

Session::Session(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}
Session::~Session() = default;

json Session::next_request(const std::string& method, json params) {
    return jsonrpc::make_request(next_id_.fetch_add(1, std::memory_order_relaxed), method, std::move(params));
}

std::mutex& Session::init_mutex() const {
    if (generation_.load(std::memory_order_acquire) != fork_generation()) {
        std::lock_guard lock(adopt_mu_);
        if (generation_.load(std::memory_order_acquire) != fork_generation()) {
            new (&init_mu_) std::mutex();
            initialized_.store(false, std::memory_order_release);
            generation_.store(fork_generation(), std::memory_order_release);
        }
    }
    return init_mu_;
}

json Session::initialize_params(const std::string& client_name) {
    json params = json::object();
    params["protocolVersion"] = kProtocolVersions[0];
    params["capabilities"] = json::object();
    params["clientInfo"] = {{"name", client_name}, {"version", kClientVersion}};
    return params;
}

InitializeResult Session::accept_initialize(json answer) {
    InitializeResult result = parse_initialize_result(std::move(answer));
    bool known = false;
    for (const char* v : kProtocolVersions) known = known || result.protocol_version == v;
    if (!known) {
        std::string spoken;
        const std::size_t n = std::size(kProtocolVersions);
        for (std::size_t i = 0; i < n; ++i)
            spoken += (i == 0 ? "" : i + 1 == n ? " and " : ", ") + std::string(kProtocolVersions[i]);
        throw MCPError(transport_->scrub("MCP server chose protocol version \"" + result.protocol_version +
                                         "\", which this client does not speak (it speaks " + spoken + ")"));
    }
    transport_->on_initialized(result.protocol_version);
    return result;
}

bool Session::initialize(const std::string& client_name) {
    std::lock_guard lock(init_mutex());
    if (is_initialized()) return true;
    // The handshake is one call: the request and the notification that
    // ends it keep to one deadline.
    const auto deadline = Clock::now() + transport_->timeout();
    InitializeResult result =
        accept_initialize(transport_->request(next_request("initialize", initialize_params(client_name)), deadline));
    transport_->notify(jsonrpc::make_notification("notifications/initialized", nullptr), deadline);
    init_result_ = std::move(result);
    initialized_.store(true, std::memory_order_release);
    return true;
}

InitializeResult Session::initialize_result() const {
    std::lock_guard lock(init_mutex());
    if (!is_initialized())
        throw MCPError("the MCP client is not initialized yet: call initialize() first");
    return init_result_;
}

void Session::ensure_initialized(const std::string& method) {
    transport_->check_usable(method);
    if (!is_initialized()) initialize("zelmarik");
}

json Session::request(const std::string& method, json params) {
    ensure_initialized(method);
    return transport_->request(next_request(method, std::move(params)));
}

std::exception_ptr cancelled_during_call() {
    return std::make_exception_ptr(graph::CancelledException("zelmarik: run cancelled — during tool execution"));
}

void Session::request_async(const std::string& method, json params, Completion done, CancelHandle cancel,
                            Clock::time_point deadline, asio::any_io_executor where) {
    try {
        transport_->check_usable(method);
    } catch (...) {
        done(std::current_exception(), nullptr);
        return;
    }
    init_mutex();  // a child made by fork() forgets its parent's handshake here
    if (is_initialized()) {
        transport_->request_async(next_request(method, std::move(params)), std::move(done), std::move(cancel),
                                  deadline, std::move(where));
        return;
    }
    // The handshake still due is part of this call: asynchronous requests,
    // within the call's deadline and cancel, holding no thread (and no lock
    // of the caller's) while they wait. Calls that start together may each
    // shake hands; the last to finish is the session's.
    const auto by = std::min(deadline, Clock::now() + transport_->timeout());
    auto self = shared_from_this();
    transport_->request_async(
        next_request("initialize", initialize_params("zelmarik")),
        [self, method, params = std::move(params), done = std::move(done), cancel, by,
         where](std::exception_ptr error, json answer) mutable {
            if (error) return done(error, nullptr);
            InitializeResult result;
            try {
                result = self->accept_initialize(std::move(answer));
            } catch (...) {
                return done(std::current_exception(), nullptr);
            }
            self->transport_->notify_async(
                jsonrpc::make_notification("notifications/initialized", nullptr),
                [self, method, params = std::move(params), done = std::move(done), cancel, by, where,
                 result = std::move(result)](std::exception_ptr error, json) mutable {
                    if (error) return done(error, nullptr);
                    {
                        std::lock_guard lock(self->init_mutex());
                        if (!self->is_initialized()) {
                            self->init_result_ = std::move(result);
                            self->initialized_.store(true, std::memory_order_release);
                        }
                    }
                    self->transport_->request_async(self->next_request(method, std::move(params)), std::move(done),
                                                    std::move(cancel), by, std::move(where));
                },
                cancel, by, where);
        },
        cancel, by, where);
}

ListToolsPage Session::list_tools(const std::optional<std::string>& cursor) {
    return list_tools(cursor, Clock::time_point::max());
}

ListToolsPage Session::list_tools(const std::optional<std::string>& cursor, Clock::time_point deadline) {
    json params = json::object();
    if (cursor) params["cursor"] = *cursor;
    ensure_initialized("tools/list");
    return parse_list_tools_page(transport_->request(next_request("tools/list", std::move(params)), deadline));
}

std::vector<ToolDefinition> Session::tool_definitions() {
    ensure_initialized("tools/list");
    const auto deadline = Clock::now() + transport_->timeout();
    std::vector<ToolDefinition> all;
    std::unordered_set<std::string> seen_cursors;
    std::optional<std::string> cursor;
    std::size_t bytes = 0;
    for (std::size_t pages = 0;; ++pages) {
        if (pages == kMaxPages)
            throw MCPError("MCP server kept paging tools/list past " + std::to_string(kMaxPages) + " pages");
        ListToolsPage page = list_tools(cursor, deadline);
        bytes += jsonrpc::dump(page.raw).size();
        if (bytes > kMaxListingBytes)
            throw MCPError("MCP server's tools/list pages exceed " + std::to_string(kMaxListingBytes) +
                           " bytes together");
        if (all.size() + page.tools.size() > kMaxTools)
            throw MCPError("MCP server lists more than " + std::to_string(kMaxTools) + " tools");
        for (auto& t : page.tools) all.push_back(std::move(t));
        if (!page.next_cursor) break;
        if (!seen_cursors.insert(*page.next_cursor).second)
            throw MCPError("MCP server repeated a tools/list cursor; its tool list never ends");
        cursor = std::move(page.next_cursor);
    }
    return all;
}

json Session::tool_call_params(const std::string& name, const json& arguments) {
    json params = json::object();
    params["name"] = name;
    params["arguments"] = arguments;
    return params;
}

CallToolResult Session::call_tool_result(const std::string& name, const json& arguments) {
    return parse_call_tool_result(request("tools/call", tool_call_params(name, arguments)));
}

json Session::call_tool(const std::string& name, const json& arguments) {
    return call_tool(name, arguments, Clock::time_point::max());
}

json Session::call_tool(const std::string& name, const json& arguments, Clock::time_point deadline) {
    ensure_initialized("tools/call");
    json result = transport_->request(next_request("tools/call", tool_call_params(name, arguments)), deadline);
    // The raw answer is handed on as it came (never copied), but only when it
    // is a result at all: a bare string or number is a broken server, not a
    // tool's word.
    check_call_tool_result(result);
    return result;
}

void Session::fail_late(const std::string& method) const {
    throw MCPError("MCP " + method + " failed: " + transport_->late_text());
}

}  // namespace zelmarik::mcp
