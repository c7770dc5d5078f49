// Python hook targets and the executor that calls their callbacks on the
// runner's thread, taking the interpreter lock only for the call.
#include "hooks/python_target.hpp"

#include <chrono>
#include <cxxabi.h>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <vector>
#include <stdexcept>

#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/core/graph/context.hpp>

#include "engine/async_runtime.hpp"
#include "module/convert.hpp"
#include "module/errors.hpp"
#include "module/keepalive.hpp"
#include "module/thread_state.hpp"

namespace zelmarik::pybind {

PythonHookTarget::~PythonHookTarget() = default;

ChatTool PythonHookTarget::get_definition() const {
    ChatTool tool;
    tool.name = target_id_;
    tool.description = "Python lifecycle Hook target";
    tool.parameters = json{{"type", "object"}};
    return tool;
}

std::string PythonHookTarget::execute(const json&) {
    throw std::logic_error("Python Hook targets execute only through HookExecutionBackend");
}

namespace {

using TargetTable = std::map<std::string, HookTargetContract, std::less<>>;

// Owns the targets and the runtime; the pointer handed out aliases runtime.
// Fields go in reverse order: the runtime first, then the targets it refers to.
struct PythonHookRuntimeOwner {
    std::vector<std::unique_ptr<PythonHookTarget>> targets;
    std::shared_ptr<HookRuntime> runtime;
};

int drop_reference(void* object) {
    Py_DECREF(static_cast<PyObject*>(object));
    return 0;
}

// Deleter of the callbacks dict's holder. A thread that holds the
// interpreter lock drops the reference at once; an engine thread (a hook
// thread ending an abandoned execution) never waits for the lock: the
// interpreter may be exiting, and a thread that asks for the lock then is
// ended where it stands. It hands the reference to the main thread instead.
void release_hook_callbacks(py::object* cell) noexcept {
    if (cell == nullptr) return;
    if (!interpreter_alive()) {
        (void)cell->release();  // abandoned with the interpreter
        delete cell;
        return;
    }
    if (PyGILState_Check() != 0) {
        delete cell;
        return;
    }
    PyObject* object = cell->release().ptr();
    delete cell;
    if (object == nullptr || Py_AddPendingCall(&drop_reference, object) == 0) return;
    py::gil_scoped_acquire gil;  // the queue of pending calls is full
    Py_DECREF(object);
}

// What a callback returned that stands for a body that never ran here: an
// awaitable (an `async def` callback), a generator or an async generator.
// The execution fails, naming it, and it is closed, so it never runs later
// and never warns.
bool is_deferred_body(py::handle result) {
    PyObject* o = result.ptr();
    PyTypeObject* type = Py_TYPE(o);
    return PyCoro_CheckExact(o) || PyGen_Check(o) || PyAsyncGen_CheckExact(o) ||
           (type->tp_as_async != nullptr && (type->tp_as_async->am_await != nullptr ||
                                             type->tp_as_async->am_anext != nullptr));
}

std::string refuse_deferred_body(py::handle result) {
    // Attribute reads and close() are the object's Python code: the parking way.
    const auto has = [](py::handle o, const char* name) {
        return c_call_parking([&] { return PyObject_HasAttrString(o.ptr(), name); }) == 1;
    };
    const std::string kind = py::str(py::type::handle_of(result).attr("__name__"));
    std::string what = kind;
    if (has(result, "__qualname__")) {
        PyObject* name = c_call_parking([&] { return PyObject_GetAttrString(result.ptr(), "__qualname__"); });
        if (name == nullptr) throw_python_failure();
        const parked_object held(py::reinterpret_steal<py::object>(name));
        PyObject* text = c_call_parking([&] { return PyObject_Str(name); });
        if (text == nullptr) throw_python_failure();
        what += " '" + py::reinterpret_steal<py::str>(text).cast<std::string>() + "'";
    }
    const bool awaitable = Py_TYPE(result.ptr())->tp_as_async != nullptr &&
                           Py_TYPE(result.ptr())->tp_as_async->am_await != nullptr;
    if (has(result, "close")) {
        call_method_parking(result, "close");
    } else if (has(result, "aclose")) {
        // An async generator that never started has nothing to finalise: its
        // aclose() awaitable is closed unawaited.
        parked_object closing = call_method_parking(result, "aclose");
        if (has(closing, "close")) call_method_parking(closing, "close");
    }
    return "TypeError: hook callback returned " + what + ", which is not " + (awaitable ? "awaited" : "iterated") +
           ": hook callbacks must be plain functions (the " + kind + " was closed)";
}

// A stop of a callback (any exception that is not an Exception), on its
// way to where the execution is waited for. Raised there, it is the Python error itself.
struct PythonInterrupt : PythonFailure {
    PythonInterrupt(const py::error_already_set& e, bool keyboard_interrupt)
        : PythonFailure(e), keyboard(keyboard_interrupt) {}
    bool keyboard;
};

int drop_interrupt(void* cell) {
    delete static_cast<std::exception_ptr*>(cell);
    return 0;
}

// The Python objects of one call; each dropped the parking way (the
// callback's result may have a finalizer).
struct PythonCall {
    parked_object key, callback, input, type, data, result;

    void clear() {
        for (parked_object* o : {&result, &data, &type, &input, &callback, &key}) o->clear();
    }
    void abandon() noexcept {
        for (parked_object* o : {&result, &data, &type, &input, &callback, &key}) (void)o->release();
    }
};

HookExecutionAttempt run_python_hook(const HookInvocation& invocation, const RuntimeEvent& event,
                                     std::uint32_t attempt, const PyHandle& callbacks) {
    bool ok = true;
    std::string error;
    std::exception_ptr interrupt;
    if (!interpreter_alive()) {
        ok = false;
        error = "RuntimeError: the Python interpreter is shutting down";
    } else {
        // The lock is handled by hand: Python ends a thread that asks for it
        // while the interpreter exits, where it stands (a forced unwinding).
        // That unwinding must neither touch Python objects nor give back a
        // lock this thread does not hold, so the objects are abandoned.
        PythonCall call;
        PyGILState_STATE state{};
        bool locked = false;
        try {
            state = PyGILState_Ensure();
            locked = true;
            std::exception_ptr caught;  // the callback's error, alive while `failed` points at it
            const py::error_already_set* failed = nullptr;
            try {
                call.key = py::str(invocation.target_id);
                call.callback = (*callbacks)[call.key];
                call.input = json_to_python(invocation.input);
                call.type = py::str(event.type);
                call.data = json_to_python(event.data);
                {
                    // A run may wait for this call: an awaitable run started
                    // in it gets a thread of its own.
                    WaitedCallScope waited;
                    // A run the callback starts is nested in the execution,
                    // as one started by a node is in its run: it ends when
                    // the execution's caller stops waiting or is cancelled.
                    graph::RunContext execution;
                    execution.run_token = current_hook_cancel_token();
                    std::optional<NodeCallScope> nested;
                    if (execution.run_token) nested.emplace(&execution);
                    call.result = call_parking(call.callback, call.input, call.type, call.data);
                }
                if (is_deferred_body(call.result)) {
                    ok = false;
                    error = refuse_deferred_body(call.result);
                }
            } catch (py::error_already_set& e) {
                // Only kept here: Python code run while an exception is
                // handled (the error's text) cannot be parked.
                caught = std::current_exception();
                failed = &e;
            }
            if (failed != nullptr) {
                ok = false;
                const PythonFailure failure(*failed);  // shares the error; a library's own gets its texts here
                error = python_error_text(failure);
                // A stop (anything that is not an Exception: KeyboardInterrupt,
                // SystemExit, GeneratorExit, asyncio's CancelledError, a
                // BaseException of the host's own), as for tools and
                // providers. Not lost: raised where the execution is waited
                // for (the run then stops), or handed to the host's fallback
                // (python_host_hooks).
                if (failure.stops_run()) {
                    interrupt = std::make_exception_ptr(
                        PythonInterrupt(failure, failure.matches(PyExc_KeyboardInterrupt)));
                }
                failed = nullptr;
                caught = nullptr;  // its error dropped the parking way, out of the catch block
            }
            call.clear();
            locked = false;
            PyGILState_Release(state);
        } catch (...) {
            if (forced_exit_in_flight()) {
                // The interpreter ending this thread while it waited for the
                // lock (Python code runs only inside parking calls): nothing
                // above this frame may unwind, nor may any reference be dropped.
                call.abandon();
                park_thread();
            }
            if (locked) {
                call.clear();
                PyGILState_Release(state);
            }
            throw;
        }
    }
    HookExecutionReceiptData d;
    d.invocation_id = invocation.invocation_id;
    d.attempt = attempt;
    d.status = static_cast<std::uint8_t>(ok ? HookExecutionStatus::Succeeded : HookExecutionStatus::Failed);
    d.idempotency_key = invocation.invocation_id;
    d.final_attempt = 1;
    d.completed = ok;
    d.summary = ok ? std::string("python hook completed") : error;
    d.error = std::move(error);
    return HookExecutionAttempt{HookExecutionReceipt::create(std::move(d)), {}, std::move(interrupt)};
}

// The host's part of the runner: callbacks run directly on the hook thread
// (see HookHostHooks::execute), and the waits of the main thread look for
// signals through the engine's one signal check, so Ctrl-C ends them.
HookHostHooks python_host_hooks(PyHandle callbacks) {
    HookHostHooks hooks;
    hooks.execute = [callbacks](const HookInvocation& invocation, const RuntimeEvent& event, std::uint32_t attempt) {
        return run_python_hook(invocation, event, attempt, callbacks);
    };
    hooks.poll = [](bool may_throw) -> bool {
        if (!host_interrupted()) return false;
        // The run stops; the call that started it raises the handler's
        // exception. A phase that reports the run's own outcome cannot
        // throw: the wait just ends, and the exception follows the run.
        if (may_throw) throw graph::CancelledException("zelmarik: run interrupted while waiting for a lifecycle hook");
        return true;
    };
    // An interrupt that no wait takes (an observational hook's, or one that
    // timed out): KeyboardInterrupt goes to the main thread as Ctrl-C does;
    // a SystemExit ends only the callback, as in any thread but the main one.
    hooks.unclaimed_interrupt = [](std::exception_ptr interrupt) {
        bool keyboard = false;
        try {
            std::rethrow_exception(interrupt);
        } catch (const PythonInterrupt& e) {
            keyboard = e.keyboard;
        } catch (...) {
        }
        if (!interpreter_alive()) return;
        if (keyboard) PyErr_SetInterrupt();
        // The Python error is let go by the main thread: this may be a hook
        // thread, which must not wait for the lock.
        auto* cell = new std::exception_ptr(std::move(interrupt));
        if (Py_AddPendingCall(&drop_interrupt, cell) != 0) {
            // The queue is full: the error is left to the interpreter.
        }
    };
    return hooks;
}

}  // namespace

std::shared_ptr<HookRuntime> make_python_hook_runtime(std::vector<HookDefinition> definitions, py::dict callbacks,
                                                      std::uint64_t timeout_ms) {
    if (timeout_ms == 0) throw std::invalid_argument("Hook timeout_ms must be positive");
    if (timeout_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw std::invalid_argument("Hook timeout_ms is too large");
    auto owner = std::make_shared<PythonHookRuntimeOwner>();
    auto table = std::make_shared<TargetTable>();
    std::map<std::string, std::set<std::string, std::less<>>> capabilities;
    std::map<std::string, ToolEffectClass> effects;
    for (const auto& definition : definitions) {
        const auto& d = definition.data();
        py::str key(d.target_id);
        int present = PyDict_Contains(callbacks.ptr(), key.ptr());
        if (present < 0) throw_python_failure();
        if (present == 0) throw std::invalid_argument("Missing Python Hook callback for target: " + d.target_id);
        auto& caps = capabilities[d.target_id];
        caps.insert(d.required_capabilities.begin(), d.required_capabilities.end());
        auto [it, fresh] = effects.try_emplace(d.target_id, ToolEffectClass::Unknown);
        if (static_cast<std::uint8_t>(d.effect) > static_cast<std::uint8_t>(it->second)) it->second = d.effect;
    }
    for (auto& [target_id, caps] : capabilities) {
        owner->targets.push_back(std::make_unique<PythonHookTarget>(target_id));
        (*table)[target_id] = HookTargetContract{owner->targets.back().get(), std::move(caps), effects[target_id]};
    }
    HookTargetLookup lookup = [table](std::string_view id) -> std::optional<HookTargetContract> {
        auto it = table->find(id);
        if (it == table->end()) return std::nullopt;
        return it->second;
    };
    auto registry = std::make_shared<HookRegistry>(std::move(lookup), std::set<std::string, std::less<>>{});
    for (auto& definition : definitions) registry->admit(std::move(definition));
    PyHandle held(new py::object(std::move(callbacks)), &release_hook_callbacks);
    HookExecutor executor = [held](const HookInvocation& invocation, const RuntimeEvent& event, std::uint32_t attempt,
                                   ToolExecutionContext) {
        // The callback is not told about the run's context (cancellation
        // included); the context is dropped here.
        return lazy_hook_attempt([&invocation, &event, attempt, held] {
            return run_python_hook(invocation, event, attempt, held);
        });
    };
    auto journal = std::make_shared<InMemoryHookJournal>();
    auto runner = std::make_shared<MandatoryHookRunner>(journal, std::shared_ptr<const HookRegistry>(registry),
                                                        std::move(executor), HookArtifactSink{},
                                                        "hook-backend-runner");
    runner->set_host_hooks(python_host_hooks(held));
    owner->runtime = std::make_shared<HookRuntime>(std::move(runner),
                                                   std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms)));
    return std::shared_ptr<HookRuntime>(owner, owner->runtime.get());
}

}  // namespace zelmarik::pybind
