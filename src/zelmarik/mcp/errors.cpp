// MCPError.
#include <zelmarik/mcp/errors.hpp>

namespace zelmarik::mcp {

// The message is passed unchanged to std::runtime_error, so what() returns it.
MCPError::MCPError(const std::string& message) : std::runtime_error(message) {}
MCPError::~MCPError() = default;

}  // namespace zelmarik::mcp
