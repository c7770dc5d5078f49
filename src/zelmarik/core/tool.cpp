#include <zelmarik/tool.hpp>

namespace zelmarik {

Tool::~Tool() = default;

asio::awaitable<std::string> Tool::execute_async(const json& args) { co_return execute(args); }

}  // namespace zelmarik
