// ToolConcurrency, ToolExecutionPolicy, ToolExecutionPolicyRegistry,
// ToolExecutionController.
#include <pybind11/stl.h>

#include <zelmarik/core/tools/tool_policy.hpp>

#include "engine/register.hpp"

namespace zelmarik::pybind {

// Registers the tool policy types on module m. The registry and the controller use a shared_ptr
// holder, so one Python object can be passed to several controllers or engines and stay the same
// C++ instance in each.
void register_tool_policy(py::module_& m) {
    py::enum_<ToolConcurrency>(m, "ToolConcurrency", "Host-declared concurrency contract for one named tool.")
        .value("Reentrant", ToolConcurrency::Reentrant)
        .value("KeyedExclusive", ToolConcurrency::KeyedExclusive)
        .value("Exclusive", ToolConcurrency::Exclusive)
        .value("Capacity", ToolConcurrency::Capacity)
        .value("SingleFlight", ToolConcurrency::SingleFlight)
        .value("ExternalLimited", ToolConcurrency::ExternalLimited);

    // The fields are read and written directly and nothing checks a value when it is set. A policy
    // built or edited from Python is checked only when validate is called, which is bound
    // unchanged from C++.
    py::class_<ToolExecutionPolicy>(m, "ToolExecutionPolicy",
                                    "Host-owned execution policy. The default is keyed-exclusive: repeated calls to "
                                    "one tool serialize until the host explicitly widens it.")
        .def(py::init<>())
        .def_readwrite("concurrency", &ToolExecutionPolicy::concurrency)
        .def_readwrite("capacity", &ToolExecutionPolicy::capacity)
        .def_readwrite("max_pending", &ToolExecutionPolicy::max_pending)
        .def_readwrite("resource_key_template", &ToolExecutionPolicy::resource_key_template)
        .def("validate", &ToolExecutionPolicy::validate);

    // The shared_ptr holder is what lets the controller constructor below take this registry as a
    // std::shared_ptr. A registry made here and given to two controllers is therefore one object,
    // shared between them.
    py::class_<ToolExecutionPolicyRegistry, std::shared_ptr<ToolExecutionPolicyRegistry>>(
        m, "ToolExecutionPolicyRegistry", "Thread-safe host-owned policies keyed by exact tool name.")
        .def(py::init<>())
        .def(
            "upsert",
            [](ToolExecutionPolicyRegistry& self, std::string tool_name, const ToolExecutionPolicy& policy) {
                // The name is taken by value, so pybind11 builds the string once. It is then moved
                // into upsert instead of being copied again.
                self.upsert(std::move(tool_name), policy);
            },
            py::arg("tool_name"), py::arg("policy"), "Replace the host policy for one exact tool name.")
        .def(
            "erase", [](ToolExecutionPolicyRegistry& self, const std::string& tool_name) { self.erase(tool_name); },
            py::arg("tool_name"))
        .def(
            "set_default",
            [](ToolExecutionPolicyRegistry& self, const ToolExecutionPolicy& policy) { self.set_default(policy); },
            py::arg("policy"))
        .def(
            "resolve",
            [](const ToolExecutionPolicyRegistry& self, const std::string& tool_name) { return self.resolve(tool_name); },
            py::arg("tool_name"));

    py::class_<ToolExecutionController, std::shared_ptr<ToolExecutionController>>(
        m, "ToolExecutionController",
        "Host-shareable boundary that enforces ToolExecutionPolicyRegistry before every graph tool invocation.")
        .def(py::init([](std::shared_ptr<ToolExecutionPolicyRegistry> policies) {
                 // When policies is left at its default, None converts to an empty shared_ptr,
                 // which goes into ToolExecutionControllerConfig unchanged.
                 return std::make_shared<ToolExecutionController>(ToolExecutionControllerConfig{std::move(policies)});
             }),
             py::arg("policies") = py::none(),
             "Create a controller. Pass one registry to share resource limits across engines.")
        .def_property_readonly("policies", &ToolExecutionController::policies);
}

}  // namespace zelmarik::pybind
