// MCPClient: the HTTP and stdio transports, the handshake, discovery and
// direct calls.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include <zelmarik/core/deadline_after.hpp>
#include <zelmarik/mcp/client.hpp>
#include <zelmarik/mcp/tool.hpp>

#include "module/convert.hpp"
#include "protocols/mcp.hpp"
#include "protocols/unlocked.hpp"

namespace zelmarik::pybind {

namespace {

// pybind11 picks the constructor by whether the argument converts to str or to a list of str. That
// is why a URL and an argv list can share the one class name.
constexpr const char* kClientDoc =
    "Client for an MCP server.\n"
    "\n"
    "Two transports:\n"
    "\n"
    "  MCPClient(\"http://localhost:8000\")        # HTTP\n"
    "  MCPClient([\"python\", \"server.py\"])        # stdio, spawns a subprocess\n"
    "\n"
    "The subprocess is terminated when the last reference to the session is dropped — which is the client, or "
    "any tool it produced.";

// The tools an engine call produced, as Python MCPTool objects, each the only
// owner of its engine tool. Entries that are empty or not MCP tools stay
// behind and go with the engine's list.
py::list wrap_tools(std::vector<std::unique_ptr<Tool>>& tools) {
    // Creating Python objects needs the interpreter lock, so this runs after get_tools has
    // returned, with the lock held again.
    py::list out;
    for (auto& t : tools) {
        // An empty entry or a tool of another kind gives a null pointer here. It is skipped, and
        // its unique_ptr stays in the vector, which deletes it when the vector is destroyed.
        auto* tool = dynamic_cast<mcp::MCPTool*>(t.get());
        if (!tool) continue;
        // release comes before the shared_ptr takes the raw pointer. This way the vector's entry
        // is null and can no longer delete the tool, and the tool has exactly one owner at each
        // step.
        t.release();
        std::shared_ptr<mcp::MCPTool> owner(tool);
        // Casting the shared_ptr hands ownership to the Python object's holder. The types match
        // because MCPTool is bound with a std::shared_ptr holder.
        out.append(py::cast(std::move(owner)));
    }
    return out;
}

}  // namespace

// Arguments are converted before the lock is released, and results are converted after it is taken
// back (mcp_arguments, json_to_python, wrap_tools). Only the engine calls run inside unlocked.
void register_mcp_client(py::module_& m) {
    using mcp::MCPClient;
    // MCPClient uses pybind11's default unique_ptr holder, and the config constructor's factory
    // returns that holder type directly.
    py::class_<MCPClient>(m, "MCPClient", kClientDoc)
        .def(py::init<std::string>(), py::arg("server_url"),
             "HTTP transport. Tool calls made through this server overlap.")
        .def(py::init([](std::string server_url, const mcp::MCPClientConfig& config) {
                 return std::make_unique<MCPClient>(std::move(server_url), config);
             }),
             py::arg("server_url"), py::arg("config"))
        .def(py::init<std::vector<std::string>>(), py::arg("argv"),
             "stdio transport: spawn a subprocess and speak JSON-RPC over its pipes. argv[0] is resolved via "
             "PATH.\n\nRequests are correlated by JSON-RPC id, so calls overlap when the subprocess handles "
             "requests concurrently.")
        .def(
            "initialize",
            [](MCPClient& c, const std::string& client_name) {
                // The handshake runs with the lock released. Whether repeated calls are idempotent
                // is decided by MCPClient::initialize.
                return unlocked([&] { return c.initialize(client_name); });
            },
            py::arg("client_name") = "zelmarik",
            "Perform the MCP handshake once. Repeated calls are idempotent; protocol and transport failures raise.")
        .def("is_initialized", &MCPClient::is_initialized)
        .def(
            "get_initialize_result",
            // Waits for a handshake in progress on another thread, which may
            // need the interpreter lock (to look for signals) before it ends.
            [](MCPClient& c) { return unlocked([&] { return c.get_initialize_result(); }); },
            "Return negotiated protocol, capabilities, server info, and instructions.")
        .def(
            "list_tools",
            [](MCPClient& c, std::optional<std::string> cursor) {
                // With pybind11/stl.h, a None cursor arrives as an empty optional and a string
                // arrives as a present one. Either way it is passed on unchanged.
                return unlocked([&] { return c.list_tools(cursor); });
            },
            py::arg("cursor") = py::none(), "Fetch one tools/list page using an opaque cursor.")
        .def(
            "get_tool_definitions",
            [](MCPClient& c) {
                // All the paging happens inside this one engine call, so the lock stays released
                // for every page fetched.
                return unlocked([&] { return c.get_tool_definitions(); });
            },
            "Fetch every tools/list page and preserve complete MCP metadata.")
        .def(
            "get_tools",
            [](MCPClient& c) {
                // The engine vector is filled without the lock. Entries that wrap_tools skips are
                // destroyed together with tools when this lambda returns.
                auto tools = unlocked([&] { return c.get_tools(); });
                return wrap_tools(tools);
            },
            "Discover the server's tools. Pass the result straight to NodeContext(tools=[...]) — mixing them with "
            "your own Python tools is fine. Graph dispatch serializes one named tool by default; use "
            "ToolExecutionPolicyRegistry only when the server supports concurrent calls.")
        .def(
            "call_tool",
            [](MCPClient& c, const std::string& name, py::object arguments) {
                // mcp_arguments needs the lock, so it runs first. None becomes an empty JSON
                // object.
                const json args = mcp_arguments(arguments);
                // One deadline for the request and the conversion of its
                // answer (a handshake still due comes first, on its own time).
                std::chrono::steady_clock::time_point deadline;
                // deadline is written inside the lambda and read by in_time below. If the lambda
                // throws, the exception leaves here and in_time is never built, so the unset value
                // is never used.
                json answer = unlocked([&] {
                    c.ensure_initialized("tools/call");
                    deadline = deadline_after(c.call_timeout());
                    return c.call_tool(name, args, deadline);
                });
                // in_time is passed to json_to_python, which may call it while converting. Once
                // the deadline has passed, it reports the failure through fail_late.
                const std::function<void()> in_time = [&] {
                    if (std::chrono::steady_clock::now() >= deadline) c.fail_late("tools/call");
                };
                py::object result = json_to_python(std::move(answer), in_time);
                // This last check catches a deadline that passed during the final part of the
                // conversion, even if json_to_python never called in_time.
                in_time();
                return result;
            },
            py::arg("name"), py::arg("arguments") = py::none(),
            "Call a tool by name, outside any graph. Returns the server's raw response — the MCP content envelope, "
            "{\"content\": [{\"type\": \"text\", \"text\": ...}]}.")
        .def(
            "call_tool_result",
            [](MCPClient& c, const std::string& name, py::object arguments) {
                // Unlike call_tool, no deadline is computed here. The engine's result is handed
                // back to pybind11 for conversion after the lock has been taken back.
                const json args = mcp_arguments(arguments);
                return unlocked([&] { return c.call_tool_result(name, args); });
            },
            py::arg("name"), py::arg("arguments") = py::none(),
            "Call a tool and preserve all MCP result fields. Tool-level isError remains data; JSON-RPC failures "
            "raise MCPError.");
}

}  // namespace zelmarik::pybind
