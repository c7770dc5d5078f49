// MCP records read from a server's JSON; a malformed record is an MCPError
// naming what was wrong.
#include <zelmarik/mcp/types.hpp>

#include <zelmarik/jsonrpc/jsonrpc.hpp>
#include <zelmarik/mcp/errors.hpp>

namespace zelmarik::mcp {

namespace {

// Every parse failure passes through here, so each message carries the same prefix plus the record
// and the fault, for example "initialize result (no protocolVersion)". It never returns, so a bare
// if can guard each check.
[[noreturn]] void malformed(const std::string& what) { throw MCPError("MCP server sent a malformed " + what); }

// Member `key` of obj when present and not null, else `fallback`.
json member(const json& obj, const char* key, json fallback = nullptr) {
    auto it = obj.find(key);
    // Absent and null are treated alike: a server that sends "inputSchema": null gets the same
    // fallback as one that omits the member.
    return it == obj.end() || it->is_null() ? fallback : *it;
}

std::string text_member(const json& obj, const char* key, const char* record) {
    auto it = obj.find(key);
    // An absent or null member yields an empty string, not an error; only a present value of
    // another type is rejected.
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) malformed(std::string(record) + ": \"" + key + "\" is not a string");
    return it->get<std::string>();
}

}  // namespace

InitializeResult parse_initialize_result(const json& result) {
    if (!result.is_object()) malformed("initialize result (not an object)");
    InitializeResult r;
    auto version = result.find("protocolVersion");
    // protocolVersion is the only required member; capabilities and serverInfo fall back to empty
    // objects.
    if (version == result.end() || !version->is_string())
        malformed("initialize result (no protocolVersion)");
    r.protocol_version = version->get<std::string>();
    r.capabilities = member(result, "capabilities", json::object());
    r.server_info = member(result, "serverInfo", json::object());
    r.instructions = text_member(result, "instructions", "initialize result");
    r.raw = result;
    return r;
}

ToolDefinition parse_tool_definition(const json& tool) {
    if (!tool.is_object()) malformed("tool definition (not an object)");
    ToolDefinition d;
    d.name = text_member(tool, "name", "tool definition");
    // text_member turns a missing, null or "" name into an empty string, so this one test rejects
    // all three.
    if (d.name.empty()) malformed("tool definition (no name)");
    d.title = text_member(tool, "title", "tool definition");
    d.description = text_member(tool, "description", "tool definition");
    d.icons = member(tool, "icons");
    d.input_schema = member(tool, "inputSchema");
    d.output_schema = member(tool, "outputSchema");
    d.annotations = member(tool, "annotations");
    d.execution = member(tool, "execution");
    d.meta = member(tool, "_meta");
    d.raw = tool;
    return d;
}

ListToolsPage parse_list_tools_page(json&& result) {
    if (!result.is_object()) malformed("tools/list result (not an object)");
    ListToolsPage page;
    auto tools = result.find("tools");
    if (tools == result.end() || !tools->is_array()) malformed("tools/list result (no tools array)");
    // The count is checked before reserve and before any definition is parsed, so an oversized
    // list allocates no records.
    if (tools->size() > kMaxTools)
        throw MCPError("MCP server lists more than " + std::to_string(kMaxTools) + " tools");
    page.tools.reserve(tools->size());
    for (const auto& t : *tools) page.tools.push_back(parse_tool_definition(t));
    // A null nextCursor counts as absent and leaves next_cursor unset.
    if (auto c = result.find("nextCursor"); c != result.end() && !c->is_null()) {
        if (!c->is_string()) malformed("tools/list result (nextCursor is not a string)");
        page.next_cursor = c->get<std::string>();
    }
    page.meta = member(result, "_meta");
    // The move comes last because every earlier read still looks into result.
    page.raw = std::move(result);  // the answer itself, not a copy beside it
    return page;
}

void check_call_tool_result(const json& result) {
    if (!result.is_object()) malformed("tools/call result (not an object)");
    // content and isError may be missing or null; only a present value of the wrong type fails.
    if (auto c = result.find("content"); c != result.end() && !c->is_null() && !c->is_array())
        malformed("tools/call result (content is not an array)");
    if (auto e = result.find("isError"); e != result.end() && !e->is_null() && !e->is_boolean())
        malformed("tools/call result (isError is not a boolean)");
}

CallToolResult parse_call_tool_result(const json& result) {
    check_call_tool_result(result);
    CallToolResult r;
    r.content = member(result, "content", json::array());
    r.structured_content = member(result, "structuredContent");
    // When isError is missing or null, is_error keeps its default of false.
    if (auto e = result.find("isError"); e != result.end() && !e->is_null()) r.is_error = e->get<bool>();
    r.meta = member(result, "_meta", json::object());
    r.raw = result;
    return r;
}

CallToolResult parse_call_tool_result(json&& result) {
    check_call_tool_result(result);
    CallToolResult r;
    // is_error and raw are taken before any member is moved out; copying raw afterwards would
    // capture the moved-from values.
    if (auto e = result.find("isError"); e != result.end() && !e->is_null()) r.is_error = e->get<bool>();
    r.raw = result;  // the one copy: the other members are moved out
    auto take = [&](const char* key, json fallback) {
        auto it = result.find(key);
        // A missing or null member yields the fallback; otherwise its value is moved out of
        // result.
        return it == result.end() || it->is_null() ? fallback : std::move(*it);
    };
    r.content = take("content", json::array());
    r.structured_content = take("structuredContent", nullptr);
    r.meta = take("_meta", json::object());
    return r;
}

std::string result_text(const CallToolResult& result) {
    std::string out;
    bool first = true;
    for (const auto& item : result.content) {
        // The separator goes before every item except the first. Content
        // [{"type":"text","text":"a"},{"type":"image"}] gives "a", then a newline, then
        // {"type":"image"} as compact JSON.
        if (!first) out.push_back('\n');
        first = false;
        auto type = item.find("type");
        auto text = item.find("text");
        if (item.is_object() && type != item.end() && *type == "text" && text != item.end() && text->is_string())
            out += text->get_ref<const std::string&>();
        else
            out += jsonrpc::dump(item);
    }
    // first is still true only when content was empty. The structured content then becomes the
    // text, and with none the result is an empty string.
    if (first && !result.structured_content.is_null()) out = jsonrpc::dump(result.structured_content);
    return out;
}

}  // namespace zelmarik::mcp
