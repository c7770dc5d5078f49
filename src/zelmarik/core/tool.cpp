// Tool: the base of every tool, with the awaitable execution made from the
// blocking one.
#include <zelmarik/core/tool.hpp>

#include <zelmarik/core/engine/thread_hooks.hpp>

namespace zelmarik {

Tool::~Tool() = default;

// The blocking call runs inside a blocking region: a tool may wait for
// threads of its own that call back into the host.
asio::awaitable<std::string> Tool::execute_async(const json& args) {
    std::string result = [&] {
        BlockingRegion blocking;
        return execute(args);
    }();
    co_return result;
}

}  // namespace zelmarik
