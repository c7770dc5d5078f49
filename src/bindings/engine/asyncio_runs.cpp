// Awaitable runs: each method returns an asyncio future at once and spawns the
// engine's run on the asynchronous runtime's run threads; the outcome comes
// back to the caller's loop in batches, one call_soon_threadsafe per batch of
// runs that end together (stream events likewise), and the futures are set
// only while still pending.
//
// A run's outcome is never dropped without a word: when the caller's loop has
// closed (or cannot take the hand-back, or is closed with the hand-back still
// queued), a RuntimeWarning names what was lost. A cancelled run has nothing
// to lose and is dropped quietly.
#include "engine/asyncio_runs.hpp"
#include "engine/sync_runs.hpp"

#include <exception>
#include <mutex>
#include <vector>
#include <string>
#include <unordered_map>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>

#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/graph/cancel.hpp>
#include <zelmarik/core/engine/engine.hpp>

#include "engine/async_runtime.hpp"
#include "engine/checkpoints.hpp"
#include "engine/node_errors.hpp"
#include "engine/stream_callbacks.hpp"
#include "module/convert.hpp"
#include "module/keepalive.hpp"
#include "module/text_arguments.hpp"
#include "module/thread_state.hpp"
#include "module/thread_state.hpp"

namespace zelmarik::pybind {

namespace {

using graph::CancelToken;
using graph::GraphEngine;
using graph::RunConfig;
using graph::RunResult;

bool is_cancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const graph::CancelledException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// What an exception says; a node error with its cause. Interpreter lock held.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const graph::NodeExecutionError& e) {
        return e.cause() ? std::string(e.what()) + ": " + describe(e.cause()) : std::string(e.what());
    } catch (py::error_already_set& e) {
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown error";
    }
}

// Says, as a RuntimeWarning, that the outcome of `method` could not reach its
// future. Interpreter lock held.
void warn_dropped(const char* method, const std::exception_ptr& error, const std::string& why) {
    if (is_cancellation(error)) return;
    std::string text = std::string("zelmarik: the outcome of GraphEngine.") + method + "() was dropped: " + why;
    if (error) text += "; it failed with " + describe(error);
    // A warning runs Python code (filters, showwarning): the parking way.
    if (c_call_parking([&] {
            return PyErr_WarnExplicit(PyExc_RuntimeWarning, text.c_str(), "zelmarik_engine", 0, nullptr, nullptr);
        }) != 0) {
        // Warnings are errors here, and there is no caller to raise to.
        c_call_parking([] {
            PyErr_WriteUnraisable(nullptr);
            return 0;
        });
    }
}

// Outcomes on their way to one event loop, handed over in batches: the
// first outcome of a batch schedules one call_soon_threadsafe, and outcomes
// that come before the loop has run it join it, so a crowd of runs ending
// together wakes the loop once rather than once per run. The loop sets the
// futures in the order the runs ended. Everything here is touched with the
// interpreter lock held.
struct Handback;

struct Batch {
    struct Item {
        py::object future;
        py::object outcome;
        bool failed;
        const char* method;
        std::exception_ptr error;  // what the outcome says, for a warning if it is dropped
    };
    std::shared_ptr<Handback> handback;
    std::vector<Item> items;
};

struct Handback {
    PyHandle loop;
    Batch* open = nullptr;  // scheduled, not yet run by the loop
};

bool out_of_memory(py::error_already_set& e) { return e.matches(PyExc_MemoryError); }

// A MemoryError for an outcome that there is no memory to make: the
// interpreter keeps a few of these made, for this.
py::object memory_error() {
    PyObject* e = PyObject_CallNoArgs(PyExc_MemoryError);
    if (e == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(e);
}

// The loop-side function a batch is handed to, made once (the module lives
// as long as the process).
void deliver_batch(py::capsule capsule) {
    auto* batch = capsule.get_pointer<Batch>();
    if (batch->handback->open == batch) batch->handback->open = nullptr;
    std::vector<Batch::Item> items;
    items.swap(batch->items);
    for (auto& item : items) {
        try {
            if (call_method_parking(item.future, "done").cast<bool>()) continue;  // cancelled meanwhile
            call_method_parking(item.future, item.failed ? "set_exception" : "set_result", item.outcome);
        } catch (py::error_already_set& e) {
            if (out_of_memory(e)) {
                // No memory to set the outcome: the run fails with a
                // MemoryError rather than leave its awaiter waiting.
                try {
                    call_method_parking(item.future, "set_exception", memory_error());
                    continue;
                } catch (py::error_already_set&) {
                }
            }
            py::dict context;
            context["message"] = "Exception while handing an awaitable run's outcome to its future";
            context["exception"] = e.value();
            try {
                (*batch->handback->loop).attr("call_exception_handler")(context);
            } catch (py::error_already_set& again) {
                again.discard_as_unraisable("zelmarik_engine awaitable run");
            }
        }
    }
}

// A batch freed with outcomes still in it was scheduled and never run: its
// loop was closed with the batch still queued (closing drops what is
// queued). Each outcome whose future is still pending gets its word. Runs
// where the batch is freed, with the interpreter lock held, and may be in
// the middle of another error: that error is kept.
void warn_undelivered(Batch& batch) noexcept {
    if (batch.items.empty() || !interpreter_alive()) return;
    py::error_scope keep;
    for (const auto& item : batch.items) {
        try {
            if (call_method_parking(item.future, "done").cast<bool>()) continue;  // cancelled meanwhile: nothing lost
        } catch (py::error_already_set&) {
        } catch (const std::exception&) {
        }
        try {
            warn_dropped(item.method, item.error, "its event loop was closed before it took the outcome");
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("zelmarik_engine awaitable run");
        } catch (const std::exception&) {
        }
    }
}

const py::object& deliver_function() {
    static py::object* fn = new py::object(py::cpp_function(&deliver_batch));
    return *fn;
}

// The hand-back of a loop, shared by the runs it awaits. Interpreter lock held.
std::shared_ptr<Handback> handback_for(const PyHandle& loop) {
    static auto* by_loop = new std::unordered_map<PyObject*, std::weak_ptr<Handback>>();
    // A live entry holds its loop, so no other loop can have the same address.
    if (auto it = by_loop->find(loop->ptr()); it != by_loop->end()) {
        if (auto live = it->second.lock()) return live;
    }
    if (by_loop->size() >= 64) std::erase_if(*by_loop, [](const auto& entry) { return entry.second.expired(); });
    auto fresh = std::make_shared<Handback>();
    fresh->loop = loop;
    (*by_loop)[loop->ptr()] = fresh;
    return fresh;
}

// What the loop gets for a run: its result or its error, or a MemoryError
// when there is no memory left to make either (the run fails).
Batch::Item make_item(const PyHandle& future, const std::exception_ptr& error, RunResult&& result,
                      const char* method) {
    try {
        if (!error) warn_if_unresumable(result, false);
    } catch (py::error_already_set& e) {
        if (!out_of_memory(e)) throw;
    } catch (const std::bad_alloc&) {
    }
    try {
        return Batch::Item{*future, error ? exception_ptr_to_python_exception(error) : py::cast(std::move(result)),
                           static_cast<bool>(error), method, error};
    } catch (py::error_already_set& e) {
        if (!out_of_memory(e)) throw;
    } catch (const std::bad_alloc&) {
    }
    return Batch::Item{*future, memory_error(), true, method, error};
}

// Hands the outcome to the loop that awaits it. Runs on the thread that ran
// the run.
void resolve_future_threadsafe(const std::shared_ptr<Handback>& handback, const PyHandle& future,
                               const std::exception_ptr& error, RunResult&& result, const char* method) noexcept {
    if (!interpreter_alive()) return;
    PythonLock lock;
    try {
        const py::object& loop = *handback->loop;
        // Every call into Python here is made the parking way: this runs on
        // the run's thread, inside a noexcept function.
        if (call_method_parking(loop, "is_closed").cast<bool>()) {
            warn_dropped(method, error, "its event loop was closed before the run ended");
            return;
        }
        Batch::Item item = make_item(future, error, std::move(result), method);
        if (handback->open != nullptr) {
            handback->open->items.push_back(std::move(item));
            return;
        }
        auto* batch = new Batch{handback, {}};
        py::capsule owner(batch, [](void* p) {
            auto* b = static_cast<Batch*>(p);
            if (b->handback->open == b) b->handback->open = nullptr;
            warn_undelivered(*b);
            delete b;
        });
        batch->items.push_back(std::move(item));
        // Dropping the capsule may run the batch's warnings (Python code).
        const parked_object held_owner(std::move(owner));
        // Open before the call: call_soon_threadsafe lets go of the
        // interpreter lock (its wake-up write), and outcomes handed back
        // meanwhile must join this batch, which the loop may even deliver
        // before the call returns (delivering closes it).
        handback->open = batch;
        // Not scheduled: this batch, with what joined it meanwhile, goes
        // with `owner`, each outcome with a word.
        auto drop_batch = [&](const std::string& why) {
            if (handback->open == batch) handback->open = nullptr;
            std::vector<Batch::Item> lost;
            lost.swap(batch->items);
            for (const auto& dropped : lost) {
                warn_dropped(dropped.method, dropped.error, "handing it to its event loop failed: " + why);
            }
        };
        try {
            call_method_parking(loop, "call_soon_threadsafe", deliver_function(), held_owner);
        } catch (py::error_already_set& e) {
            // Typically the loop closed between the check and the call.
            drop_batch(e.what());
        } catch (const std::exception& e) {
            drop_batch(e.what());
        }
    } catch (py::error_already_set& e) {
        // Typically the loop closed between the check and the call.
        try {
            warn_dropped(method, error, "handing it to its event loop failed: " + std::string(e.what()));
        } catch (...) {
            // No memory left for the word (this function cannot throw).
        }
    } catch (const std::exception& e) {
        try {
            warn_dropped(method, error, "handing it to its event loop failed: " + std::string(e.what()));
        } catch (...) {
        }
    }
}

// The executor of a run's completion: it runs the completion right where the
// run ends, on the run's thread and inside the handler that ended it (with
// the interpreter lock that handler holds), instead of queueing one more
// handler on the run's strand, which would take the lock once more and might
// wake another thread for nothing. The completion hands the outcome over
// and returns; it never runs the run again, so running it "inline" from a
// post keeps every promise a post makes that matters here.
class CompletionExecutor {
public:
    explicit CompletionExecutor(asio::execution_context& context) noexcept : context_(&context) {}

    template <class F>
    void execute(F&& f) const {
        std::forward<F>(f)();
    }
    asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.always;
    }
    CompletionExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
    CompletionExecutor require(asio::execution::blocking_t::always_t) const noexcept { return *this; }

    friend bool operator==(const CompletionExecutor& a, const CompletionExecutor& b) noexcept {
        return a.context_ == b.context_;
    }
    friend bool operator!=(const CompletionExecutor& a, const CompletionExecutor& b) noexcept { return !(a == b); }

private:
    asio::execution_context* context_;
};

// The completion handler of a spawned run. Members are released in reverse
// order, so the engine goes after the Python objects and the ticket last, once
// nothing of the run is left.
struct RunCompletion {
    std::unique_ptr<AsyncRuntime::Ticket> ticket;
    std::shared_ptr<GraphEngine> engine;
    PyHandle self;
    PyHandle future;
    std::shared_ptr<Handback> handback;
    const char* method;

    void operator()(std::exception_ptr error, RunResult result) {
        resolve_future_threadsafe(handback, future, error, std::move(result), method);
    }
};

// The events of run_stream_async on their way to the caller's loop: queued
// without the interpreter lock as the run makes them, and handed over in
// batches, one call_soon_threadsafe per batch (not per event). The loop
// calls the callback with each event of a batch in order, on its own thread.
// The outcome follows the last batch (the loop runs what it is handed in
// order). Events made while the loop is closed are dropped.
struct EventQueue {
    std::mutex mutex;
    std::vector<graph::GraphEvent> events;
    bool handed = false;  // a batch is on its way to the loop
    PyFunctionHandle callback;
    PyHandle loop;

    // On the loop thread, interpreter lock held.
    void deliver_batch() {
        std::vector<graph::GraphEvent> batch;
        {
            std::lock_guard lock(mutex);
            batch.swap(events);
            handed = false;
        }
        for (auto& event : batch) {
            try {
                refuse_coroutine_result((*callback)(py::cast(std::move(event))), "run_stream_async");
            } catch (py::error_already_set& e) {
                // As the loop reports a failing callback of its own; the
                // run and the rest of the batch go on.
                py::dict context;
                context["message"] = "Exception in the stream callback of GraphEngine.run_stream_async()";
                context["exception"] = e.value();
                try {
                    loop->attr("call_exception_handler")(context);
                } catch (py::error_already_set& again) {
                    again.discard_as_unraisable("zelmarik_engine stream callback");
                }
            }
        }
    }
};

struct StreamToLoop {
    std::shared_ptr<EventQueue> queue;
    PyHandle deliver;  // the loop-side function that takes a batch (holds the queue)

    void operator()(const graph::GraphEvent& event) const {
        {
            std::lock_guard lock(queue->mutex);
            queue->events.push_back(event);
            if (queue->handed) return;
            queue->handed = true;
        }
        bool handed = false;
        if (interpreter_alive()) {
            PythonLock lock;
            try {
                // On the run's thread: the parking way.
                if (!call_method_parking(*queue->loop, "is_closed").cast<bool>()) {
                    call_method_parking(*queue->loop, "call_soon_threadsafe", *deliver);
                    handed = true;
                }
            } catch (py::error_already_set&) {
                // The loop closed meanwhile.
            }
        }
        if (!handed) {
            std::lock_guard lock(queue->mutex);
            queue->events.clear();  // dropped, the run goes on
            queue->handed = false;
        }
    }
};

// A stream's queue and its loop-side function. Interpreter lock held.
StreamToLoop stream_to_loop(py::function callback, const PyHandle& loop) {
    auto queue = std::make_shared<EventQueue>();
    queue->callback = hold_py_function(std::move(callback));
    queue->loop = loop;
    // Batches on their way keep the queue alive after the run has ended.
    PyHandle deliver = hold_py(py::cpp_function([queue] { queue->deliver_batch(); }));
    return StreamToLoop{std::move(queue), std::move(deliver)};
}

// Cancels the run's token when its future was cancelled.
py::cpp_function future_done_cancel(std::shared_ptr<CancelToken> token) {
    return py::cpp_function(
        [token = std::move(token)](py::object future) {
            bool cancelled = false;
            try {
                cancelled = future.attr("cancelled")().cast<bool>();
            } catch (py::error_already_set&) {
                return;
            }
            if (cancelled) token->cancel();
        },
        py::arg("future"));
}

// What every method does before it starts its run.
struct Start {
    std::shared_ptr<GraphEngine> engine;
    PyHandle self;
    py::object future;
    PyHandle future_handle;
    PyHandle loop;

    explicit Start(py::object self_object) {
        engine = self_object.cast<std::shared_ptr<GraphEngine>>();
        self = hold_py(std::move(self_object));
        py::object running = py::module_::import("asyncio").attr("get_running_loop")();
        future = running.attr("create_future")();
        future_handle = hold_py(future);
        loop = hold_py(std::move(running));
    }

    // Spawns `run` on the runtime; `token` is the one that stops it.
    py::object spawn(asio::awaitable<RunResult> run, std::shared_ptr<CancelToken> token, const char* method) {
        AsyncRuntime& runtime = AsyncRuntime::instance();
        RunCompletion completion{runtime.admit(std::move(token)), engine, self, future_handle, handback_for(loop),
                                 method};
        runtime.spawn(
            [&](asio::any_io_executor ex) {
                CompletionExecutor inline_completion(asio::query(ex, asio::execution::context));
                asio::co_spawn(std::move(ex), std::move(run),
                               asio::bind_executor(inline_completion, std::move(completion)));
            },
                      !store_waits_on_io(engine->get_checkpoint_store().get()));
        return std::move(future);
    }
};

// The run's token: `token`, or a new one when it is empty. Cancelling the
// future cancels it.
// Started from a node of another run, the run is nested in it: a cancel of
// that run cancels this one too, so the node waiting for it is freed.
std::shared_ptr<CancelToken> cancelled_with(const py::object& future, std::shared_ptr<CancelToken> token) {
    if (!token) token = std::make_shared<CancelToken>();
    future.attr("add_done_callback")(future_done_cancel(token));
    if (const graph::RunContext* outer = running_node_context(); outer != nullptr && outer->run_token) {
        outer->run_token->add_child(token);
    }
    return token;
}

// The run's token for a configuration: the caller's, or a new one stored into
// the configuration (the method's own copy).
std::shared_ptr<CancelToken> run_token(RunConfig& config, const py::object& future) {
    config.cancel_token = cancelled_with(future, std::move(config.cancel_token));
    return config.cancel_token;
}

}  // namespace

void register_async_runs(py::class_<GraphEngine, std::shared_ptr<GraphEngine>>& cls) {
    cls.def(
        "run_async",
        [](py::object self, RunConfig config) {
            Start start(std::move(self));
            auto token = run_token(config, start.future);
            auto run = start.engine->run_async(std::move(config));
            return start.spawn(std::move(run), std::move(token), "run_async");
        },
        py::arg("config"),
        "Awaitable peer of run(). Use under an asyncio loop:\n\n    import asyncio\n    async def go():\n        result "
        "= await engine.run_async(cfg)\n    asyncio.run(go())\n\nMultiple concurrent run_async() calls overlap on the "
        "binding's internal asio worker; combine with asyncio.gather to fan out across thread_ids.\n\n"
        "Cancelling the returned Future (`fut.cancel()`, asyncio task cancel, FastAPI request disconnect) propagates "
        "through the engine super-step loop and into in-flight LLM HTTP requests via asio cancellation, so a "
        "cancelled run no longer burns LLM tokens until the upstream call finishes.");

    cls.def(
        "run_stream_async",
        [](py::object self, RunConfig config, py::function callback) {
            refuse_async_stream_callback(callback, "run_stream_async");
            Start start(std::move(self));
            auto token = run_token(config, start.future);
            graph::EventCallback on_event = stream_to_loop(std::move(callback), start.loop);
            auto run = start.engine->run_async(std::move(config), {}, std::move(on_event));
            return start.spawn(std::move(run), std::move(token), "run_stream_async");
        },
        py::arg("config"), py::arg("callback"),
        "Awaitable peer of run_stream(). The callback is invoked for each GraphEvent \u2014 events are hopped onto the "
        "asyncio loop, so the callback runs on the user's Python thread, not on the engine worker.\n\n"
        "Cancelling the returned Future propagates into in-flight LLM HTTP requests via asio cancellation, so a "
        "cancelled stream stops billable token generation.");

    // Cancelling the future cancels the resumed run too: a caller who gives
    // up on it must not leave it running (and spending) in the background.
    cls.def(
        "resume_async",
        [](py::object self, ThreadIdArg thread_id_arg, py::object resume_value) {
            std::string thread_id = std::move(thread_id_arg.value);
            Start start(std::move(self));
            json value = resume_value.is_none() ? json() : python_to_json(resume_value);
            auto token = cancelled_with(start.future, nullptr);
            auto run = start.engine->resume_async(std::move(thread_id), std::move(value), {}, token);
            return start.spawn(std::move(run), std::move(token), "resume_async");
        },
        py::arg("thread_id"), py::arg("resume_value") = py::none(),
        "Awaitable peer of resume(). Restart an interrupted run from the most recent checkpoint, optionally "
        "injecting a value (typically the human's response in HITL flows).");
}

}  // namespace zelmarik::pybind
