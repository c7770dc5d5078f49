#pragma once
// MCPTool: one tool of an MCP server, as an engine Tool.
#include <memory>
#include <string>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>
#include <zelmarik/mcp/types.hpp>
#include <zelmarik/core/tool.hpp>

namespace zelmarik::mcp {

class Session;

// One tool of an MCP server. It keeps the server's session alive. Its
// asynchronous execution suspends the awaiting coroutine while the request is
// in flight instead of blocking the executor's thread; given the run's
// context, it abandons the request as soon as the run is cancelled.
class ZK_API MCPTool final : public Tool, public ContextualAsyncTool {
public:
    MCPTool(std::shared_ptr<Session> session, ToolDefinition definition);
    ~MCPTool() override;

    // name, description (the title when there is none) and input schema.
    ChatTool get_definition() const override;
    // result_text of the call; a tool-level error comes back as its text with
    // "Error: " in front, so that a model sees it as one.
    std::string execute(const json& args) override;
    std::string get_name() const override;
    asio::awaitable<std::string> execute_async(const json& args) override;
    // The run's cancellation is tested before, during and after the call.
    asio::awaitable<std::string> execute_with_context(const json& args, ToolExecutionContext ctx) override;

    CallToolResult execute_result(const json& args);
    const ToolDefinition& get_mcp_definition() const noexcept { return definition_; }

private:
    std::shared_ptr<Session> session_;
    ToolDefinition definition_;
};

}  // namespace zelmarik::mcp
