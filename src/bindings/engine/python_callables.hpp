#pragma once
// Python callables registered by name in a module dictionary
// (_python_factories, _python_reducers, _python_conditions), found again at
// every call so that replacing an entry takes effect at once.
#include <string>

#include "module/pybind11_checked.hpp"

namespace zelmarik::pybind {

namespace py = ::pybind11;

// The module attribute `name` as a dict: the dict itself, or a new dict made
// from whatever it holds.
py::dict module_dict(const py::handle& module, const char* name);

// What names one kind of registered callable in error messages.
struct CallableKind {
    const char* dict_name;  // "_python_reducers"
    const char* subject;    // "reducer", "node type"
    const char* registry;   // "ReducerRegistry"
    const char* python;     // "reducer" (as in "the Python reducer registry")
    const char* method;     // "register_reducer"
};

// The callable registered under name in the module imported as
// "zelmarik_engine._zelmarik". Throws std::runtime_error when the engine knows
// the name but the dict does not, pybind11's TypeError when the entry is not
// callable. Caller holds the interpreter lock.
py::function registered_callable(const CallableKind& kind, const std::string& name);

// What the public register functions do: store fn in the module's dict under
// name, then call the module's internal wiring function (both looked up on
// the module at this moment). `engine_has` says whether the engine's registry
// already knows the name: one that Python did not register (a built-in such
// as "append" or "llm_call") is replaced for the whole process, with a
// RuntimeWarning saying so.
void register_callable(const py::module_& module, const CallableKind& kind, const char* internal,
                       const std::string& name, const py::function& fn, bool engine_has);

}  // namespace zelmarik::pybind
