// MCPTool: one tool of an MCP server, called blocking or awaited.
#include <zelmarik/mcp/tool.hpp>

#include <asio/use_awaitable.hpp>

#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/graph/cancel.hpp>

#include "session.hpp"

namespace zelmarik::mcp {

namespace {

std::string model_text(const CallToolResult& r) {
    std::string text = result_text(r);
    return r.is_error ? "Error: " + text : text;
}

}  // namespace

MCPTool::MCPTool(std::shared_ptr<Session> session, ToolDefinition definition)
    : session_(std::move(session)), definition_(std::move(definition)) {}

MCPTool::~MCPTool() = default;

ChatTool MCPTool::get_definition() const {
    ChatTool tool;
    tool.name = definition_.name;
    tool.description = definition_.description.empty() ? definition_.title : definition_.description;
    tool.parameters = definition_.input_schema.is_object()
                          ? definition_.input_schema
                          : json{{"type", "object"}, {"properties", json::object()}};
    return tool;
}

std::string MCPTool::get_name() const { return definition_.name; }

CallToolResult MCPTool::execute_result(const json& args) {
    return session_->call_tool_result(definition_.name, args);
}

std::string MCPTool::execute(const json& args) { return model_text(execute_result(args)); }

asio::awaitable<std::string> MCPTool::execute_async(const json& args) {
    // A failure arrives as the handler's exception_ptr, which use_awaitable rethrows here.
    const CallToolResult result =
        co_await session_->call_tool_async(definition_.name, args, {}, Clock::time_point::max(), asio::use_awaitable);
    co_return model_text(result);
}

asio::awaitable<std::string> MCPTool::execute_with_context(const json& args, ToolExecutionContext ctx) {
    std::shared_ptr<graph::CancelToken> token = ctx.cancel_token;
    auto cancelled = [token] { return token && token->is_cancelled(); };
    if (cancelled()) throw graph::CancelledException("zelmarik: run cancelled — before tool execution");
    // The run's deadline bounds the call as well as the call's own limit; its
    // token's cancel ends the call at once.
    const CallToolResult result =
        co_await session_->call_tool_async(definition_.name, args, token, ctx.deadline, asio::use_awaitable);
    if (cancelled()) throw graph::CancelledException("zelmarik: run cancelled — after tool execution");
    co_return model_text(result);
}

}  // namespace zelmarik::mcp
