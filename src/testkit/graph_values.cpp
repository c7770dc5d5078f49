// Graph authoring values: calls the public surface cannot make (a store called
// from an engine thread, records lent to a Python callable, cancel tokens with
// an executor and children).
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <pybind11/stl.h>

#include <zelmarik/core/graph/messages.hpp>
#include <zelmarik/core/graph/types.hpp>
#include <zelmarik/core/provider.hpp>
#include <zelmarik/core/tool.hpp>

#include "graph_authoring/lent.hpp"
#include "module/convert.hpp"
#include "testkit/engine_thread.hpp"
#include "testkit/testkit.hpp"

namespace zelmarik::testkit {
namespace {

using graph::CancelToken;
using graph::Namespace;
using graph::Store;
using graph::StoreItem;

// store_call_on_thread(store, op, *args): op is one of put, get, search,
// delete_item, list_namespaces; the arguments are those of the Python method.
py::object store_call_on_thread(std::shared_ptr<Store> store, const std::string& op, py::args args) {
    // A null store (None from Python) is refused before any argument is read.
    if (!store) throw py::value_error("store is None");
    // Reads positional argument i of the Python call; a call that is too short raises ValueError
    // naming the index and the op instead of reading past args.
    auto arg = [&](std::size_t i) -> py::handle {
        if (i >= args.size()) throw py::value_error("missing argument " + std::to_string(i) + " for " + op);
        return args[i];
    };
    if (op == "put") {
        auto ns = arg(0).cast<Namespace>();
        auto key = arg(1).cast<std::string>();
        // The value is turned into JSON here, while the lock is held, so the engine thread only
        // handles engine types and touches no Python object.
        json value = pybind::python_to_json(arg(2));
        // on_engine_thread releases the lock, runs the call on a new thread and rethrows on this
        // thread whatever the store threw.
        on_engine_thread([&] { store->put(ns, key, value); });
        return py::none();
    }
    if (op == "get") {
        auto ns = arg(0).cast<Namespace>();
        auto key = arg(1).cast<std::string>();
        std::optional<StoreItem> item;
        // The result is captured by reference and turned into a Python object only after the
        // worker has joined and the lock is held again.
        on_engine_thread([&] { item = store->get(ns, key); });
        return item ? py::cast(std::move(*item)) : py::object(py::none());
    }
    if (op == "search") {
        auto ns = arg(0).cast<Namespace>();
        // The limit is 100 when only the namespace is given.
        auto limit = args.size() > 1 ? arg(1).cast<std::int32_t>() : 100;
        std::vector<StoreItem> items;
        on_engine_thread([&] { items = store->search(ns, limit); });
        return py::cast(std::move(items));
    }
    if (op == "delete_item") {
        auto ns = arg(0).cast<Namespace>();
        auto key = arg(1).cast<std::string>();
        on_engine_thread([&] { store->delete_item(ns, key); });
        return py::none();
    }
    if (op == "list_namespaces") {
        // With no argument, the prefix is an empty Namespace.
        auto prefix = args.size() > 0 ? arg(0).cast<Namespace>() : Namespace{};
        std::vector<Namespace> out;
        on_engine_thread([&] { out = store->list_namespaces(prefix); });
        return py::cast(std::move(out));
    }
    // Any other op name raises ValueError.
    throw py::value_error("unknown store operation " + op);
}

// A native tool, for the places that take Tool objects.
class EchoTool : public Tool {
public:
    explicit EchoTool(std::string name) : name_(std::move(name)) {}
    // The definition carries the given name and an empty JSON object as its parameters.
    ChatTool get_definition() const override { return ChatTool{name_, "echoes its arguments", json::object()}; }
    // Returns the arguments as JSON text, so a test can see exactly what reached the tool.
    std::string execute(const json& args) override { return args.dump(); }
    std::string get_name() const override { return name_; }

private:
    std::string name_;
};

// What an engine sees of a node context: a copy of the record, used on an
// engine thread. Returns the provider's name, or None without a provider.
py::object context_provider_name(const graph::NodeContext& ctx) {
    // The copy is what the worker thread reads, so the provider is taken from engine-side values
    // and not from the Python-bound context.
    graph::NodeContext copy = ctx;
    std::optional<std::string> name;
    on_engine_thread([&] {
        if (copy.provider) name = copy.provider->get_name();
    });
    // name is set only when the copy had a provider, so a context without one gives None.
    return name ? py::object(py::str(*name)) : py::object(py::none());
}

// Lets Python hand a Store to a native holder that calls it through store_call_on_thread.
struct StoreHolder {
    std::shared_ptr<Store> store;
};

// The records of one node call, on the heap so that a use after the call
// would be a use after free (the sanitizer build catches it).
struct LentRecords {
    graph::GraphState state;
    graph::RunContext ctx;
    // Stays empty unless lend_node_input fills it for stream "sink"; with "empty", the node input
    // points at a callback that has no target.
    graph::StreamCallback stream;
    // The events the sink callback appends; they are read back after fn returns.
    std::vector<graph::GraphEvent> events;
};

// None leaves the state empty; otherwise every key of the dict must cast to str, and every value
// is turned into JSON before it is set as a channel.
void fill_state(graph::GraphState& state, py::handle channels) {
    if (channels.is_none()) return;
    for (auto item : py::reinterpret_borrow<py::dict>(channels)) {
        state.set(item.first.cast<std::string>(), pybind::python_to_json(item.second));
    }
}

// Only the fields named in the dict are set; an unknown key raises ValueError, so a misspelt field
// fails instead of being ignored.
void fill_context(graph::RunContext& ctx, py::handle spec) {
    if (spec.is_none()) return;
    auto d = py::reinterpret_borrow<py::dict>(spec);
    // deadline_in_ms is relative to the moment the dict is read: 250 gives a deadline 250 ms after
    // that point; stream_mode takes the enum's numeric value.
    for (auto item : d) {
        const auto key = item.first.cast<std::string>();
        py::handle v = item.second;
        if (key == "cancel_token") ctx.cancel_token = v.cast<std::shared_ptr<CancelToken>>();
        else if (key == "budget_cancel_token") ctx.budget_cancel_token = v.cast<std::shared_ptr<CancelToken>>();
        else if (key == "store") ctx.store = v.cast<std::shared_ptr<Store>>();
        else if (key == "step") ctx.step = v.cast<std::int32_t>();
        else if (key == "thread_id") ctx.thread_id = v.cast<std::string>();
        else if (key == "run_id") ctx.run_id = v.cast<std::string>();
        else if (key == "trace_id") ctx.trace_id = v.cast<std::string>();
        else if (key == "model_token_budget") ctx.model_token_budget = v.cast<std::uint64_t>();
        else if (key == "stream_mode") ctx.stream_mode = static_cast<graph::StreamMode>(v.cast<std::uint8_t>());
        else if (key == "resume_value") ctx.resume_value = pybind::python_to_json(v);
        else if (key == "deadline_in_ms")
            ctx.deadline = graph::RunContext::Clock::now() + std::chrono::milliseconds(v.cast<std::int64_t>());
        else throw py::value_error("unknown run context field " + key);
    }
}

py::list events_to_python(const std::vector<graph::GraphEvent>& events) {
    py::list out;
    for (const auto& e : events) {
        // Each event becomes a tuple of its type as an int, its node name and its data as a Python
        // value.
        out.append(py::make_tuple(static_cast<int>(e.type), e.node_name, pybind::json_to_python(e.data)));
    }
    return out;
}

// lend_node_input(fn, channels=None, ctx=None, stream="none"|"sink"|"empty",
// with_state=True, with_ctx=True): calls fn(input) with a NodeInput lent for
// that call only, then frees the records. Returns (fn's result, events).
py::tuple lend_node_input(py::function fn, py::object channels, py::object ctx, const std::string& stream,
                          bool with_state, bool with_ctx) {
    // The state, context, callback and events all live in this one allocation, which is freed
    // before the function returns.
    auto records = std::make_unique<LentRecords>();
    fill_state(records->state, channels);
    fill_context(records->ctx, ctx);
    graph::NodeInput input;
    // When with_state or with_ctx is false, that pointer stays null, so a test can lend an input
    // that is missing a part.
    if (with_state) input.state = &records->state;
    if (with_ctx) input.ctx = &records->ctx;
    if (stream == "sink") {
        auto* events = &records->events;
        records->stream = [events](const graph::GraphEvent& e) { events->push_back(e); };
        input.stream_cb = &records->stream;
    } else if (stream == "empty") {
        input.stream_cb = &records->stream;
    } else if (stream != "none") {
        throw py::value_error("stream must be none, sink or empty");
    }
    py::object result;
    {
        // The lent wrapper is made and fn is called inside this scope, and the scope ends before
        // the records are freed.
        pybind::LentScope scope;
        result = fn(scope.node_input(input));
    }
    // The events are converted first because they live inside the records that the next line
    // frees.
    py::list events = events_to_python(records->events);
    records.reset();
    return py::make_tuple(result, events);
}

// lend_state(fn, channels): a condition's call: fn(state) with a lent state.
py::object lend_state(py::function fn, py::object channels) {
    // The same pattern for a condition: the state is on the heap and is freed right after fn
    // returns.
    auto state = std::make_unique<graph::GraphState>();
    fill_state(*state, channels);
    py::object result;
    {
        pybind::LentScope scope;
        result = fn(scope.state(*state));
    }
    state.reset();
    return result;
}

// A cancel token bound to an executor running on its own thread, with a
// handler connected to its signal that records how it was called.
class SignalProbe {
public:
    // The work guard keeps io_.run() from returning while the queue is empty; the executor thread
    // starts before the token is bound to its executor.
    explicit SignalProbe(bool connect_handler)
        : work_(asio::make_work_guard(io_)), token_(std::make_shared<CancelToken>()), state_(std::make_shared<State>()) {
        thread_ = std::thread([this] { io_.run(); });
        token_->bind_executor(io_.get_executor());
        if (connect_handler) {
            // The handler is assigned on the executor thread, and the constructor waits for that
            // to finish, so the handler is in place before the probe reaches Python.
            run_on_executor([token = token_, state = state_] {
                // Each emission increments the count and records the handler's thread, the
                // cancellation type as an unsigned number and whether the interpreter lock was
                // held, then wakes any waiter.
                token->cancellation_slot().assign([state](asio::cancellation_type type) {
                    std::lock_guard lock(state->mutex);
                    ++state->emissions;
                    state->handler_thread = std::this_thread::get_id();
                    state->type = static_cast<unsigned>(type);
                    state->held_gil = PyGILState_Check() != 0;
                    state->cv.notify_all();
                });
            });
        }
    }
    ~SignalProbe() { close(); }

    std::shared_ptr<CancelToken> token() const { return token_; }
    // Forget the probe's own reference to the token.
    void drop_token() { token_.reset(); }

    // Runs everything queued on the executor so far, then returns.
    void drain() {
        // The io_context runs on one thread, so an empty task posted now finishes only after
        // everything posted before it; run_on_executor waits for that task.
        run_on_executor([] {});
    }

    // Blocks the executor until resume(), so posted work waits.
    void pause() {
        // The flag is set before the blocker is posted; the blocker waits on the condition
        // variable until resume clears the flag, and if resume comes first the blocker passes
        // straight through.
        std::lock_guard lock(state_->mutex);
        state_->paused = true;
        asio::post(io_, [state = state_] {
            std::unique_lock lock(state->mutex);
            state->cv.wait(lock, [&] { return !state->paused; });
        });
    }
    void resume() {
        std::lock_guard lock(state_->mutex);
        state_->paused = false;
        state_->cv.notify_all();
    }

    // Reads the handler's record under the mutex; the two thread flags compare the handler's
    // thread with the thread that built the probe and with the executor thread.
    py::dict result() const {
        std::lock_guard lock(state_->mutex);
        py::dict d;
        d["emissions"] = state_->emissions;
        d["on_caller_thread"] = state_->handler_thread == caller_;
        d["on_executor_thread"] = state_->handler_thread == thread_.get_id();
        d["held_gil"] = state_->held_gil;
        d["type"] = state_->type;
        return d;
    }

    // Once the thread has been joined this returns at once, so later calls and the destructor do
    // nothing; resume frees a paused executor, and dropping the binding and the work guard lets
    // io_.run() return once its queue is empty.
    void close() {
        if (!thread_.joinable()) return;
        resume();
        if (token_) token_->unbind_executor();
        work_.reset();
        // The interpreter lock is released while this thread waits for the executor thread to
        // finish.
        py::gil_scoped_release release;
        thread_.join();
    }

private:
    // Shared by shared_ptr with every posted task and with the handler, so it lives as long as any
    // of them holds it.
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        int emissions = 0;
        std::thread::id handler_thread;
        unsigned type = 0;
        bool held_gil = false;
        bool paused = false;
    };

    template <typename Fn>
    void run_on_executor(Fn fn) {
        // fn runs on the executor thread while the caller waits for the promise with the
        // interpreter lock released.
        auto done = std::make_shared<std::promise<void>>();
        auto fut = done->get_future();
        asio::post(io_, [fn = std::move(fn), done] {
            fn();
            done->set_value();
        });
        py::gil_scoped_release release;
        fut.wait();
    }

    // Declared before work_, token_ and thread_, so it is built first and destroyed last.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::shared_ptr<CancelToken> token_;
    std::shared_ptr<State> state_;
    std::thread thread_;
    // Records the thread that constructed the probe, for the on_caller_thread flag.
    std::thread::id caller_ = std::this_thread::get_id();
};

void register_graph_values(py::module_& m) {
    // The arguments after op are passed through as *args to the chosen store method.
    m.def("store_call_on_thread", &store_call_on_thread, py::arg("store"), py::arg("op"));
    m.def("lend_node_input", &lend_node_input, py::arg("fn"), py::arg("channels") = py::none(),
          py::arg("ctx") = py::none(), py::arg("stream") = "none", py::arg("with_state") = true,
          py::arg("with_ctx") = true);
    m.def("lend_state", &lend_state, py::arg("fn"), py::arg("channels") = py::none());
    // The same now is used both to set the deadline and to measure it, so the result depends only
    // on offset_ns (for example, 1500000 ns is an offset of 1.5 ms).
    m.def("deadline_remaining_ms", [](std::int64_t offset_ns) {
        graph::RunContext ctx;
        const auto now = graph::RunContext::Clock::now();
        ctx.deadline = now + std::chrono::nanoseconds(offset_ns);
        return ctx.deadline_remaining_ms(now);
    });
    m.def("messages_to_json", [](py::iterable items) {
        std::vector<ChatMessage> messages;
        // Every item must cast to ChatMessage; an item that doesn't raises a cast error before any
        // JSON is built.
        for (py::handle h : items) messages.push_back(h.cast<ChatMessage>());
        return pybind::json_to_python(graph::chat_messages_to_json(messages));
    });
    m.def("make_tool", [](const std::string& name) -> std::shared_ptr<Tool> {
        return std::make_shared<EchoTool>(name);
    });
    m.def("context_provider_name", &context_provider_name, py::arg("ctx"));
    m.def("context_fields", [](const graph::NodeContext& ctx) {
        // Returns whether a provider is set, the number of tools, the model, the instructions and
        // extra_config as a Python value.
        return py::make_tuple(static_cast<bool>(ctx.provider), ctx.tools.size(), ctx.model, ctx.instructions,
                              pybind::json_to_python(ctx.extra_config));
    });
    m.def("cancel_on_thread", [](std::shared_ptr<CancelToken> token) {
        // Cancels from a new thread that has no Python thread state, with the caller's lock
        // released.
        on_engine_thread([&] { token->cancel(); });
    });
    m.def("link_child", [](std::shared_ptr<CancelToken> parent, std::shared_ptr<CancelToken> child) {
        // link_child attaches a token that already exists; make_child has the parent create a new
        // one.
        parent->add_child(child);
    });
    m.def("make_child", [](std::shared_ptr<CancelToken> parent) { return parent->make_child(); });
    m.def("child_count", [](std::shared_ptr<CancelToken> token) { return token->child_count(); });
    // Holds a store on the engine side only (as an engine that it is installed on would).
    py::class_<StoreHolder>(m, "StoreHolder")
        .def(py::init<std::shared_ptr<Store>>(), py::arg("store"))
        .def("call", [](StoreHolder& h, const std::string& op, py::args args) {
            // Forwards to store_call_on_thread, so the holder's store is always called from an
            // engine thread.
            return store_call_on_thread(h.store, op, args);
        }, py::arg("op"));
    py::class_<SignalProbe>(m, "SignalProbe")
        .def(py::init<bool>(), py::arg("connect_handler") = true)
        .def_property_readonly("token", &SignalProbe::token)
        .def("drop_token", &SignalProbe::drop_token)
        .def("drain", &SignalProbe::drain)
        .def("pause", &SignalProbe::pause)
        .def("resume", &SignalProbe::resume)
        .def("result", &SignalProbe::result)
        .def("close", &SignalProbe::close);
}

Registrar registrar_graph_values(&register_graph_values);

}  // namespace
}  // namespace zelmarik::testkit
