// Contextual tools and the cancellation checks around the others.
#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/graph/cancel.hpp>
#include <zelmarik/core/tool.hpp>

namespace zelmarik {

ContextualAsyncTool::~ContextualAsyncTool() = default;

namespace {

// Only the run's token is tested, not the budget token. An empty token counts as not cancelled, so
// a context without one never stops the tool.
bool cancelled(const ToolExecutionContext& ctx) noexcept { return ctx.cancel_token && ctx.cancel_token->is_cancelled(); }

}  // namespace

asio::awaitable<std::string> execute_with_cancel_checks(Tool& tool, const json& args, const ToolExecutionContext& ctx) {
    if (cancelled(ctx)) throw graph::CancelledException("zelmarik: run cancelled \u2014 before tool execution");
    // A cancel that arrives while this awaits does not interrupt the tool. It is seen only by the
    // next test, once the tool has returned.
    std::string result = co_await tool.execute_async(args);
    if (cancelled(ctx)) throw graph::CancelledException("zelmarik: run cancelled \u2014 after tool execution");
    co_return result;
}

}  // namespace zelmarik
