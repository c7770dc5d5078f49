#pragma once
// The records of the Model Context Protocol that the client hands out: what
// the handshake negotiated, a tool as the server describes it, one page of
// the tool list, and the complete result of a tool call. Each keeps the
// server's own object as `raw` besides the fields read from it.
#include <optional>
#include <string>
#include <vector>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik::mcp {

struct InitializeResult {
    std::string protocol_version;
    json capabilities = json::object();
    json server_info = json::object();
    std::string instructions;
    json raw = json::object();
};

struct ToolDefinition {
    std::string name;
    std::string title;
    std::string description;
    json icons;          // null when the server gave none
    json input_schema;   // the server's JSON Schema of the arguments
    json output_schema;  // null when the server gave none
    json annotations;    // null when the server gave none
    json execution;      // null when the server gave none
    json meta;           // "_meta"; null when the server gave none
    json raw = json::object();
};

struct ListToolsPage {
    std::vector<ToolDefinition> tools;
    std::optional<std::string> next_cursor;
    json meta;  // "_meta"; null when the server gave none
    json raw = json::object();
};

struct CallToolResult {
    json content = json::array();
    json structured_content = nullptr;
    bool is_error = false;
    json meta = json::object();
    json raw = json::object();
};

// Readers of the server's "result" objects; they throw MCPError when a
// required member is missing or has the wrong type.
ZK_API InitializeResult parse_initialize_result(const json& result);
ZK_API ToolDefinition parse_tool_definition(const json& tool);
// A page of more than kMaxTools tools is refused before any record is made:
// a tool's record costs several times its text.
inline constexpr std::size_t kMaxTools = 10000;
ZK_API ListToolsPage parse_list_tools_page(json&& result);
ZK_API CallToolResult parse_call_tool_result(const json& result);
// The same, moving the members out of a result it consumes: the record holds
// the answer twice (its members and `raw`), never three times.
ZK_API CallToolResult parse_call_tool_result(json&& result);
// What parse_call_tool_result checks, without copying anything.
ZK_API void check_call_tool_result(const json& result);

// The text a model reads for a tool result: the text items of the content
// joined by line breaks, other items as compact JSON; the structured content
// when there is no content at all.
ZK_API std::string result_text(const CallToolResult& result);

}  // namespace zelmarik::mcp
