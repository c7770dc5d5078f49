// The engine's default Provider and Tool operations, run the way the engine
// runs them (the asynchronous forms on an asio executor).
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include "module/pybind11_checked.hpp"
#include <pybind11/stl.h>

#include <zelmarik/core/provider.hpp>
#include <zelmarik/core/tool.hpp>

#include "testkit/testkit.hpp"

namespace zelmarik::testkit {
namespace {

// Implements only complete: the reply echoes the model name.
class ModelEcho : public Provider {
public:
    // The reply's content is the model name unchanged, so with params.model "m1" every call below
    // returns "m1".
    ChatCompletion complete(const CompletionParams& params) override {
        ChatCompletion c;
        c.message.content = params.model;
        return c;
    }
    std::string get_name() const override { return "model-echo"; }
};

// Overrides no completion method, so complete_stream_async below can only reach the engine's
// defaults.
class NoComplete : public Provider {
public:
    std::string get_name() const override { return "no-complete"; }
};

class Upper : public Tool {
public:
    ChatTool get_definition() const override { return {"upper", "", json::object()}; }
    // Appends "!" to the "text" argument, or to an empty string when it is absent: {"text": "hi"}
    // gives "hi!".
    std::string execute(const json& args) override { return args.value("text", std::string()) + "!"; }
    std::string get_name() const override { return "upper"; }
};

// Drives one awaitable on a private io_context; future.get() returns its value or rethrows its
// exception, which lets the NoComplete case reach the catch.
template <class T>
T run(asio::awaitable<T> awaitable) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(awaitable), asio::use_future);
    io.run();
    return future.get();
}

py::dict provider_defaults() {
    ModelEcho echo;
    CompletionParams params;
    params.model = "m1";
    std::vector<std::string> chunks;
    // Captures chunks by reference, so every streaming call below appends to the same vector until
    // it is cleared.
    ChunkCallback collect = [&](const std::string& c) { chunks.push_back(c); };

    py::dict out;
    out["complete_async"] = run(echo.complete_async(params)).message.content;
    out["complete_stream_async"] = run(echo.complete_stream_async(params, collect)).message.content;
    out["invoke_streaming"] = echo.invoke(params, collect).message.content;
    out["invoke_plain"] = echo.invoke(params, nullptr).message.content;
    out["chunks"] = chunks;
    // With the model cleared, echo's reply content is empty, showing what the default
    // complete_stream passes to the callback then.
    params.model.clear();
    chunks.clear();
    echo.complete_stream(params, collect);
    out["chunks_for_empty_content"] = chunks;
    NoComplete none;
    try {
        run(none.complete_stream_async(params, collect));
        // None records that the default call returned without a ProviderError.
        out["no_complete"] = py::none();
    } catch (const ProviderError& e) {
        out["no_complete"] = std::string(e.what());
    }
    Upper tool;
    out["execute_async"] = run(tool.execute_async(json{{"text", "hi"}}));
    return out;
}

void register_provider_defaults(py::module_& m) { m.def("provider_defaults", &provider_defaults); }

Registrar registrar_provider_defaults(&register_provider_defaults);

}  // namespace
}  // namespace zelmarik::testkit
