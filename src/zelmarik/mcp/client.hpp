#pragma once
// Client for one MCP server, over HTTP (JSON or event-stream answers) or over
// the pipes of a spawned process (one JSON-RPC message per line).
//
// The connection (the "session": transport, handshake state, the process of
// a stdio server) is shared by the client and every tool it produced, and
// ends when the last of them is gone. All operations may be called from
// several threads at once; HTTP requests overlap, stdio requests are told
// apart by their JSON-RPC id.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>
#include <zelmarik/mcp/types.hpp>
#include <zelmarik/core/tool.hpp>

namespace zelmarik::mcp {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Settings of the HTTP transport.
struct MCPClientConfig {
    // Limit of one request, kept to the millisecond; must be > 0.
    std::chrono::milliseconds request_timeout{30000};
    // Sent with every request, in order. Names and values must not contain
    // CR, LF or NUL, names must not be empty. The values are masked ("***")
    // in every error text that quotes the server.
    HeaderList headers;
    // Called before every request for headers whose values change (a
    // refreshed token); may be empty.
    std::function<HeaderList()> dynamic_headers;
};

class Session;

class ZK_API MCPClient {
public:
    // HTTP transport: https:// to any host, http:// to a loopback host.
    // Throws std::invalid_argument for a refused URL or configuration.
    explicit MCPClient(std::string server_url);
    MCPClient(std::string server_url, MCPClientConfig config);
    // stdio transport: runs argv (argv[0] looked up in PATH, no shell) with
    // its standard input and output connected to the client. Throws
    // std::invalid_argument for an empty argv, MCPError when it cannot start.
    explicit MCPClient(std::vector<std::string> argv);
    ~MCPClient();
    MCPClient(const MCPClient&) = delete;
    MCPClient& operator=(const MCPClient&) = delete;

    // The handshake (initialize, then notifications/initialized). Done once;
    // later calls return true at once. Other operations run it with the
    // client name "zelmarik" when it has not happened yet.
    bool initialize(const std::string& client_name = "zelmarik");
    // The handshake when it is still due, for a call of `method` (which a
    // failure that ends every call of this client names).
    void ensure_initialized(const std::string& method);
    bool is_initialized() const;
    // Throws MCPError before the handshake.
    InitializeResult get_initialize_result() const;

    ListToolsPage list_tools(const std::optional<std::string>& cursor = std::nullopt);
    // Every page, in order.
    std::vector<ToolDefinition> get_tool_definitions();
    // One MCPTool per definition, each sharing this client's session.
    std::vector<std::unique_ptr<Tool>> get_tools();

    // The server's result object as it came.
    json call_tool(const std::string& name, const json& arguments);
    // The same, ending by `deadline` at the latest: a caller that goes on
    // working on the answer (converting it for Python) keeps the call's one
    // deadline, see call_timeout and fail_late.
    json call_tool(const std::string& name, const json& arguments, std::chrono::steady_clock::time_point deadline);
    // The time one call may take: MCPClientConfig.request_timeout, or the
    // stdio transport's 30 s.
    std::chrono::milliseconds call_timeout() const;
    // Throws the MCPError a call of `method` (say "tools/call") ends with
    // once its time is up, the transport's timeout text.
    [[noreturn]] void fail_late(const std::string& method) const;
    CallToolResult call_tool_result(const std::string& name, const json& arguments);

private:
    std::shared_ptr<Session> session_;
};

}  // namespace zelmarik::mcp
