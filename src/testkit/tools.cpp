// Engine tools written in C++, for graphs that mix them with Python tools:
// each calls back into Python so a test can watch and steer it. Also what
// waits under a tool execution controller.
#include <memory>
#include <string>

#include "module/pybind11_checked.hpp"

#include <zelmarik/core/graph/cancel.hpp>
#include <zelmarik/core/tool.hpp>
#include <zelmarik/core/tools/tool_policy.hpp>

#include "module/convert.hpp"
#include "testkit/testkit.hpp"

namespace zelmarik::testkit {
namespace {

using pybind::json_to_python;

class CallbackTool : public Tool {
public:
    CallbackTool(std::string name, py::object callback) : name_(std::move(name)), callback_(std::move(callback)) {}
    ~CallbackTool() override {
        py::gil_scoped_acquire gil;
        callback_ = py::object();
    }

    ChatTool get_definition() const override {
        ChatTool t;
        t.name = name_;
        t.description = "engine tool " + name_;
        t.parameters = json{{"type", "object"}};
        return t;
    }
    std::string get_name() const override { return name_; }
    std::string execute(const json& args) override {
        py::gil_scoped_acquire gil;
        return callback_(json_to_python(args)).cast<std::string>();
    }

protected:
    std::string name_;
    py::object callback_;
};

// Calls callback(args, info) where info tells what the context carried.
class ContextCallbackTool final : public CallbackTool, public ContextualAsyncTool {
public:
    using CallbackTool::CallbackTool;

    asio::awaitable<std::string> execute_with_context(const json& args, ToolExecutionContext ctx) override {
        py::gil_scoped_acquire gil;
        py::dict info;
        info["has_token"] = static_cast<bool>(ctx.cancel_token);
        info["cancelled"] = ctx.cancel_token && ctx.cancel_token->is_cancelled();
        info["thread_id"] = ctx.thread_id;
        info["node_name"] = ctx.node_name;
        info["tool_call_id"] = ctx.tool_call_id;
        info["step"] = ctx.step;
        co_return callback_(json_to_python(args), info).cast<std::string>();
    }
};

void register_tools(py::module_& m) {
    m.def(
        "engine_tool",
        [](std::string name, py::object callback, bool contextual) -> std::shared_ptr<Tool> {
            if (contextual) return std::make_shared<ContextCallbackTool>(std::move(name), std::move(callback));
            return std::make_shared<CallbackTool>(std::move(name), std::move(callback));
        },
        py::arg("name"), py::arg("callback"), py::arg("contextual") = false);
    // Calls of `tool` waiting under `controller` (None: the process default
    // controller), for a slot or for an identical call of another run.
    m.def(
        "tool_calls_waiting",
        [](const std::shared_ptr<ToolExecutionController>& controller, const std::string& tool) {
            std::shared_ptr<ToolExecutionPolicyRegistry> registry = controller ? controller->policies() : nullptr;
            if (!registry) registry = ToolExecutionPolicyRegistry::process_default();
            return registry->waiting(tool);
        },
        py::arg("controller"), py::arg("tool"));
}

Registrar registrar_tools(&register_tools);

}  // namespace
}  // namespace zelmarik::testkit
