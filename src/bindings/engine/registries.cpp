// Python reducers and conditions: the module dictionaries, their internal
// registration functions and the two registry classes.
#include <pybind11/functional.h>

#include <zelmarik/core/engine/registries.hpp>

#include "engine/python_callables.hpp"
#include "engine/register.hpp"
#include "graph_authoring/lent.hpp"
#include "module/convert.hpp"
#include "module/errors.hpp"
#include "module/text_arguments.hpp"
#include "module/thread_state.hpp"

namespace zelmarik::pybind {

namespace {

// The fields feed the dict lookup and the error texts of register_callable and
// registered_callable. For example, the missing-entry error names "ReducerRegistry" and suggests
// "register_reducer".
constexpr CallableKind kReducer{"_python_reducers", "reducer", "ReducerRegistry", "reducer", "register_reducer"};
constexpr CallableKind kCondition{"_python_conditions", "condition", "ConditionRegistry", "condition",
                                  "register_condition"};

// The engine calls this on whatever thread merges a channel. Each call finds the callable by name
// again, converts both JSON values to fresh Python objects, and converts the returned object back
// to JSON.
json call_python_reducer(const std::string& name, const json& current, const json& incoming) {
    // The lock is taken before the lookup, because registered_callable and the conversions need
    // the interpreter lock.
    PythonLock lock;
    py::function fn = registered_callable(kReducer, name);
    py::object a = json_to_python(current);
    py::object b = json_to_python(incoming);
    return python_to_json(call_parking(fn, a, b));
}

// The returned key picks the route of the conditional edge. Any result that is not text ends in a
// ConditionResultError.
std::string call_python_condition(const std::string& name, const graph::GraphState& state) {
    PythonLock lock;
    py::function fn = registered_callable(kCondition, name);
    LentScope scope;
    parked_object result = call_parking(fn, scope.state(state));
    // Only str, bytes and bytearray are taken as keys, so returning "long" or b"long" both yield
    // the key "long".
    if (py::isinstance<py::str>(result) || py::isinstance<py::bytes>(result) ||
        py::isinstance<py::bytearray>(result)) {
        return result.cast<std::string>();
    }
    // Not a key at all: the binding library's cast error, and the engine names
    // the condition and its edge beside it.
    std::exception_ptr cast_error;
    // The cast is repeated only to obtain pybind11's own cast_error message for a non-text result.
    // If it does not throw, cast_error stays empty.
    try {
        (void)result.cast<std::string>();
    } catch (const py::cast_error& e) {
        // The message is set as a Python RuntimeError and raised through throw_python_failure. It
        // is then caught as error_already_set, so it can travel inside the engine's exception as
        // an exception_ptr.
        PyErr_SetString(PyExc_RuntimeError, e.what());
        try {
            throw_python_failure();
        } catch (py::error_already_set&) {
            cast_error = std::current_exception();
        }
    }
    // The exception carries the result's type name, for example "int" when the condition returned
    // 3, along with the captured cast error.
    throw graph::ConditionResultError(Py_TYPE(result.ptr())->tp_name, cast_error);
}

}  // namespace

// Both dicts are replaced with empty ones here, so any entries they held before are gone. Engine
// slots wired earlier would then find no entry and raise the missing-from-registry error.
void register_registries(py::module_& m) {
    m.attr("_python_reducers") = py::dict();
    m.attr("_python_conditions") = py::dict();
    m.def(
        "_register_python_reducer_internal",
        [](const std::string& name) {
            // The closure captures the name by value, not the callable. Replacing
            // _python_reducers[name] therefore changes what the engine calls without rewiring, and
            // wiring the same name again replaces the engine slot.
            graph::ReducerRegistry::instance().register_reducer(
                name, [name](const json& current, const json& incoming) {
                    return call_python_reducer(name, current, incoming);
                });
        },
        py::arg("name"),
        "Internal: wires the engine ReducerRegistry slot for `name` to the Python callable in "
        "_python_reducers[name]. Called by ReducerRegistry.register_reducer.");
    m.def(
        "_register_python_condition_internal",
        [](const std::string& name) {
            // This mirrors the reducer wiring: the slot holds only the name, and
            // call_python_condition looks up _python_conditions[name] at every evaluation.
            graph::ConditionRegistry::instance().register_condition(
                name, [name](const graph::GraphState& state) { return call_python_condition(name, state); });
        },
        py::arg("name"),
        "Internal: wires the engine ConditionRegistry slot for `name` to the Python callable in "
        "_python_conditions[name]. Called by ConditionRegistry.register_condition.");

    // The nodelete holder means Python never frees the process-wide singleton. instance() returns
    // it by reference, so every wrapper refers to the same registry.
    py::class_<graph::ReducerRegistry, std::unique_ptr<graph::ReducerRegistry, py::nodelete>>(
        m, "ReducerRegistry",
        "Singleton registry mapping reducer names to merge functions. Built-in reducers: \"overwrite\", \"append\". "
        "Use register_reducer() to add custom Python reducers; the callable is invoked as `fn(current, incoming) -> "
        "merged` where current/incoming are Python objects (dict / list / scalar) decoded from the channel JSON.")
        .def_static(
            "register_reducer",
            [m](const Utf8Arg<"name">& name, const py::function& reducer) {
                // has(name) is read before anything is stored. The first Python registration of a
                // built-in such as "append" therefore sees true and an empty dict entry, which
                // triggers the process-wide replacement warning.
                register_callable(m, kReducer, "_register_python_reducer_internal", name, reducer,
                                  graph::ReducerRegistry::instance().has(name));
            },
            py::arg("name"), py::arg("reducer"),
            "Register a Python callable as a reducer. The callable is invoked as `reducer(current, incoming)` \u2014 "
            "both are decoded from JSON into Python objects \u2014 and must return a JSON-serialisable result. "
            "Re-registering an existing name replaces the previous reducer.\n\nExample::\n\n    def "
            "sum_reducer(current, incoming):\n        return (current or 0) + incoming\n\n    "
            "zk.ReducerRegistry.register_reducer(\"sum\", sum_reducer)\n\n    # Now `\"reducer\": \"sum\"` works in "
            "your channels.")
        .def_static(
            "instance", [] { return &graph::ReducerRegistry::instance(); }, py::return_value_policy::reference,
            "Return the singleton ReducerRegistry instance.");

    // The ConditionRegistry is held the same way as ReducerRegistry: a nodelete holder over the
    // singleton, which Python never deletes.
    py::class_<graph::ConditionRegistry, std::unique_ptr<graph::ConditionRegistry, py::nodelete>>(
        m, "ConditionRegistry",
        "Singleton registry mapping conditional-edge condition names to predicate functions. Built-in conditions: "
        "\"has_tool_calls\", \"route_channel\". Use register_condition() to add custom Python conditions; the "
        "callable is invoked as `fn(state) -> str` and must return one of the keys in the conditional edge's "
        "`routes` map.")
        .def_static(
            "register_condition",
            [m](const Utf8Arg<"name">& name, const py::function& condition) {
                // As with reducers, registering "has_tool_calls" or "route_channel" from Python
                // for the first time warns that the built-in is replaced for every graph.
                register_callable(m, kCondition, "_register_python_condition_internal", name, condition,
                                  graph::ConditionRegistry::instance().has(name));
            },
            py::arg("name"), py::arg("condition"),
            "Register a Python callable as a condition. The callable is invoked as `condition(state)` where state is "
            "a GraphState wrapper (use state.get(channel) / state.get_messages() to inspect). Must return a string "
            "key matching one of the routes in the conditional edge.\n\nExample::\n\n    def is_long(state):\n        "
            "msgs = state.get(\"messages\") or []\n        return \"long\" if len(msgs) > 10 else \"short\"\n\n    "
            "zk.ConditionRegistry.register_condition(\"is_long\", is_long)")
        .def_static(
            "instance", [] { return &graph::ConditionRegistry::instance(); }, py::return_value_policy::reference,
            "Return the singleton ConditionRegistry instance.");
}

}  // namespace zelmarik::pybind
