// Module entry: version check, multi-phase definition, execution step.
#include <cstdlib>
#include <cstring>

#include "module/pybind11_checked.hpp"

#include "init.hpp"
#include "module/errors.hpp"
#include "module/version.hpp"

namespace py = pybind11;

namespace {

// The Python version this extension was built for; PyInit__zelmarik compares it with the running
// interpreter's version string and refuses the import with an ImportError naming both on a
// mismatch.
constexpr const char* kCompiledVersion = "3.11";

constexpr const char* kModuleDoc =
    "Zelmarik engine \u2014 Python bindings.\n"
    "\n"
    "This module is the native extension; the public Python surface is\n"
    "the `zelmarik` package, which re-exports the symbols below.\n";

using init_fn = void (*)(py::module_&);

struct Registration {
    const char* name;
    init_fn fn;
};

// Registrations run in this order on the same module object; if one throws, the later ones do not
// run and exec_module reports the failure as an ImportError.
constexpr Registration kRegistrations[] = {
    {"init_lists", &zelmarik::pybind::init_lists},
    {"init_llm", &zelmarik::pybind::init_llm},
    {"init_graph_types", &zelmarik::pybind::init_graph_types},
    {"init_graph", &zelmarik::pybind::init_graph},
    {"init_node", &zelmarik::pybind::init_node},
    {"init_artifact", &zelmarik::pybind::init_artifact},
    {"init_store", &zelmarik::pybind::init_store},
    {"init_hooks", &zelmarik::pybind::init_hooks},
    {"init_runtime_context", &zelmarik::pybind::init_runtime_context},
    {"init_program", &zelmarik::pybind::init_program},
    {"init_a2a", &zelmarik::pybind::init_a2a},
    {"init_mcp", &zelmarik::pybind::init_mcp},
};

#ifdef ZELMARIK_FAULT_INJECTION
// Test builds only: ZELMARIK_TEST_FAIL_INIT names a registration function that
// raises a Python error instead of running.
void maybe_inject_fault(const char* name) {
    // A fault is injected only when the variable is set and names exactly this registration;
    // otherwise every registration runs normally.
    const char* target = std::getenv("ZELMARIK_TEST_FAIL_INIT");
    if (target != nullptr && std::strcmp(target, name) == 0) {
        // Sets a pending ValueError naming the registration before unwinding out of fill_module,
        // so the chained ImportError carries it as its cause.
        PyErr_Format(PyExc_ValueError, "injected failure in %s", name);
        zelmarik::pybind::throw_python_failure();
    }
}
#endif

void fill_module(py::module_& m) {
    m.doc() = kModuleDoc;
    m.attr("__version__") = "0.12.1";
    py::register_exception_translator(&zelmarik::pybind::translate_system_error);
    m.attr("_HAVE_LIBCURL") = true;
    for (const auto& reg : kRegistrations) {
#ifdef ZELMARIK_FAULT_INJECTION
        maybe_inject_fault(reg.name);
#endif
        reg.fn(m);
    }
}

int exec_module(PyObject* pm) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(pm);
        // Bindings are defined only when pybind11 has no completed module cached under this spec
        // name; after filling, the module is cached so later executions skip filling.
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            fill_module(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    } catch (py::error_already_set& e) {
        // Chains the pending Python error as the cause of a new ImportError; the function then
        // falls through to return -1, the execution slot's failure result.
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return -1;
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__zelmarik();

extern "C" PYBIND11_EXPORT PyObject* PyInit__zelmarik() {
    const char* running = Py_GetVersion();
    if (!zelmarik::pybind::interpreter_version_compatible(running, kCompiledVersion)) {
        const std::string text =
            zelmarik::pybind::version_mismatch_message(kCompiledVersion, running);
        PyErr_SetString(PyExc_ImportError, text.c_str());
        return nullptr;
    }
    try {
        py::detail::get_internals_pp_manager().unref();
        py::detail::ensure_internals();
        // Both are static because the interpreter keeps using the definition and its slots after
        // this function returns.
        static py::detail::slots_array slots = py::detail::init_slots(&exec_module);
        static PyModuleDef def{PyModuleDef_HEAD_INIT,
                               "_zelmarik",
                               nullptr,
                               0,
                               nullptr,
                               slots.data(),
                               nullptr,
                               nullptr,
                               nullptr};
        // Multi-phase initialisation: the definition is returned now, and the interpreter later
        // creates the module and runs exec_module through the slots.
        return PyModuleDef_Init(&def);
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return nullptr;
}
