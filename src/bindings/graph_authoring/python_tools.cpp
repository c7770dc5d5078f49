// Python tools and the tool thread pool.
//
// A Python tool object answers get_definition() (a ChatTool), execute(args)
// (a str) and get_name() (a str); PyToolOwner calls them under the
// interpreter lock. Plain tools run inline on the engine thread that awaits
// them (on the asynchronous runtime's node threads when that is the runtime's
// loop thread); instances of zelmarik_engine.AsyncTool run on the
// process-wide tool pool, built at first use with ZELMARIK_TOOL_THREADS
// threads (1..1024, else 32). An engine Tool (an MCP tool, say) is shared by a SharedToolRef, which
// adds the run's cancellation checks around tools that do not take the
// context themselves.
#include "graph_authoring/python_tools.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <zelmarik/core/engine_thread.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>

#include "module/convert.hpp"
#include "module/errors.hpp"
#include "module/keepalive.hpp"
#include "module/thread_state.hpp"

namespace zelmarik::pybind {

namespace {

// ---- the tool pool -------------------------------------------------------------

std::size_t tool_pool_size() {
    const char* value = std::getenv("ZELMARIK_TOOL_THREADS");
    if (value == nullptr) return 32;
    const long n = std::strtol(value, nullptr, 10);
    return n >= 1 && n <= 1024 ? static_cast<std::size_t>(n) : 32;
}

class ToolPool {
public:
    explicit ToolPool(std::size_t n) : work_(asio::make_work_guard(io_)) {
        threads_.reserve(n);
        try {
            for (std::size_t i = 0; i < n; ++i) {
                threads_.push_back(engine_thread([this] {
                    EngineThreadScope scope;  // one Python thread state for the thread's life
                    io_.run();
                }));
                // Named before the pool is handed out, so the name is there
                // as soon as any call can run.
                pthread_setname_np(threads_.back().native_handle(), "zk-tool");
            }
        } catch (...) {
            // Threads already started must not wait for work that never comes.
            io_.stop();
            for (auto& t : threads_) t.join();
            throw;
        }
    }

    asio::io_context::executor_type executor() noexcept { return io_.get_executor(); }

    // Python tool calls in progress on the pool, and whether the process is
    // exiting. A call counts itself, then looks; the exit says so, then
    // counts (both sequentially consistent): either the exit sees the call,
    // or the call sees the exit and never enters Python.
    std::atomic<std::size_t> busy{0};
    std::atomic<bool> exiting{false};

    // At process exit: queued calls are abandoned. True once every thread
    // has been joined; false when a call is inside a Python tool, which the
    // finalised interpreter never lets finish: the threads and the pool are
    // then left as they are.
    bool shut_down() noexcept {
        exiting.store(true);
        io_.stop();
        if (busy.load() != 0) {
            for (auto& t : threads_) t.detach();
            return false;
        }
        for (auto& t : threads_) t.join();
        return true;
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

std::mutex g_pool_mutex;
ToolPool* g_pool = nullptr;  // built once, lives until process exit

void shut_down_tool_pool() {
    ToolPool* pool = nullptr;
    {
        std::lock_guard lock(g_pool_mutex);
        pool = g_pool;
    }
    if (pool == nullptr) return;
    if (pool->shut_down()) {
        std::lock_guard lock(g_pool_mutex);
        g_pool = nullptr;
        delete pool;
    }
}

// Builds the pool at the first call; a failed build is tried again next time.
// A child made by fork() has none of the pool's threads and may have copied
// its locks held: it forgets the parent's pool (left alone, never shut down
// or freed there) and builds its own at its first call.
ToolPool& tool_pool() {
    static std::once_flag fork_handler;
    std::call_once(fork_handler, [] {
        pthread_atfork([] { g_pool_mutex.lock(); }, [] { g_pool_mutex.unlock(); },
                       [] {
                           g_pool = nullptr;
                           g_pool_mutex.unlock();
                       });
    });
    std::lock_guard lock(g_pool_mutex);
    if (g_pool == nullptr) {
        g_pool = new ToolPool(tool_pool_size());
        std::atexit(&shut_down_tool_pool);
    }
    return *g_pool;
}

// ---- Python tools --------------------------------------------------------------

class PyToolOwner final : public Tool {
public:
    PyToolOwner(py::object tool, bool is_async) : tool_(std::move(tool)), is_async_(is_async) {}

    ~PyToolOwner() override {
        if (!interpreter_alive()) {
            (void)tool_.release();
            return;
        }
        PythonLock lock;
        drop_parking(tool_.release().ptr());
    }

    ChatTool get_definition() const override {
        PythonLock lock;
        parked_object definition = call_method_parking(tool_, "get_definition");
        return cast_returned<ChatTool>(std::move(definition), [&](const std::string& got) {
            return returned_note("get_definition()", got, "; it must return a ChatTool");
        });
    }

    std::string execute(const json& args) override {
        if (!interpreter_alive()) throw std::runtime_error("zelmarik: the Python interpreter is shutting down");
        PythonLock lock;
        return text_returned(call_method_parking(tool_, "execute", json_to_python(args)), "execute(args)",
                             "; a tool returns a str (json.dumps(...) for structured results)");
    }

    std::string get_name() const override {
        PythonLock lock;
        return text_returned(call_method_parking(tool_, "get_name"), "get_name()", "; it must return a str");
    }

    asio::awaitable<std::string> execute_async(const json& args) override {
        if (!is_async_) co_return execute(args);
        ToolPool& pool = tool_pool();
        json copy = args;
        co_return co_await asio::co_spawn(pool.executor(), run_on_pool(pool, std::move(copy)), asio::use_awaitable);
    }

private:
    // The note on what a method returned: the tool's class, the method, what
    // came and (`expected`) what must. Lock held.
    std::string returned_note(const char* method, const std::string& got, const char* expected) const {
        return "zelmarik: " + std::string(method) + " of the Python tool " + type_name_of(tool_) + " returned " + got +
               expected;
    }

    // A method's text result: a str, or bytes that are UTF-8 text (the
    // engine stores it and must read it back). Lock held.
    std::string text_returned(py::object value, const char* method, const char* expected) const {
        std::string text = cast_returned<std::string>(std::move(value), [&](const std::string& got) {
            return returned_note(method, got, expected);
        });
        require_utf8_text(text, returned_note(method, "bytes that are not UTF-8 text", expected));
        return text;
    }

    asio::awaitable<std::string> run_on_pool(ToolPool& pool, json args) {
        struct Busy {
            std::atomic<std::size_t>& n;
            explicit Busy(std::atomic<std::size_t>& c) : n(c) { ++n; }
            ~Busy() { --n; }
        } busy(pool.busy);
        if (pool.exiting.load()) throw std::runtime_error("zelmarik: the process is exiting; the Python tool was not called");
        co_return execute(args);
    }

    py::object tool_;
    bool is_async_;
};

// ---- engine tools --------------------------------------------------------------

class SharedToolRef final : public Tool, public ContextualAsyncTool {
public:
    explicit SharedToolRef(std::shared_ptr<Tool> held) : held_(std::move(held)) {}

    ChatTool get_definition() const override { return held_->get_definition(); }
    std::string execute(const json& args) override { return held_->execute(args); }
    std::string get_name() const override { return held_->get_name(); }
    asio::awaitable<std::string> execute_async(const json& args) override { return held_->execute_async(args); }

    asio::awaitable<std::string> execute_with_context(const json& args, ToolExecutionContext ctx) override {
        if (auto* contextual = dynamic_cast<ContextualAsyncTool*>(held_.get())) {
            co_return co_await contextual->execute_with_context(args, std::move(ctx));
        }
        co_return co_await execute_with_cancel_checks(*held_, args, ctx);
    }

private:
    std::shared_ptr<Tool> held_;
};

// An instance of zelmarik_engine.AsyncTool; any failure to tell counts as no.
bool is_async_tool(py::handle item) {
    try {
        py::object marker = py::module_::import("zelmarik_engine").attr("AsyncTool");
        return py::isinstance(item, marker);
    } catch (py::error_already_set&) {
        return false;
    }
}

}  // namespace

std::vector<std::unique_ptr<Tool>> adopt_python_tools(py::handle ctx, graph::NodeContext& copy) {
    std::vector<std::unique_ptr<Tool>> owned;
    py::object items = attribute_if_present(ctx, "_pytools");  // a read that fails fails the compile
    if (!items) return owned;
    copy.tools.clear();
    if (items.is_none()) return owned;
    for (py::handle item : items) {
        if (py::isinstance<Tool>(item)) {
            owned.push_back(std::make_unique<SharedToolRef>(item.cast<std::shared_ptr<Tool>>()));
        } else {
            owned.push_back(std::make_unique<PyToolOwner>(py::reinterpret_borrow<py::object>(item), is_async_tool(item)));
        }
    }
    for (auto& t : owned) copy.tools.push_back(t.get());
    return owned;
}

}  // namespace zelmarik::pybind
