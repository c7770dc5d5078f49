#pragma once
// MCPError: every failure of the MCP client.
#include <stdexcept>
#include <string>

#include <zelmarik/core/export.hpp>

namespace zelmarik::mcp {

// A failure of the MCP client: transport, time limit, protocol, or a
// JSON-RPC error answered by the server. A tool that reports an error of its
// own (isError) is not one: that stays data in the CallToolResult.
class ZK_API MCPError : public std::runtime_error {
public:
    explicit MCPError(const std::string& message);
    ~MCPError() override;
};

}  // namespace zelmarik::mcp
