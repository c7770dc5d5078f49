// Awaitable runs: each method returns an asyncio future at once and spawns the
// engine's run on the asynchronous runtime's run threads. The outcome goes
// back to the caller's loop through a slot made before the run starts
// (engine/outcome_handback.hpp); stream events go in batches, one
// call_soon_threadsafe per batch.
#include "engine/asyncio_runs.hpp"
#include "engine/sync_runs.hpp"

#include <exception>
#include <mutex>
#include <new>
#include <vector>
#include <string>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/execution.hpp>

#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/graph/cancel.hpp>
#include <zelmarik/core/engine/engine.hpp>

#include "engine/async_runtime.hpp"
#include "engine/checkpoints.hpp"
#include "engine/outcome_handback.hpp"
#include "engine/stream_callbacks.hpp"
#include "module/convert.hpp"
#include "module/keepalive.hpp"
#include "module/outside_calls.hpp"
#include "module/text_arguments.hpp"
#include "module/thread_state.hpp"

namespace zelmarik::pybind {

namespace {

using graph::CancelToken;
using graph::GraphEngine;
using graph::RunConfig;
using graph::RunResult;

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
    OutcomeHandback handback;

    void operator()(std::exception_ptr error, RunResult result) noexcept {
        handback.hand_back(std::move(error), std::move(result));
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
            const BriefCalls brief;  // asyncio's own methods: they return at once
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
    PyHandle loop;

    explicit Start(py::object self_object) {
        engine = self_object.cast<std::shared_ptr<GraphEngine>>();
        self = hold_py(std::move(self_object));
        py::object running = py::module_::import("asyncio").attr("get_running_loop")();
        future = running.attr("create_future")();
        loop = hold_py(std::move(running));
    }

    // Spawns `run` on the runtime; `token` is the one that stops it.
    py::object spawn(asio::awaitable<RunResult> run, std::shared_ptr<CancelToken> token, const char* method) {
        AsyncRuntime& runtime = AsyncRuntime::instance();
        // The outcome's way back is made before the run starts, so that its
        // end cannot fail to reach the future.
        RunCompletion completion{runtime.admit(std::move(token)), engine, self, OutcomeHandback(*loop, future, method)};
        try {
            runtime.spawn(
                [&](asio::any_io_executor ex) {
                    // Spawned from the run's own executor: a spawn's first
                    // step is a dispatch to that executor inside a function
                    // that cannot throw, which from another thread queues
                    // (allocates) and ends the process when that fails. The
                    // post here throws to this caller instead; on the
                    // executor the dispatch runs at once. A spawn that fails
                    // there for want of memory drops the completion, which
                    // hands back a MemoryError.
                    CompletionExecutor inline_completion(asio::query(ex, asio::execution::context));
                    asio::post(ex, [ex, run = std::move(run),
                                    completion = asio::bind_executor(inline_completion,
                                                                     std::move(completion))]() mutable {
                        try {
                            asio::co_spawn(std::move(ex), std::move(run), std::move(completion));
                        } catch (const std::bad_alloc&) {
                        }
                    });
                },
                !store_waits_on_io(engine->get_checkpoint_store().get()));
        } catch (...) {
            // Not started: the caller gets the error, and what the dropped
            // completion hands back finds the future done.
            try {
                future.attr("cancel")();
            } catch (py::error_already_set&) {
            }
            throw;
        }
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
