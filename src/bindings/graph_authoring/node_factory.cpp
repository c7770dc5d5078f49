// Python graph nodes (PyGraphNodeOwner) and the node factory bridge.
#include <optional>
#include <string>

#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <zelmarik/errors.hpp>
#include <zelmarik/graph/node_factory.hpp>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/async_runtime.hpp"
#include "engine/python_callables.hpp"
#include "graph_authoring/lent.hpp"
#include "graph_authoring/register.hpp"
#include "module/convert.hpp"
#include "module/keepalive.hpp"
#include "module/thread_state.hpp"

namespace zelmarik::pybind {

namespace {

using graph::ChannelWrite;
using graph::Command;
using graph::GraphNode;
using graph::NodeContext;
using graph::NodeInput;
using graph::NodeResult;
using graph::Send;

// Turns what a Python run(input) returned into a node result. Every engine
// value is copied out of its Python object.
NodeResult to_node_result(const py::handle& r) {
    NodeResult result;
    if (r.is_none()) return result;
    if (py::isinstance<NodeResult>(r)) return r.cast<const NodeResult&>();
    if (py::isinstance<Command>(r)) {
        result.command = r.cast<const Command&>();
        return result;
    }
    if (py::isinstance<Send>(r)) {
        result.sends.push_back(r.cast<const Send&>());
        return result;
    }
    if (py::isinstance<ChannelWrite>(r)) {
        result.writes.push_back(r.cast<const ChannelWrite&>());
        return result;
    }
    bool iterable = PySequence_Check(r.ptr()) != 0;
    if (!iterable) {
        PyObject* probe = PyObject_GetIter(r.ptr());
        if (probe != nullptr) {
            iterable = true;
            Py_DECREF(probe);
        } else {
            PyErr_Clear();
        }
    }
    if (!iterable) {
        throw py::type_error(
            "run(input) must return an iterable of ChannelWrite, a NodeResult, a Command, a Send, or None; got " +
            py::str(py::type::handle_of(r)).cast<std::string>());
    }
    for (py::handle item : py::iter(r)) {
        if (py::isinstance<ChannelWrite>(item)) {
            result.writes.push_back(item.cast<const ChannelWrite&>());
        } else if (py::isinstance<Send>(item)) {
            result.sends.push_back(item.cast<const Send&>());
        } else if (py::isinstance<Command>(item)) {
            if (result.command) {
                throw py::type_error("run(input) returned multiple Command instances; only one is allowed per node.");
            }
            result.command = item.cast<const Command&>();
        } else {
            throw py::type_error("run(input) result list must contain ChannelWrite / Send / Command instances; got " +
                                 py::str(py::type::handle_of(item)).cast<std::string>());
        }
    }
    return result;
}

// The package's NodeInterrupt raised by a node becomes the engine's interrupt;
// anything else stays the Python exception it is.
std::optional<graph::NodeInterrupt> as_interrupt(py::error_already_set& e) {
    py::object cls;
    try {
        cls = py::module_::import("zelmarik_engine").attr("NodeInterrupt");
    } catch (py::error_already_set&) {
        return std::nullopt;
    }
    if (!e.matches(cls)) return std::nullopt;
    py::object exc = e.value();
    std::string reason;
    if (py::hasattr(exc, "reason")) reason = py::str(exc.attr("reason")).cast<std::string>();
    json value;
    if (py::hasattr(exc, "value")) {
        py::object v = exc.attr("value");
        if (!v.is_none()) value = python_to_json(v);
    }
    return graph::NodeInterrupt(reason, std::move(value));
}

class PyGraphNodeOwner final : public GraphNode {
public:
    explicit PyGraphNodeOwner(py::object node) : node_(std::move(node)) {}

    ~PyGraphNodeOwner() override {
        if (!interpreter_alive()) {
            (void)node_.release();  // abandoned with the interpreter
            return;
        }
        PythonLock lock;
        py::object node = std::move(node_);
    }

    asio::awaitable<NodeResult> run(NodeInput input) override { co_return call(input); }

    std::string get_name() const override {
        PythonLock lock;
        return node_.attr("get_name")().cast<std::string>();
    }

private:
    NodeResult call(const NodeInput& input) {
        NodeResult result;
        std::optional<graph::NodeInterrupt> interrupt;
        {
            PythonLock lock;
            NodeCallScope running(input.ctx);  // awaitable runs started in the node nest in this run
            LentScope scope;
            try {
                py::object method = node_.attr("run");
                result = to_node_result(call_parking(method, scope.node_input(input)));
            } catch (py::error_already_set& e) {
                interrupt = as_interrupt(e);
                if (!interrupt) throw;
            }
        }
        if (interrupt) throw *interrupt;
        return result;
    }

    py::object node_;
};

constexpr CallableKind kFactory{"_python_factories", "node type", "NodeFactory", "factory", "register_type"};

std::unique_ptr<GraphNode> call_python_factory(const std::string& type, const std::string& name, const json& config,
                                               const NodeContext& ctx) {
    // Also reached from engine threads (a program host compiles its graphs on
    // its scheduler threads): take the lock the exit-safe way.
    PythonLock lock;
    py::function factory = registered_callable(kFactory, type);
    py::object node = call_parking(factory, py::str(name), json_to_python(config), NodeContext(ctx));
    return std::make_unique<PyGraphNodeOwner>(std::move(node));
}

}  // namespace

void register_node_factory(py::module_& m) {
    m.attr("_python_factories") = py::dict();
    m.def(
        "_register_python_factory_internal",
        [](const std::string& type) {
            graph::NodeFactory::instance().register_type(
                type, [type](const std::string& name, const json& config, const NodeContext& ctx) {
                    return call_python_factory(type, name, config, ctx);
                });
        },
        py::arg("type"),
        "Internal: wires the engine NodeFactory entry for `type` to the Python callable in "
        "_python_factories[type]. Called by NodeFactory.register_type after the dict slot is populated.");

    py::class_<graph::NodeFactory, std::unique_ptr<graph::NodeFactory, py::nodelete>>(
        m, "NodeFactory",
        "Registry of node-type factories used by GraphEngine.compile() to instantiate nodes by their JSON \"type\". "
        "Built-in types: \"llm_call\", \"tool_dispatch\", \"intent_classifier\", \"subgraph\". Register custom "
        "Python node types via NodeFactory.register_type().")
        .def_static(
            "register_type",
            [m](const std::string& type, const py::function& factory) {
                register_callable(m, kFactory, "_register_python_factory_internal", type, factory);
            },
            py::arg("type"), py::arg("factory"),
            "Register a Python callable as the factory for a node type. The callable is invoked as "
            "`factory(name, config_dict, ctx)` during GraphEngine.compile() and must return a zelmarik.GraphNode "
            "subclass instance.")
        .def_static(
            "instance", [] { return &graph::NodeFactory::instance(); }, py::return_value_policy::reference,
            "Return the singleton NodeFactory instance. Exists for parity with the engine's own "
            "NodeFactory::instance(); equivalent to using the static `register_type` directly.");
}

}  // namespace zelmarik::pybind
