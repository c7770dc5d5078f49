#pragma once
// The engine's tool interface and the per-call context of a tool call.
//
// A tool describes itself to a model as a `ChatTool` and turns JSON arguments
// into a result text. `execute_async` defaults to running `execute` on the
// awaiting thread; it takes the arguments by reference, so they must stay
// alive until the awaitable has completed. Tools doing real I/O override it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include <zelmarik/core/chat.hpp>
#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik {

namespace graph {
class CancelToken;
class Store;
}  // namespace graph

class ZK_API Tool {
public:
    virtual ~Tool();

    virtual ChatTool get_definition() const = 0;
    virtual std::string execute(const json& args) = 0;
    virtual std::string get_name() const = 0;
    virtual asio::awaitable<std::string> execute_async(const json& args);
};

// What the engine knows about one tool call, handed by value to tools that
// want it. Copying shares the token and the store; nothing here refers to a
// Python object.
struct ZK_API ToolExecutionContext {
    std::shared_ptr<graph::CancelToken> cancel_token;         // the run's token; may be empty
    std::shared_ptr<graph::CancelToken> budget_cancel_token;  // may be empty
    std::string run_id;
    std::string thread_id;
    std::string node_name;
    std::string tool_call_id;
    std::int64_t step = 0;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();  // max(): none
    std::shared_ptr<graph::Store> store;  // the engine's long-term store; may be empty
    std::uint16_t attempt = 0;            // 0 for the first attempt of this call
};

// A tool that wants the run's context with each call. The engine calls
// execute_with_context instead of execute_async for such tools, and makes no
// cancellation test of its own around them.
class ZK_API ContextualAsyncTool {
public:
    virtual ~ContextualAsyncTool();
    virtual asio::awaitable<std::string> execute_with_context(const json& args, ToolExecutionContext ctx) = 0;
};

// Runs a tool that does not take the context: throws
// graph::CancelledException("zelmarik: run cancelled — before tool execution")
// without calling it when the context's cancel token is already cancelled, awaits its
// execute_async, and throws "... — after tool execution" (dropping the
// result) when the run was cancelled meanwhile. The tool's own exceptions pass
// unchanged. args must outlive the awaitable.
ZK_API asio::awaitable<std::string> execute_with_cancel_checks(Tool& tool, const json& args,
                                                               const ToolExecutionContext& ctx);

}  // namespace zelmarik
