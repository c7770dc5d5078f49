// MCPClient: an MCP session over HTTP or a child process's stdio, and the tools
// it lists.
#include <zelmarik/mcp/client.hpp>
#include <zelmarik/mcp/tool.hpp>

#include "session.hpp"

namespace zelmarik::mcp {

// Delegates with a default-constructed MCPClientConfig.
MCPClient::MCPClient(std::string server_url) : MCPClient(std::move(server_url), MCPClientConfig{}) {}

// session_ is a shared_ptr, and get_tools hands it to each MCPTool, so the client and its tools
// share one session.
MCPClient::MCPClient(std::string server_url, MCPClientConfig config)
    : session_(std::make_shared<Session>(make_http_transport(std::move(server_url), std::move(config)))) {}

// A child process run from argv is reached through its stdio in place of HTTP.
MCPClient::MCPClient(std::vector<std::string> argv)
    : session_(std::make_shared<Session>(make_stdio_transport(std::move(argv)))) {}

MCPClient::~MCPClient() = default;

// Each member below forwards to the session, so initialization state, tool listings and calls all
// live there.
bool MCPClient::initialize(const std::string& client_name) { return session_->initialize(client_name); }

void MCPClient::ensure_initialized(const std::string& method) { session_->ensure_initialized(method); }

bool MCPClient::is_initialized() const { return session_->is_initialized(); }

InitializeResult MCPClient::get_initialize_result() const { return session_->initialize_result(); }

ListToolsPage MCPClient::list_tools(const std::optional<std::string>& cursor) { return session_->list_tools(cursor); }

std::vector<ToolDefinition> MCPClient::get_tool_definitions() { return session_->tool_definitions(); }

// Each call asks the session for the definitions again and wraps every one in an MCPTool that
// shares this client's session. An empty listing gives an empty vector.
std::vector<std::unique_ptr<Tool>> MCPClient::get_tools() {
    std::vector<ToolDefinition> defs = session_->tool_definitions();
    std::vector<std::unique_ptr<Tool>> tools;
    tools.reserve(defs.size());
    // Each definition is moved into its tool, so defs is not read after this loop.
    for (auto& d : defs) tools.push_back(std::make_unique<MCPTool>(session_, std::move(d)));
    return tools;
}

json MCPClient::call_tool(const std::string& name, const json& arguments) {
    return session_->call_tool(name, arguments);
}

// Unlike the overload above, this one passes an absolute steady_clock deadline to the session.
json MCPClient::call_tool(const std::string& name, const json& arguments, std::chrono::steady_clock::time_point deadline) {
    return session_->call_tool(name, arguments, deadline);
}

// Reports the session's own timeout setting.
std::chrono::milliseconds MCPClient::call_timeout() const { return session_->timeout(); }

void MCPClient::fail_late(const std::string& method) const { session_->fail_late(method); }

// Returns the session's CallToolResult in place of the plain json that call_tool gives.
CallToolResult MCPClient::call_tool_result(const std::string& name, const json& arguments) {
    return session_->call_tool_result(name, arguments);
}

}  // namespace zelmarik::mcp
