// Looks up Python callables (conditions, reducers, ...) registered by name in the
// module's dictionaries. Callers hold the interpreter lock.
#include "engine/python_callables.hpp"

#include "module/errors.hpp"

#include <stdexcept>

namespace zelmarik::pybind {

// Returns the module's own dict when the attribute already is one, so writes through it reach the
// module. Otherwise it builds a new dict from whatever the attribute holds, and writes to that
// copy never reach the module attribute.
py::dict module_dict(const py::handle& module, const char* name) {
    py::object attr = module.attr(name);
    if (py::isinstance<py::dict>(attr)) return py::reinterpret_borrow<py::dict>(attr);
    return py::dict(attr);
}

py::function registered_callable(const CallableKind& kind, const std::string& name) {
    // The module and its dict are fetched again on every call rather than cached, so the lookup
    // always sees the dict the module holds at this moment.
    py::module_ module = py::module_::import("zelmarik_engine._zelmarik");
    py::dict entries = module_dict(module, kind.dict_name);
    py::str key(name);
    // This case is reached when the engine calls through a name the Python dict lacks. The message
    // is built from the kind's fields, for example "zelmarik: reducer 'sum' is registered with the
    // C++ ReducerRegistry but missing from the Python reducer registry".
    if (!entries.contains(key)) {
        throw std::runtime_error("zelmarik: " + std::string(kind.subject) + " '" + name +
                                 "' is registered with the C++ " + kind.registry + " but missing from the Python " +
                                 kind.python + " registry \u2014 did you call " + kind.method +
                                 " from a different interpreter?");
    }
    return entries[key].cast<py::function>();
}

void register_callable(const py::module_& module, const CallableKind& kind, const char* internal,
                       const std::string& name, const py::function& fn, bool engine_has) {
    py::dict entries = module_dict(module, kind.dict_name);
    // A warning is given only for a name the engine knows but the dict lacks, which is a built-in.
    // Registering a Python-registered name a second time finds it in the dict and replaces it
    // silently.
    if (engine_has && !entries.contains(py::str(name))) {
        const std::string text = std::string("zelmarik: ") + kind.registry + "." + kind.method + "('" +
                                 escape_non_printable(name) + "') replaces the built-in " + kind.subject + " '" +
                                 escape_non_printable(name) + "' for every graph of this process";
        // A nonzero return means a warnings filter turned the warning into an error. The throw
        // then leaves the dict and the engine slot untouched.
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw_python_failure();
    }
    // The dict is filled before the wiring call. The engine slot captures only the name and finds
    // the callable here at each call.
    entries[py::str(name)] = fn;
    module.attr(internal)(name);
}

}  // namespace zelmarik::pybind
