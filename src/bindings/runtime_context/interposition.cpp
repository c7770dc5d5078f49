// ControlledProvider, RuntimeInterpositionController and StrictRuntimeProfile.
//
// `dispatch` and the two `invoke` methods release the interpreter lock around
// the engine call, inside a call scope (Ctrl-C answered); the call then runs
// on the calling thread, and the provider, a receipt store written in Python
// and the chunk callable each take the lock for their own Python call.
// Everything else holds it.
#include <zelmarik/core/engine/engine.hpp>
#include <zelmarik/core/hooks/hook_runtime.hpp>
#include <zelmarik/core/runtime_context/interposition.hpp>

#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include "runtime_context/register.hpp"
#include "module/signal_checks.hpp"
#include "module/thread_state.hpp"

namespace zelmarik::pybind {

namespace {

// Drops the cell's reference to the chunk callable, under the lock; after
// the interpreter has gone the reference is abandoned.
void release_chunk_callback(PyObject* callable) {
    // Runs as the shared_ptr deleter, so it fires on whichever thread drops the last copy of the
    // cell, possibly an engine thread that holds no lock. The null check also covers a deleter
    // handed a null pointer.
    if (callable == nullptr || !Py_IsInitialized()) return;
    PythonLock lock;  // parks the thread once the interpreter is finalising
    // Legal only because of the lock taken just above; decrementing without it would race other
    // threads on the reference count.
    Py_DECREF(callable);
}

// Called by the engine with one chunk, on any thread, while `invoke` runs.
void forward_chunk_to_python(PyObject* callable, const std::string& chunk) {
    // Each chunk takes the lock afresh, because call_unlocked released it for the whole engine
    // call.
    PythonLock lock;  // parks the thread once the interpreter is finalising
    py::str text(chunk);  // strict UTF-8; a bad chunk raises into the engine
    // The chunk goes as a single str argument. The callable's return value is not used, and an
    // exception it raises leaves this function through the lock guard.
    call_parking(py::handle(callable), text);
}

// Runs call(callback) -> ChatCompletion without the lock, in a call scope;
// callback forwards chunks to on_chunk (none: an empty callback).
template <class Call>
ChatCompletion call_unlocked(py::handle on_chunk, Call&& call) {
    // Both stay empty when on_chunk is None, so the engine receives an empty callback and never
    // reaches Python for chunks.
    std::shared_ptr<PyObject> cell;
    ChunkCallback callback;
    if (!on_chunk.is_none()) {
        // Checked here, with the lock held, so a non-callable fails as TypeError before the engine
        // starts rather than at its first chunk.
        if (!PyCallable_Check(on_chunk.ptr())) {
            throw py::type_error(std::string("Object of type '") + Py_TYPE(on_chunk.ptr())->tp_name +
                                 "' is not an instance of 'function'");
        }
        // Should the control block not be allocated, shared_ptr itself
        // hands the reference to the deleter.
        cell = std::shared_ptr<PyObject>(on_chunk.inc_ref().ptr(), &release_chunk_callback);
        // Captures cell by value, so every copy of callback the engine keeps also keeps the
        // callable referenced, even past this function's return.
        callback = [cell](const std::string& chunk) { forward_chunk_to_python(cell.get(), chunk); };
    }
    // Optional because the completion is only built inside the unlocked lambda; on a throw it
    // stays empty and is never read.
    std::optional<ChatCompletion> result;
    try {
        answering_signals([&] {
            // Scoped to the lambda, so the lock is held again before answering_signals returns or
            // its exception reaches the catch below.
            LockReleased release;
            result.emplace(call(std::move(callback)));
        });
    } catch (...) {
        // Dropped before rethrowing, while this frame holds the lock again, mirroring the success
        // path below.
        cell.reset();
        throw;
    }
    cell.reset();  // with the lock: may drop the last reference to the callable
    return std::move(*result);
}

// Shared by both invoke bindings. params is copied while the lock is held, so the unlocked engine
// call reads a snapshot that other Python threads cannot change. The copy is then moved into
// controller.invoke along with the chunk callback.
ChatCompletion invoke_unlocked(RuntimeInterpositionController& controller, const CompletionParams& params,
                               py::handle on_chunk) {
    CompletionParams copy = params;
    return call_unlocked(on_chunk, [&](ChunkCallback callback) {
        return controller.invoke(std::move(copy), std::move(callback));
    });
}

}  // namespace

// Each keep_alive<1, N> ties argument N's Python object to the new instance, so a provider or
// store written in Python lives at least as long as the C++ object that calls it.
void register_interposition(py::module_& m) {
    py::class_<ControlledProvider>(m, "ControlledProvider",
        "A provider whose every call is journaled: a dispatch receipt before the call, its outcome after it.")
        .def(py::init([](std::shared_ptr<Provider> provider, std::shared_ptr<ProviderDispatchReceiptStore> receipts,
                         std::string identity, std::vector<std::string> secrets) {
                 // The class uses pybind11's default unique_ptr holder, so the factory returns a
                 // unique_ptr.
                 auto out = std::make_unique<ControlledProvider>(std::move(provider), std::move(receipts),
                                                                 std::move(identity));
                 // Secrets are set before the object reaches Python, so no Python call can use it
                 // without them.
                 out->set_secrets(std::move(secrets));
                 return out;
             }),
             py::arg("provider"), py::arg("receipts"), py::arg("provider_binding_identity"), py::kw_only(),
             py::arg("secrets") = std::vector<std::string>{}, py::keep_alive<1, 2>(), py::keep_alive<1, 3>())
        .def(
            "dispatch",
            [](ControlledProvider& self, std::string dispatch_id, const ContextAssemblyReceipt& assembly,
               const CompletionParams& params, bool stream, std::optional<py::function> on_chunk) {
                // The engine call reads copies: other Python threads may change
                // the records meanwhile.
                const ContextAssemblyReceipt receipt = assembly;
                CompletionParams copy = params;
                // A missing on_chunk becomes None and thus an empty callback. stream is passed on
                // separately, whether or not a callable is given.
                return call_unlocked(on_chunk ? py::handle(*on_chunk) : py::handle(py::none()),
                                     [&](ChunkCallback callback) {
                    // dispatch_id is moved into the engine call; this lambda runs without the
                    // lock, inside call_unlocked.
                    return self.dispatch(std::move(dispatch_id), receipt,
                                         make_completion_request(std::move(copy), stream, std::move(callback)));
                });
            },
            py::arg("dispatch_id"), py::arg("assembly"), py::arg("params"), py::arg("stream") = false,
            py::arg("on_chunk") = py::none());

    using Controller = RuntimeInterpositionController;
    // Held by shared_ptr so that StrictRuntimeProfile.interposition can return a Python object
    // that shares the controller the profile already owns.
    py::class_<Controller, std::shared_ptr<Controller>>(m, "RuntimeInterpositionController",
        "Routes model calls through assembly, hooks and journaled dispatch for one activated owner and epoch.")
        .def(py::init([](std::shared_ptr<Provider> provider, std::shared_ptr<ContextStore> context_store,
                         std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store, std::string identity,
                         std::uint64_t max_input_tokens, std::vector<std::string> skills,
                         std::vector<std::string> secrets) {
                 auto out = std::make_shared<Controller>(std::move(provider), std::move(context_store),
                                                         std::move(dispatch_store), std::move(identity),
                                                         max_input_tokens, std::move(skills));
                 // As with ControlledProvider, secrets are in place before the controller is
                 // returned to Python.
                 out->set_secrets(std::move(secrets));
                 return out;
             }),
             py::arg("provider"), py::arg("context_store"), py::arg("dispatch_store"),
             py::arg("provider_binding_identity"), py::arg("max_input_tokens") = 0,
             py::arg("static_required_skill_artifact_ids") = std::vector<std::string>{}, py::kw_only(),
             py::arg("secrets") = std::vector<std::string>{}, py::keep_alive<1, 2>(),
             py::keep_alive<1, 3>(), py::keep_alive<1, 4>())
        .def("activate", [](Controller& self, std::string owner_id, const ContextEpoch& epoch) {
            // owner_id and epoch are positional-only, because py::pos_only() follows both of them.
            self.activate(std::move(owner_id), epoch);
        }, py::arg("owner_id"), py::arg("epoch"), py::pos_only())
        .def("clear", &Controller::clear)
        .def_property_readonly("active", &Controller::active)
        .def(
            "set_hook_runtime",
            [](Controller& self, std::shared_ptr<HookRuntime> runtime) { self.set_hook_runtime(std::move(runtime)); },
            py::arg("runtime"), py::keep_alive<1, 2>())
        .def(
            "invoke",
            [](Controller& self, const CompletionParams& params, py::object on_chunk) {
                // on_chunk arrives as a plain py::object, unlike dispatch's optional py::function.
                // None passes through, and any other value is checked for callability in
                // call_unlocked.
                return invoke_unlocked(self, params, on_chunk);
            },
            py::arg("params"), py::arg("on_chunk") = py::none());

    // keep_alive<1, 2> through keep_alive<1, 5> keep the provider, both durable stores and the
    // hook runtime alive with the profile's Python object.
    py::class_<StrictRuntimeProfile, std::shared_ptr<StrictRuntimeProfile>>(m, "StrictRuntimeProfile",
        "A runtime profile that attaches to an engine and routes every model call through the interposition controller.")
        .def(py::init([](std::shared_ptr<Provider> provider, std::shared_ptr<DurableContextStore> context_store,
                         std::shared_ptr<DurableProviderDispatchReceiptStore> dispatch_store,
                         std::shared_ptr<HookRuntime> hook_runtime, std::string identity,
                         std::uint64_t max_input_tokens, std::vector<std::string> context_ids,
                         std::vector<std::string> skill_ids, std::vector<std::string> secrets) {
                 // Aggregate initialisation, so the order of these values must match the field
                 // order of StrictRuntimeProfileConfig.
                 StrictRuntimeProfileConfig config{std::move(provider),     std::move(context_store),
                                                   std::move(dispatch_store), std::move(hook_runtime),
                                                   std::move(identity),     max_input_tokens,
                                                   std::move(context_ids),  std::move(skill_ids),
                                                   std::move(secrets)};
                 return std::make_shared<StrictRuntimeProfile>(std::move(config));
             }),
             py::arg("provider"), py::arg("context_store"), py::arg("dispatch_store"), py::arg("hook_runtime"),
             py::arg("provider_binding_identity"), py::arg("max_input_tokens"),
             py::arg("required_context_artifact_ids") = std::vector<std::string>{},
             py::arg("required_skill_artifact_ids") = std::vector<std::string>{}, py::kw_only(),
             py::arg("secrets") = std::vector<std::string>{}, py::keep_alive<1, 2>(),
             py::keep_alive<1, 3>(), py::keep_alive<1, 4>(), py::keep_alive<1, 5>())
        .def("activate", [](StrictRuntimeProfile& self, std::string owner_id, const ContextEpoch& epoch) {
            // Same positional-only signature as the controller's activate.
            self.activate(std::move(owner_id), epoch);
        }, py::arg("owner_id"), py::arg("epoch"), py::pos_only())
        .def("clear", &StrictRuntimeProfile::clear)
        .def_property_readonly("active", &StrictRuntimeProfile::active)
        .def(
            "attach", [](StrictRuntimeProfile& self, graph::GraphEngine& engine) { self.attach(engine); },
            py::arg("engine"), py::keep_alive<2, 1>())
        .def(
            "invoke",
            [](StrictRuntimeProfile& self, const CompletionParams& params) {
                // Held in a local shared_ptr, so the controller stays alive through the unlocked
                // call even if the profile drops its own pointer meanwhile.
                std::shared_ptr<Controller> controller = self.interposition();
                // No chunk callback is passed, because this invoke takes no on_chunk argument.
                return invoke_unlocked(*controller, params, py::none());
            },
            py::arg("params"), "Invoke through this profile's strict context, Hook, and receipt boundary.")
        // The controller's Python object keeps the profile's alive, and with it
        // the Python provider, stores and hook runtime the controller calls.
        .def_property_readonly("interposition",
                               [](py::object self) -> py::object {
                                   // self is taken as py::object rather than as the C++ type,
                                   // because the Python object itself is needed for
                                   // keep_alive_impl below.
                                   const auto& controller = self.cast<const StrictRuntimeProfile&>().interposition();
                                   // Returns None when the profile holds no controller.
                                   if (!controller) return py::none();
                                   // Looks for a Python wrapper that pybind11 has already
                                   // registered for this exact C++ pointer and type.
                                   py::handle existing = py::detail::get_object_handle(
                                       controller.get(), py::detail::get_type_info(typeid(Controller)));
                                   // Returning the existing wrapper keeps object identity across
                                   // reads and adds no second keep-alive link.
                                   if (existing) return py::reinterpret_borrow<py::object>(existing);
                                   // Otherwise a new wrapper is made, sharing ownership through
                                   // the shared_ptr holder.
                                   py::object out = py::cast(controller);
                                   py::detail::keep_alive_impl(out, self);
                                   return out;
                               })
        .def_property_readonly("hooks", [](const StrictRuntimeProfile& self) { return self.hooks(); })
        .def_property_readonly("context_store", [](const StrictRuntimeProfile& self) { return self.context_store(); })
        .def_property_readonly("dispatch_store", [](const StrictRuntimeProfile& self) { return self.dispatch_store(); });
}

}  // namespace zelmarik::pybind
