// Python graph nodes (PyGraphNodeOwner) and the node factory bridge.
#include <optional>
#include <string>

#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/engine/node_factory.hpp>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/async_runtime.hpp"
#include "engine/python_callables.hpp"
#include "graph_authoring/lent.hpp"
#include "graph_authoring/record_text.hpp"
#include "graph_authoring/register.hpp"
#include "module/convert.hpp"
#include "module/errors.hpp"
#include "module/keepalive.hpp"
#include "module/text_arguments.hpp"
#include "module/thread_state.hpp"
#include "module/view_access.hpp"

namespace zelmarik::pybind {

namespace {

using graph::ChannelWrite;
using graph::Command;
using graph::GraphNode;
using graph::NodeContext;
using graph::NodeInput;
using graph::NodeResult;
using graph::Send;

std::string type_text(py::handle object) { return py::str(py::type::handle_of(object)).cast<std::string>(); }

// Raises TypeError(message) as a Python error, with a note saying what
// run(input) returned: an item of the wrong type says little when the
// container is not the list it was taken for (a dict gives its keys).
[[noreturn]] void raise_with_returned_type(const std::string& message, py::handle returned) {
    py::object error = py::reinterpret_borrow<py::object>(PyExc_TypeError)(message);
    add_note(error.ptr(), "zelmarik: run(input) returned " + type_text(returned) +
                              "; a node returns None, a NodeResult, a ChannelWrite, a Send, a Command, or a list of "
                              "ChannelWrite / Send / Command");
    PyErr_SetObject(PyExc_TypeError, error.ptr());
    throw_python_failure();
}

// The Python type object of a bound engine class, looked up once.
template <class T>
PyTypeObject* bound_type() {
    static PyTypeObject* const type = reinterpret_cast<PyTypeObject*>(py::type::of<T>().ptr());
    return type;
}

// Adds one record of what run(input) returned (`returned`) to result. A
// ChannelWrite that owns its record and that nothing but the result reaches (a
// fresh one, alone or in a fresh list) gives up its value instead of having it
// copied: no Python code can see it any more. A view (`kept[0]`,
// `result.writes[0]`) or an object kept elsewhere is copied. `sole_refs` is
// its reference count when only the result holds it (0: never).
void add_item(NodeResult& result, py::handle item, Py_ssize_t sole_refs, py::handle returned) {
    PyTypeObject* type = Py_TYPE(item.ptr());
    if (type == bound_type<ChannelWrite>() || (type != bound_type<Send>() && py::isinstance<ChannelWrite>(item))) {
        auto& w = item.cast<ChannelWrite&>();
        if (type == bound_type<ChannelWrite>() && owns_alone(item, sole_refs)) {
            result.writes.push_back(std::move(w));
        } else {
            result.writes.push_back(w);
        }
    } else if (py::isinstance<Send>(item)) {
        result.sends.push_back(item.cast<const Send&>());
    } else if (py::isinstance<Command>(item)) {
        if (result.command) {
            throw py::type_error("run(input) returned multiple Command instances; only one is allowed per node.");
        }
        result.command = item.cast<const Command&>();
    } else {
        raise_with_returned_type(
            "run(input) result list must contain ChannelWrite / Send / Command instances; got " + type_text(item),
            returned);
    }
}

// Turns what a Python run(input) returned into a node result. Every engine
// value is copied out of its Python object (or taken from one that only the
// result refers to). `r` is the reference the call returned.
NodeResult to_node_result(const py::object& r) {
    NodeResult result;
    if (r.is_none()) return result;
    PyTypeObject* type = Py_TYPE(r.ptr());
    if (type == bound_type<ChannelWrite>()) {
        add_item(result, r, 1, r);
        return result;
    }
    if (type == &PyList_Type || type == &PyTuple_Type) {
        // Each item held while it is looked at, and the size read again after
        // each: a type check may run Python code that changes the list.
        // Items of a list or tuple that nothing else refers to are the
        // result's alone (the list's reference and this one).
        const Py_ssize_t sole_refs = Py_REFCNT(r.ptr()) == 1 ? 2 : 0;
        result.writes.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(r.ptr())));
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(r.ptr()); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(r.ptr(), i));
            add_item(result, item, sole_refs, r);
        }
        return result;
    }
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
    // Asking for an iterator and iterating run the returned object's Python
    // code: the parking way (module/thread_state.hpp).
    PyObject* it = c_call_parking([&] { return PyObject_GetIter(r.ptr()); });
    if (it == nullptr) {
        PyErr_Clear();
        throw py::type_error(
            "run(input) must return an iterable of ChannelWrite, a NodeResult, a Command, a Send, or None; got " +
            py::str(py::type::handle_of(r)).cast<std::string>());
    }
    const parked_object iter(py::reinterpret_steal<py::object>(it));
    each_item_parking(iter, [&](const py::object& item) { add_item(result, item, 0, r); });
    return result;
}

// The package's NodeInterrupt raised by a node becomes the engine's interrupt;
// anything else stays the Python exception it is. Reading its reason or value
// may raise: that error propagates instead.
std::optional<graph::NodeInterrupt> as_interrupt(py::error_already_set& e) {
    py::object cls;
    try {
        cls = py::module_::import("zelmarik_engine").attr("NodeInterrupt");
    } catch (py::error_already_set&) {
        return std::nullopt;
    }
    if (!e.matches(cls)) return std::nullopt;
    py::object exc = e.value();
    const char* reading = "reason";
    try {
        std::string reason;
        if (py::object r = attribute_if_present(exc, "reason")) reason = py::str(r).cast<std::string>();
        reading = "value";
        json value;
        if (py::object v = attribute_if_present(exc, "value"); v && !v.is_none()) value = python_to_json(v);
        return graph::NodeInterrupt(reason, std::move(value));
    } catch (py::error_already_set& failed) {
        add_note(failed.value().ptr(), std::string("zelmarik: raised while reading the ") + reading +
                                           " of the NodeInterrupt the node raised");
        throw;
    }
}

class PyGraphNodeOwner final : public GraphNode {
public:
    // not_a_node: for what a factory returned that has no run(input), the
    // note its failure carries.
    PyGraphNodeOwner(std::string name, py::object node, std::string not_a_node)
        : name_(std::move(name)), node_(std::move(node)), not_a_node_(std::move(not_a_node)) {}

    ~PyGraphNodeOwner() override {
        if (!interpreter_alive()) {
            (void)node_.release();  // abandoned with the interpreter
            spare_.abandon();
            return;
        }
        PythonLock lock;
        spare_.clear();
        drop_parking(node_.release().ptr());
    }

    asio::awaitable<NodeResult> run(NodeInput input) override { co_return call(input); }

    std::string get_name() const override {
        PythonLock lock;
        return call_method_parking(node_, "get_name").cast<std::string>();
    }

private:
    NodeResult call(const NodeInput& input) {
        NodeResult result;
        std::optional<graph::NodeInterrupt> interrupt;
        bool raised = false;
        {
            PythonLock lock;
            NodeCallScope running(input.ctx);  // awaitable runs started in the node nest in this run
            LentScope scope(spare_);
            try {
                py::object view = scope.node_input(input);
                parked_object returned = call_run(view);
                view = py::object();
                result = to_node_result(returned);
                require_utf8_names(result, "node '" + name_ + "' returned");
            } catch (py::error_already_set& e) {
                interrupt = as_interrupt(e);
                if (!interrupt) {
                    rethrow_failure_or_restore(e);
                    raised = true;
                }
            }
            if (raised) throw_python_failure();
        }
        if (interrupt) throw *interrupt;
        return result;
    }

    // run(view). A node calls it as a method, without a bound method object;
    // what its factory gave that had no run then is looked up the long way,
    // so the failure carries the factory's note.
    parked_object call_run(const py::object& view) {
        if (!not_a_node_.empty()) return call_parking(lookup_run(), view);
        static PyObject* const run_name = PyUnicode_InternFromString("run");
        PyObject* args[] = {node_.ptr(), view.ptr()};
        PyObject* returned = vectorcall_method_parking(run_name, args, 2);
        if (returned == nullptr) throw_python_failure();
        return parked_object(py::reinterpret_steal<py::object>(returned));
    }

    parked_object lookup_run() {
        try {
            PyObject* run = c_call_parking([&] { return PyObject_GetAttrString(node_.ptr(), "run"); });
            if (run == nullptr) throw_python_failure();
            return parked_object(py::reinterpret_steal<py::object>(run));
        } catch (py::error_already_set& e) {
            if (!not_a_node_.empty()) add_note(e.value().ptr(), not_a_node_);
            throw;
        }
    }

    std::string name_;
    py::object node_;
    std::string not_a_node_;
    LentSpare spare_;  // the views of the last call, for the next one
};

// What the compile of a graph says about a factory's result that is not a
// node (no callable run): a warning naming the node type and what it got;
// the node's run then fails, with the same words as a note.
std::string check_factory_result(const std::string& type, const std::string& name, py::handle node) {
    PyObject* run = PyObject_GetAttrString(node.ptr(), "run");
    const bool callable = run != nullptr && PyCallable_Check(run) != 0;
    Py_XDECREF(run);
    PyErr_Clear();
    if (callable) return {};
    std::string text = "zelmarik: the factory of node type '" + type + "' returned " + type_text(node) +
                       " for node '" + name + "', which is not a graph node (it has no run(input))";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, (text + "; running the node will fail").c_str(), 1) != 0) {
        throw_python_failure();  // warnings turned into errors
    }
    return text;
}

constexpr CallableKind kFactory{"_python_factories", "node type", "NodeFactory", "factory", "register_type"};

std::unique_ptr<GraphNode> call_python_factory(const std::string& type, const std::string& name, const json& config,
                                               const NodeContext& ctx) {
    // Also reached from engine threads (a program host compiles its graphs on
    // its scheduler threads): take the lock the exit-safe way.
    PythonLock lock;
    py::function factory = registered_callable(kFactory, type);
    py::object node;
    try {
        node = call_parking(factory, py::str(name), json_to_python(config), NodeContext(ctx));
    } catch (py::error_already_set& e) {
        add_note(e.value().ptr(), "zelmarik: raised by the factory of node type '" + type + "' for node '" + name + "'");
        throw;
    }
    std::string not_a_node = check_factory_result(type, name, node);
    return std::make_unique<PyGraphNodeOwner>(name, std::move(node), std::move(not_a_node));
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
            [m](const Utf8Arg<"type">& type, const py::function& factory) {
                register_callable(m, kFactory, "_register_python_factory_internal", type, factory,
                                  graph::NodeFactory::instance().has_type(type));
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
