// Engine-side calls of the protocol clients that the public surface cannot
// make: MCP tools executed the way graph dispatch does (awaited on an asio
// executor), and engine exceptions raised on request.
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include "module/pybind11_checked.hpp"
#include <pybind11/stl.h>

#include <zelmarik/mcp/errors.hpp>
#include <zelmarik/mcp/tool.hpp>
#include <zelmarik/net/transfer_loop.hpp>

#include "module/convert.hpp"
#include "testkit/testkit.hpp"

namespace zelmarik::testkit {
namespace {

// Awaits execute_async of every (tool, arguments) pair concurrently on ONE
// thread. A call that blocked the thread instead of suspending would keep
// the others from starting. Returns the results, or the error texts, in order.
std::vector<std::string> execute_async_together(const std::vector<std::shared_ptr<mcp::MCPTool>>& tools,
                                                py::list arguments) {
    std::vector<json> args;
    for (auto a : arguments) args.push_back(pybind::python_to_json(a));
    if (args.size() != tools.size()) throw std::invalid_argument("one arguments value per tool");
    std::vector<std::string> out(tools.size());
    {
        py::gil_scoped_release unlocked;
        asio::io_context io;
        std::vector<std::future<std::string>> futures;
        for (std::size_t i = 0; i < tools.size(); ++i)
            futures.push_back(asio::co_spawn(io, tools[i]->execute_async(args[i]), asio::use_future));
        io.run();
        for (std::size_t i = 0; i < futures.size(); ++i) {
            try {
                out[i] = futures[i].get();
            } catch (const std::exception& e) {
                out[i] = std::string("raised: ") + e.what();
            }
        }
    }
    return out;
}

std::string execute_plain(const std::shared_ptr<mcp::MCPTool>& tool, py::object arguments) {
    const json args = pybind::python_to_json(arguments);
    py::gil_scoped_release unlocked;
    return tool->execute(args);
}

void raise_engine_error(const std::string& kind, py::bytes message) {
    const std::string text = message;
    if (kind == "mcp") throw mcp::MCPError(text);
    if (kind == "system") throw std::system_error(std::make_error_code(std::errc::connection_refused), text);
    throw std::runtime_error(text);
}

void register_protocols(py::module_& m) {
    m.def("mcp_execute_async_together", &execute_async_together);
    m.def("mcp_execute", &execute_plain);
    m.def("raise_engine_error", &raise_engine_error);
    // (transfers in flight, sockets open, handlers run) of the transfer loop.
    m.def("transfer_counts", [] {
        const net::TransferLoop::Counts c = net::transfer_loop().counts();
        return py::make_tuple(c.transfers, c.sockets, c.wakeups);
    });
    m.def("transfer_call_bound", [] { return net::TransferLoop::call_bound(); });
}

const Registrar registrar_protocols(&register_protocols);

}  // namespace
}  // namespace zelmarik::testkit
