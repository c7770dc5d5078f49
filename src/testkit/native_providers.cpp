// Native providers called as the engine calls them: with a cancel token in
// the parameters, and through their awaitable forms.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "module/pybind11_checked.hpp"
#include <pybind11/stl.h>

#include <zelmarik/core/chat.hpp>
#include <zelmarik/core/graph/cancel.hpp>
#include <zelmarik/core/provider.hpp>

#include "testkit/testkit.hpp"

namespace zelmarik::testkit {
namespace {

// Calls complete (or complete_stream, collecting the chunks) with the token
// in the parameters and the interpreter lock released. Returns the
// completion and the chunks.
py::tuple complete_with_token(const std::shared_ptr<Provider>& provider, const CompletionParams& params,
                              std::shared_ptr<graph::CancelToken> token, bool stream) {
    CompletionParams copy(params);
    copy.cancel_token = std::move(token);
    std::vector<std::string> chunks;
    ChatCompletion result;
    {
        py::gil_scoped_release release;
        if (stream)
            result = provider->complete_stream(copy, [&](const std::string& piece) { chunks.push_back(piece); });
        else
            result = provider->complete(copy);
    }
    return py::make_tuple(std::move(result), chunks);
}

// Runs the awaitable form on an io_context of its own thread (this one).
py::tuple complete_async(const std::shared_ptr<Provider>& provider, const CompletionParams& params, bool stream) {
    CompletionParams copy(params);
    std::vector<std::string> chunks;
    ChatCompletion result;
    std::exception_ptr failure;
    ChunkCallback on_chunk = [&](const std::string& piece) { chunks.push_back(piece); };
    {
        py::gil_scoped_release release;
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                if (stream)
                    result = co_await provider->complete_stream_async(copy, on_chunk);
                else
                    result = co_await provider->complete_async(copy);
            },
            [&](std::exception_ptr e) { failure = e; });
        io.run();
    }
    if (failure) std::rethrow_exception(failure);
    return py::make_tuple(std::move(result), chunks);
}

void register_native_providers(py::module_& m) {
    m.def("native_complete_with_token", &complete_with_token, py::arg("provider"), py::arg("params"),
          py::arg("token"), py::arg("stream") = false);
    m.def("native_complete_async", &complete_async, py::arg("provider"), py::arg("params"),
          py::arg("stream") = false);
}

Registrar registrar_native_providers(&register_native_providers);

}  // namespace
}  // namespace zelmarik::testkit
