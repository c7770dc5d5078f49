#pragma once
// The engine tool that stands for one Python hook callback, and the hook
// runtime built over a dict of such callbacks.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "module/pybind11_checked.hpp"

#include <zelmarik/core/hooks/hook_runtime.hpp>
#include <zelmarik/core/tool.hpp>

namespace zelmarik::pybind {

namespace py = ::pybind11;

class PythonHookTarget final : public Tool {
public:
    explicit PythonHookTarget(std::string target_id) : target_id_(std::move(target_id)) {}
    ~PythonHookTarget() override;
    ChatTool get_definition() const override;
    std::string execute(const json& args) override;
    std::string get_name() const override { return target_id_; }

private:
    const std::string target_id_;
};

// Builds the runtime; the interpreter lock is held.
std::shared_ptr<HookRuntime> make_python_hook_runtime(std::vector<HookDefinition> definitions, py::dict callbacks,
                                                      std::uint64_t timeout_ms);

}  // namespace zelmarik::pybind
