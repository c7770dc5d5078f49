// Provider, its adapter for Python subclasses, the callback-thread test
// provider, Tool, and the rate-limit error mapping in both directions.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <pybind11/functional.h>
#include "module/pybind11_checked.hpp"
#include <pybind11/stl.h>

#include <zelmarik/core/engine_thread.hpp>
#include <zelmarik/core/chat.hpp>
#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/graph/cancel.hpp>
#include <zelmarik/core/provider.hpp>
#include <zelmarik/core/tool.hpp>

#include "module/overrides.hpp"
#include "module/convert.hpp"
#include "module/errors.hpp"
#include "module/lists.hpp"
#include "module/signal_checks.hpp"
#include "module/thread_state.hpp"
#include "providers/chat.hpp"

namespace zelmarik::pybind {

namespace {

// The engine callback behind the Python callable that a Python
// complete_stream receives. It is usable only while that call runs: the
// adapter closes it when the override returns, after which the engine
// callback (and whatever it refers to) is gone.
//
// Python calls deliver() with the interpreter lock held. When the adapter
// took the lock itself (its caller did not hold it), the engine callback runs
// with the lock released: it is engine code, which may block or take locks of
// its own, and it must not do so while holding the interpreter lock on a
// thread that only borrowed it. A caller that held the lock keeps it held.
class ChunkSink {
public:
    ChunkSink(const ChunkCallback& on_chunk, bool release_lock, std::shared_ptr<graph::CancelToken> cancel)
        : on_chunk_(&on_chunk), release_lock_(release_lock), cancel_(std::move(cancel)) {}

    // A provider cannot see its run's cancel; its chunk callable can: once
    // the run is cancelled, every further chunk raises, so a provider that
    // streams forever ends.
    bool cancelled() const noexcept { return cancel_ && cancel_->is_cancelled(); }

    void deliver(const std::string& chunk) {
        const ChunkCallback* target = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) {
                throw std::runtime_error(
                    "zelmarik: on_chunk called after the complete_stream call that received it returned");
            }
            if (cancelled()) throw graph::CancelledException("zelmarik: run cancelled");
            if (!*on_chunk_) return;
            target = on_chunk_;
            ++in_flight_;
        }
        if (release_lock_) {
            LockReleased release;
            Delivery delivery{*this};
            (*target)(chunk);
        } else {
            Delivery delivery{*this};
            (*target)(chunk);
        }
    }

    // Refuses later deliveries and waits for those still running (Python code
    // may call the callable from threads of its own); the engine callback may
    // go once this returns. Waits without the interpreter lock, which a
    // running delivery needs back before it ends.
    void close() noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        closed_ = true;
        on_chunk_ = nullptr;
        if (in_flight_ == 0) return;
        if (PyGILState_Check() != 0) {
            lock.unlock();
            LockReleased release;
            // The mutex is let go before the interpreter lock is taken back:
            // a delivery holds the interpreter lock while it takes the mutex.
            std::unique_lock<std::mutex> wait_lock(mutex_);
            idle_.wait(wait_lock, [this] { return in_flight_ == 0; });
        } else {
            idle_.wait(lock, [this] { return in_flight_ == 0; });
        }
    }

private:
    struct Delivery {
        ChunkSink& sink;
        ~Delivery() {
            std::lock_guard<std::mutex> lock(sink.mutex_);
            if (--sink.in_flight_ == 0) sink.idle_.notify_all();
        }
    };

    const ChunkCallback* on_chunk_;
    const bool release_lock_;
    const std::shared_ptr<graph::CancelToken> cancel_;
    std::mutex mutex_;
    std::condition_variable idle_;
    int in_flight_ = 0;
    bool closed_ = false;
};

// Turns a Python zelmarik_engine.RateLimitError carried by `e` into the
// engine's RateLimitError. Returns when `e` is something else (or the package
// cannot tell), so that the caller rethrows it unchanged.
void map_rate_limit(py::error_already_set& e) {
    PythonLock lock;
    py::object rate_limit_type;
    try {
        rate_limit_type = py::module_::import("zelmarik_engine").attr("RateLimitError");
    } catch (py::error_already_set&) {
        return;
    }
    if (!e.matches(rate_limit_type)) return;
    py::object value = e.value();
    const std::string message = py::str(value).cast<std::string>();
    std::int32_t retry_after = -1;
    if (py::hasattr(value, "retry_after_seconds")) {
        py::object hint = value.attr("retry_after_seconds");
        if (!hint.is_none()) retry_after = hint.cast<std::int32_t>();
    }
    throw RateLimitError(message, retry_after);
}

// The engine's view of a Python subclass of Provider. It holds no reference
// to its Python object: pybind11 finds that object while it lives, and once
// it is gone every operation answers as if nothing were overridden.
class PyProvider : public Provider {
    // The note on a wrong return value: the provider's class, the method,
    // what came and what must. Interpreter lock held.
    std::string returned_note(const char* method, const std::string& got, const char* expected) const {
        py::handle self = py::detail::get_object_handle(static_cast<const Provider*>(this),
                                                        py::detail::get_type_info(typeid(Provider)));
        const std::string who = self ? type_name_of(self) : std::string("Provider");
        return "zelmarik: " + std::string(method) + " of the Python provider " + who + " returned " + got +
               "; it must return " + expected;
    }

    // What a Python complete or complete_stream returned, as a completion.
    // Lock held.
    ChatCompletion completion_from(py::object result, const char* method) const {
        return cast_returned<ChatCompletion>(
            std::move(result), [&](const std::string& got) { return returned_note(method, got, "a ChatCompletion"); });
    }

public:
    ChatCompletion complete(const CompletionParams& params) override {
        {
            PythonLock lock;
            try {
                py::function override = python_override<Provider>(this, "complete");
                if (override) {
                    parked_object result = call_parking(override, py::cast(CompletionParams(params)));
                    return completion_from(std::move(result), "complete(params)");
                }
            } catch (py::error_already_set& e) {
                map_rate_limit(e);  // with the lock still held
                throw;
            }
        }
        return Provider::complete(params);
    }

    // The interpreter lock is taken only for the override lookup and the
    // Python call; the engine's chunk callback and the fallback's engine work
    // run without it unless the caller itself holds it.
    ChatCompletion complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) override {
        const bool caller_holds_lock = PyGILState_Check() != 0;
        {
            PythonLock lock;
            py::function override = python_override<Provider>(this, "complete_stream");
            if (override) {
                auto sink = std::make_shared<ChunkSink>(on_chunk, !caller_holds_lock, params.cancel_token);
                struct CloseOnExit {
                    ChunkSink& sink;
                    ~CloseOnExit() { sink.close(); }
                } close_on_exit{*sink};
                py::cpp_function on_chunk_callable([sink](const std::string& chunk) { sink->deliver(chunk); });
                parked_object result;
                try {
                    result = call_parking(override, py::cast(CompletionParams(params)), on_chunk_callable);
                } catch (py::error_already_set&) {
                    // The error the cancel made the callable raise (or any
                    // other once cancelled): the call ends as cancelled.
                    if (sink->cancelled()) throw graph::CancelledException("zelmarik: run cancelled");
                    throw;
                }
                // An answer that comes after the cancel is not a success.
                if (sink->cancelled()) throw graph::CancelledException("zelmarik: run cancelled");
                return completion_from(std::move(result), "complete_stream(params, on_chunk)");
            }
        }
        ChatCompletion result = complete(params);
        if (on_chunk && !result.message.content.empty()) on_chunk(result.message.content);
        return result;
    }

    std::string get_name() const override {
        {
            PythonLock lock;
            py::function override = python_override<Provider>(this, "get_name");
            if (override) {
                return cast_returned<std::string>(call_parking(override), [&](const std::string& got) {
                    return returned_note("get_name()", got, "a str");
                });
            }
        }
        // Outside the lock: a plain throw (pybind11_fail may look at Python state).
        throw std::runtime_error("Tried to call pure virtual function \"zelmarik::Provider::get_name\"");
    }
};

// Answers with a fixed completion; its streaming call delivers three chunks
// from a thread of its own. For the package's tests of callbacks on foreign
// threads.
class CallbackThreadProvider : public Provider {
public:
    ChatCompletion complete(const CompletionParams&) override { return fixed_completion(); }

    ChatCompletion complete_stream(const CompletionParams&, const ChunkCallback& on_chunk) override {
        std::exception_ptr failure;
        std::thread worker = engine_thread([this, received = ChunkCallback(on_chunk), &failure]() mutable {
            run_worker(std::move(received), failure);
        });
        worker.join();
        if (failure) std::rethrow_exception(failure);
        return fixed_completion();
    }

    std::string get_name() const override { return "callback-thread-test"; }

    bool worker_started_without_gil = false;
    bool worker_finished_without_gil = false;

private:
    static ChatCompletion fixed_completion() {
        ChatCompletion completion;
        completion.message.role = "assistant";
        completion.message.content = "one-two";
        return completion;
    }

    // Never lets an exception end the thread: the first failure is kept for
    // the calling thread, which rethrows it after the join.
    void run_worker(ChunkCallback received, std::exception_ptr& failure) noexcept {
        worker_started_without_gil = PyGILState_Check() == 0;
        try {
            ChunkCallback second = received;
            try {
                if (received) received("one");
                if (second) second("-");
                if (received) received("two");
            } catch (...) {
                failure = std::current_exception();
            }
            second = nullptr;
            received = nullptr;
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        worker_finished_without_gil = PyGILState_Check() == 0;
    }
};

// Builds the parameters of Provider.complete(messages, ...).
ChatMessage message_from_item(py::handle item) {
    if (py::isinstance<ChatMessage>(item)) return item.cast<const ChatMessage&>();
    py::dict fields = py::reinterpret_borrow<py::object>(item);  // dict() of anything but a dict
    ChatMessage msg;
    if (fields.contains("role")) msg.role = fields["role"].cast<std::string>();
    if (fields.contains("content")) msg.content = fields["content"].cast<std::string>();
    if (fields.contains("tool_call_id")) msg.tool_call_id = fields["tool_call_id"].cast<std::string>();
    if (fields.contains("tool_name")) msg.tool_name = fields["tool_name"].cast<std::string>();
    return msg;
}

ChatTool tool_from_item(py::handle item) {
    if (py::isinstance<ChatTool>(item)) return item.cast<const ChatTool&>();
    py::dict fields = py::reinterpret_borrow<py::object>(item);
    ChatTool tool;
    if (fields.contains("name")) tool.name = fields["name"].cast<std::string>();
    if (fields.contains("description")) tool.description = fields["description"].cast<std::string>();
    if (fields.contains("parameters")) tool.parameters = python_to_json(fields["parameters"]);
    return tool;
}

template <class T, class F>
void append_items(const py::sequence& items, std::vector<T>& out, F&& convert, const char* what,
                  const char* expected) {
    const Py_ssize_t n = PySequence_Size(items.ptr());
    if (n < 0) throw_python_failure();
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* raw = PySequence_GetItem(items.ptr(), i);
        if (raw == nullptr) throw_python_failure();
        py::object item = py::reinterpret_steal<py::object>(raw);
        try {
            out.push_back(convert(item));
        } catch (py::error_already_set& e) {
            // Which item, what it was and what it must be, beside the error.
            add_note(e.value().ptr(), "zelmarik: complete(): " + std::string(what) + "[" + std::to_string(i) +
                                          "] is " + type_name_of(item) + "; each must be " + expected);
            throw;
        }
    }
}

ChatCompletion complete_from_messages(Provider& self, const py::sequence& messages, std::string model,
                                      double temperature, std::int32_t max_tokens, const py::sequence& tools) {
    CompletionParams params;
    params.model = std::move(model);
    params.temperature = narrow_to_float(temperature);
    params.max_tokens = max_tokens;
    append_items(messages, params.messages, message_from_item, "messages",
                 "a ChatMessage or a dict such as {\"role\": \"user\", \"content\": \"...\"}");
    append_items(tools, params.tools, tool_from_item, "tools",
                 "a ChatTool or a dict with name, description and parameters");
    BaseMethodCall base(self, "complete");
    return answering_signals([&] {
        LockReleased release;
        return self.complete(params);
    });
}

// An engine rate-limit error reaching Python becomes the package's
// RateLimitError (a RuntimeError) with the same message and hint.
void translate_rate_limit(std::exception_ptr p) {
    if (!p) return;
    try {
        std::rethrow_exception(p);
    } catch (const RateLimitError& e) {
        const std::string message = e.what();
        PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
        if (text == nullptr) {
            PyErr_SetString(PyExc_RuntimeError, "rate limited");
            return;
        }
        py::object py_message = py::reinterpret_steal<py::object>(text);
        try {
            py::object type = py::module_::import("zelmarik_engine").attr("RateLimitError");
            py::object hint = e.retry_after_seconds() < 0 ? py::object(py::none())
                                                          : py::object(py::int_(e.retry_after_seconds()));
            py::object error = type(py_message, hint);
            PyErr_SetObject(type.ptr(), error.ptr());
        } catch (py::error_already_set&) {
            PyErr_SetObject(PyExc_RuntimeError, py_message.ptr());
        }
    }
}

constexpr const char* kProviderDoc =
    "Abstract LLM provider.\n"
    "\n"
    "Subclass and override `complete(params: CompletionParams) -> ChatCompletion` and "
    "`get_name() -> str` to plug your own LLM client (the openai, anthropic or litellm "
    "client libraries, for example) into Zelmarik graphs.\n"
    "\n"
    "Construct a concrete subclass directly, e.g. zelmarik_engine.llm.OpenAIProvider, when you "
    "want Zelmarik's built-in async HTTP path instead.";

constexpr const char* kToolDoc =
    "Abstract callable tool.\n"
    "\n"
    "The engine's tools (such as the remote tools of the mcp submodule, mcp.MCPTool) are of this "
    "class; it is not subclassed from Python. A tool written in Python is any object with "
    "get_name(), get_definition() (a ChatTool) and execute(args) (returning a str), given to "
    "NodeContext(tools=[...]) beside engine tools.";

}  // namespace

void register_providers(py::module_& m) {
    py::register_exception_translator(&translate_rate_limit);

    py::class_<Provider, PyProvider, std::shared_ptr<Provider>>(m, "Provider", kProviderDoc)
        .def(py::init_alias<>())
        .def(
            "complete",
            [](Provider& self, const CompletionParams& params) {
                // The engine call runs without the interpreter lock; it reads a
                // copy, so other Python threads may change `params` meanwhile.
                CompletionParams copy(params);
                BaseMethodCall base(self, "complete");
                return answering_signals([&] {
                    LockReleased release;
                    return self.complete(copy);
                });
            },
            py::arg("params"))
        .def("complete", &complete_from_messages, py::arg("messages"), py::arg("model") = "",
             py::arg("temperature") = 0.7, py::arg("max_tokens") = -1, py::arg("tools") = py::list())
        .def(
            "complete_stream",
            [](Provider& self, const CompletionParams& params, const ChunkCallback& on_chunk) {
                CompletionParams copy(params);
                BaseMethodCall base(self, "complete_stream");
                return answering_signals([&] {
                    LockReleased release;
                    return self.complete_stream(copy, on_chunk);
                });
            },
            py::arg("params"), py::arg("on_chunk"))
        .def("get_name", [](const Provider& self) {
            BaseMethodCall base(self, "get_name");
            return self.get_name();
        });

    py::class_<CallbackThreadProvider, Provider, std::shared_ptr<CallbackThreadProvider>>(m,
                                                                                          "_CallbackThreadProvider")
        .def(py::init<>())
        .def_property_readonly("worker_started_without_gil",
                               [](const CallbackThreadProvider& p) { return p.worker_started_without_gil; })
        .def_property_readonly("worker_finished_without_gil",
                               [](const CallbackThreadProvider& p) { return p.worker_finished_without_gil; });
}

void register_tool(py::module_& m) { py::class_<Tool, std::shared_ptr<Tool>>(m, "Tool", kToolDoc); }

}  // namespace zelmarik::pybind
