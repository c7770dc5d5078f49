// GraphEngine: compile, synchronous runs, configuration.
#include <algorithm>
#include <string>
#include <vector>

#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <zelmarik/core/engine/engine.hpp>
#include <zelmarik/core/graph/store.hpp>

#include "engine/asyncio_runs.hpp"
#include "engine/checkpoints.hpp"
#include "engine/graph_engine_members.hpp"
#include "engine/graph_resume.hpp"
#include "engine/register.hpp"
#include "engine/stream_callbacks.hpp"
#include "engine/sync_runs.hpp"
#include "module/signal_checks.hpp"
#include "module/argument_cast.hpp"
#include "graph_authoring/python_tools.hpp"
#include "graph_authoring/store_adapter.hpp"
#include "module/convert.hpp"
#include "module/errors.hpp"
#include "module/keepalive.hpp"
#include "module/thread_state.hpp"

namespace zelmarik::pybind {

namespace {

using graph::GraphEngine;
using graph::RunConfig;
using graph::RunMetadata;
using graph::RunResult;

// Prints a callback's exception the way the interpreter shows an uncaught one
// (SystemExit and KeyboardInterrupt included, which must not end anything
// here) and clears it.
void display_and_clear(py::error_already_set& e) {
    // restore() makes the exception the interpreter's current error again, so PyErr_Fetch can take
    // owned references to its type, value and traceback.
    e.restore();
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // Normalizing turns a raw type and value pair into an exception instance, so the traceback is
    // attached to a real exception object.
    PyErr_NormalizeException(&type, &value, &tb);
    // With the traceback attached to the value, PyErr_Display prints the frames together with the
    // message.
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    if (type != nullptr) PyErr_Display(type, value, tb);
    // PyErr_Display does not consume its arguments, so the three owned references from PyErr_Fetch
    // are released here.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    // Clears any error left pending, such as one raised while displaying, so the sink returns to
    // the engine with no Python error set.
    PyErr_Clear();
}

// The engine-side sink of run_stream: each event is copied into a new Python
// GraphEvent and handed to the callback under the interpreter lock.
graph::EventCallback stream_forwarder(PyFunctionHandle callback) {
    // The callback handle is moved into the closure, so it stays alive for as long as the returned
    // EventCallback does.
    return [callback = std::move(callback)](const graph::GraphEvent& event) {
        // run_stream calls the engine inside run_synchronously, which may have let the interpreter
        // lock go. Each event therefore takes the lock before touching any Python object.
        PythonLock lock;
        try {
            // The engine's event is copied into a GraphEvent that the Python object owns, so the
            // callback may keep it after the sink returns. A callback returning a coroutine is
            // refused, and the error names run_stream.
            refuse_coroutine_result(call_parking(*callback, py::cast(graph::GraphEvent(event))), "run_stream");
        } catch (py::error_already_set& e) {
            // Ctrl-C that landed in the callback stops the run; the
            // callback's own exceptions do not.
            if (!keep_interrupt_from_signal(e)) display_and_clear(e);
        }
    };
}

// What the validator warned about, as one Python warning per compile: the
// count and the first few; a definition with thousands of warnings must not
// print thousands of lines. validate() reports them all.
constexpr std::size_t kWarningsShown = 3;

void warn_of_validation_warnings(const GraphEngine& engine) {
    const std::vector<graph::Diagnostic>& found = engine.compile_warnings();
    // No warnings means no Python warning at all.
    if (found.empty()) return;
    // With 5 warnings, shown is 3, the header reads "5 validation warnings, the first 3:", and the
    // pointer to validate() follows. With 1 warning, the header reads "1 validation warning:" and
    // has no trailer.
    const std::size_t shown = std::min(found.size(), kWarningsShown);
    // The graph name, paths and messages pass through escape_non_printable, so control characters
    // in a definition cannot garble the printed text.
    std::string text = "zelmarik: graph definition '" + escape_non_printable(engine.get_graph_name()) + "': " +
                       std::to_string(found.size()) + (found.size() == 1 ? " validation warning" : " validation warnings");
    if (shown < found.size()) text += ", the first " + std::to_string(shown);
    text += ":";
    for (std::size_t i = 0; i < shown; ++i) {
        const graph::Diagnostic& d = found[i];
        text += "\n  " + d.code + " " + escape_non_printable(d.path) + ": " + escape_non_printable(d.message);
    }
    if (shown < found.size()) text += "\n(zelmarik.validate(definition) reports them all)";
    // If warning filters turn UserWarning into an error, PyErr_WarnEx returns nonzero, and that
    // exception becomes compile()'s exception.
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw_python_failure();
}

// None gives a default RunMetadata. Anything else must be a RunMetadata, and an error names
// run()'s metadata argument.
RunMetadata metadata_from(const py::object& metadata) {
    if (metadata.is_none()) return {};
    return cast_argument<const RunMetadata&>(metadata, "RunMetadata", "GraphEngine.run()'s metadata");
}

}  // namespace

void register_graph_engine(py::module_& m) {
    // py::dynamic_attr lets the engine object carry _pycontext, _pycheckpointstore and _pystore.
    // These hold the Python context and stores for as long as the engine object lives.
    GraphEngineClass cls(
        m, "GraphEngine", py::dynamic_attr(),
        "Compiled graph runtime. Construct via GraphEngine.compile(), then call run() or run_stream(). Single "
        "instance is safe to share across threads with distinct thread_ids.");

    cls.def_static(
        "compile",
        [](py::object definition, py::object ctx, py::object store) {
            graph::NodeContext context =
                ctx.is_none() ? ctx.cast<const graph::NodeContext&>()  // the argument-mismatch TypeError
                              : cast_argument<const graph::NodeContext&>(ctx, "NodeContext", "GraphEngine.compile()'s ctx");
            std::vector<std::unique_ptr<Tool>> tools = adopt_python_tools(ctx, context);
            // Conversion errors in the store surface before the definition is converted or
            // compiled. None becomes an empty pointer.
            std::shared_ptr<graph::CheckpointStore> checkpoints = checkpoint_store_from_python(store);
            const json def = python_to_json(definition);
            std::shared_ptr<GraphEngine> engine = GraphEngine::compile(def, context, std::move(checkpoints));
            // Tools are handed over only after compile succeeds. If compile throws, the vector's
            // unique_ptrs release the tools.
            if (!tools.empty()) engine->own_tools(std::move(tools));
            warn_of_validation_warnings(*engine);
            py::object self = py::cast(engine);
            // ctx and store are kept exactly as passed, None included. set_checkpoint_store later
            // replaces _pycheckpointstore.
            self.attr("_pycontext") = ctx;
            self.attr("_pycheckpointstore") = store;
            return self;
        },
        py::arg("definition"), py::arg("ctx"), py::arg("store") = py::none(),
        "Compile a graph from a JSON-shaped Python dict.\n\nArgs:\n    definition: JSON graph definition (nodes, "
        "edges, channels).\n    ctx: NodeContext providing the LLM provider, tools, model, system instructions.\n    "
        "store: Optional CheckpointStore for HITL / resume / multi-turn.\n\nThis is the same trailing argument as "
        "the engine's own compile(def, ctx, store) overload \u2014 call as ``GraphEngine.compile(definition, ctx, "
        "store)`` or leave default and use ``engine.set_checkpoint_store(...)`` afterwards (both shapes "
        "equivalent).\n\nRaises ``RuntimeError`` on bad shape.");

    cls.def(
        "run",
        [](GraphEngine& self, const RunConfig& config, py::object metadata) {
            // None selects the run(config) overload. Any other value selects run(config,
            // metadata), with metadata converted before the run starts.
            std::optional<RunMetadata> md;
            if (!metadata.is_none()) md.emplace(metadata_from(metadata));
            RunConfig own = nested_in_running_node(own_run_config(config));
            // The lambda captures own and md by reference. This holds because run_synchronously
            // runs it before returning and both are still in scope.
            return run_synchronously(self, [&] { return md ? self.run(own, *md) : self.run(std::move(own)); });
        },
        py::arg("config"), py::arg("metadata") = py::none(), "Run the graph synchronously to completion (or interrupt).");

    cls.def(
        "set_store",
        [](py::object self, py::object store) {
            // An empty pointer from None clears the installed Store.
            std::shared_ptr<graph::Store> ptr;
            if (!store.is_none()) {
                ptr = cast_argument<std::shared_ptr<graph::Store>>(store, "Store", "GraphEngine.set_store()'s store");
                // A run going on keeps the store it started with, Python subclass and all.
                if (dynamic_cast<PyStore*>(ptr.get()) != nullptr) ptr = keeping_owner(std::move(ptr), store);
            }
            // The engine gets the store first, and only then does _pystore keep the Python object.
            self.cast<GraphEngine&>().set_store(std::move(ptr));
            self.attr("_pystore") = store;
        },
        py::arg("store"),
        "Install the long-term memory the graph's nodes will see at ``input.ctx.store``.\n\nA checkpoint remembers "
        "one conversation; a Store remembers the user across all of them.");
    // An empty shared pointer comes back to Python as None.
    cls.def(
        "get_store", [](const GraphEngine& self) { return self.get_store(); },
        "The Store installed with set_store(), or None.");
    register_tool_boundary_methods(cls);
    register_engine_attachments(cls);

    register_resume_methods(cls);

    cls.def(
        "run_stream",
        [](GraphEngine& self, const RunConfig& config, const py::function& callback) {
            // The callback is checked before any handle or config is made, so a refused callback
            // never starts a run.
            refuse_async_stream_callback(callback, "run_stream");
            PyFunctionHandle holder = hold_py_function(callback);
            // own is const and shared by reference with the lambda below, which runs before this
            // scope ends.
            const RunConfig own = nested_in_running_node(own_run_config(config));
            return run_synchronously(self, [&] {
                // Dropped before the lock is taken back when the lock was let go.
                const graph::EventCallback sink = stream_forwarder(holder);
                return self.run_stream(own, sink);
            });
        },
        py::arg("config"), py::arg("callback"),
        "Run the graph and invoke `callback(GraphEvent)` for every event admitted by config.stream_mode. Exceptions "
        "raised from the Python callback are printed to stderr and swallowed; they do not abort the run.");

    register_thread_state_methods(cls);
    register_engine_tuning(cls);
    register_checkpoint_store_setter(cls);
    // Registered last, after the checkpoint store setter and tuning methods.
    register_async_runs(cls);

    cls.def_property_readonly("name", [](const GraphEngine& self) {
        const std::string& name = self.get_graph_name();
        // Strict decoding makes a name with invalid UTF-8 bytes raise UnicodeDecodeError. That
        // error comes through throw_python_failure.
        PyObject* s = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict");
        if (s == nullptr) throw_python_failure();
        // reinterpret_steal takes over the new reference from PyUnicode_DecodeUTF8 without adding
        // another.
        return py::reinterpret_steal<py::str>(s);
    });
}

}  // namespace zelmarik::pybind
