// Providers called the way the engine calls them: from a thread of its own
// that Python has never seen, without the interpreter lock.
#include <condition_variable>
#include <exception>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "module/pybind11_checked.hpp"

#include <zelmarik/core/chat.hpp>
#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/provider.hpp>

#include "module/convert.hpp"
#include "testkit/engine_thread.hpp"
#include "testkit/testkit.hpp"

namespace zelmarik::testkit {
namespace {

// Runs fn on a new thread with the interpreter lock released and describes
// its outcome as a dict: "error" is None, "rate_limit" (with "message" and
// "retry_after"), "python" (with "exception", the Python exception object)
// or "other" (with "message").
template <class F>
py::dict run_on_engine_thread(F&& fn) {
    std::exception_ptr failure = failure_on_engine_thread(std::forward<F>(fn));
    py::dict outcome;
    outcome["error"] = py::none();
    if (!failure) return outcome;
    try {
        std::rethrow_exception(failure);
    } catch (const RateLimitError& e) {
        outcome["error"] = "rate_limit";
        outcome["message"] = std::string(e.what());
        outcome["retry_after"] = e.retry_after_seconds();
    } catch (py::error_already_set& e) {
        outcome["error"] = "python";
        outcome["exception"] = e.value();
    } catch (const std::exception& e) {
        outcome["error"] = "other";
        outcome["message"] = std::string(e.what());
    }
    return outcome;
}

py::dict complete_on_thread(const std::shared_ptr<Provider>& provider, const CompletionParams& params,
                            bool stream) {
    CompletionParams copy(params);
    ChatCompletion result;
    std::vector<std::string> chunks;
    std::vector<bool> locked;  // per chunk: the interpreter lock was held by this thread
    py::dict outcome = run_on_engine_thread([&] {
        if (stream) {
            result = provider->complete_stream(copy, [&](const std::string& c) {
                chunks.push_back(c);
                locked.push_back(PyGILState_Check() != 0);
            });
        } else {
            result = provider->complete(copy);
        }
    });
    if (outcome["error"].is_none()) outcome["completion"] = py::cast(std::move(result));
    py::list py_chunks;
    for (const auto& c : chunks) py_chunks.append(py::str(c));
    outcome["chunks"] = py_chunks;
    if (stream) {
        py::list py_locked;
        for (bool held : locked) py_locked.append(py::bool_(held));
        outcome["chunk_lock_held"] = py_locked;
    }
    return outcome;
}

// complete_stream called by a thread that holds the interpreter lock (a
// Python thread calling straight in). Returns the chunks and, per chunk,
// whether the lock was held while the engine callback ran.
py::tuple stream_holding_lock(const std::shared_ptr<Provider>& provider, const CompletionParams& params) {
    std::vector<std::string> chunks;
    std::vector<bool> locked;
    provider->complete_stream(params, [&](const std::string& c) {
        chunks.push_back(c);
        locked.push_back(PyGILState_Check() != 0);
    });
    py::list py_chunks, py_locked;
    for (const auto& c : chunks) py_chunks.append(py::str(c));
    for (bool held : locked) py_locked.append(py::bool_(held));
    return py::make_tuple(py_chunks, py_locked);
}

py::dict name_on_thread(const std::shared_ptr<Provider>& provider) {
    std::string name;
    py::dict outcome = run_on_engine_thread([&] { name = provider->get_name(); });
    if (outcome["error"].is_none()) outcome["name"] = py::str(name);
    return outcome;
}

// An engine object that shares a provider, as node contexts and wrappers do.
struct ProviderHolder {
    std::shared_ptr<Provider> provider;
};

void register_providers(py::module_& m) {
    m.def("complete_on_thread", &complete_on_thread, py::arg("provider"), py::arg("params"),
          py::arg("stream") = false);
    m.def("name_on_thread", &name_on_thread, py::arg("provider"));
    m.def("stream_holding_lock", &stream_holding_lock, py::arg("provider"), py::arg("params"));
    m.def("throw_rate_limit", [](const std::string& message, int retry_after) {
        throw RateLimitError(message, retry_after);
    });

    py::class_<ProviderHolder>(m, "ProviderHolder")
        .def("complete_on_thread",
             [](const ProviderHolder& h, const CompletionParams& params, bool stream) {
                 return complete_on_thread(h.provider, params, stream);
             },
             py::arg("params"), py::arg("stream") = false)
        .def("name_on_thread", [](const ProviderHolder& h) { return name_on_thread(h.provider); })
        .def("release", [](ProviderHolder& h) { h.provider.reset(); });
    // keep_python_alive: the holder also keeps the provider's Python object
    // alive, as a record or context that holds a provider does.
    m.def("hold_provider", [](py::object provider, bool keep_python_alive) {
        py::object holder = py::cast(ProviderHolder{provider.cast<std::shared_ptr<Provider>>()});
        if (keep_python_alive) py::detail::keep_alive_impl(holder, provider);
        return holder;
    }, py::arg("provider"), py::arg("keep_python_alive"));

    // Parameters carrying the engine-only members, sent through a provider;
    // reports what the copy the provider saw carried.
    m.def("complete_with_engine_fields", [](const std::shared_ptr<Provider>& provider, py::object extra) {
        CompletionParams params;
        params.extra = pybind::python_to_json(extra);
        params.cancel_token = std::shared_ptr<graph::CancelToken>(static_cast<graph::CancelToken*>(nullptr),
                                                                  [](graph::CancelToken*) {});
        ChatCompletion result;
        {
            py::gil_scoped_release release;
            result = provider->complete(params);
        }
        return py::make_tuple(py::cast(std::move(result)), params.cancel_token.use_count());
    });
    m.def("params_engine_fields", [](const CompletionParams& p) {
        return py::make_tuple(pybind::json_to_python(p.extra), p.cancel_token.use_count());
    });
}

int thread_state_count() {
    int n = 0;
    for (PyThreadState* t = PyInterpreterState_ThreadHead(PyInterpreterState_Get()); t != nullptr;
         t = PyThreadState_Next(t)) {
        ++n;
    }
    return n;
}

// Calls provider->get_name() on a worker that then ends while this thread
// holds the interpreter lock and waits for it (as when an engine that owns
// worker threads is destroyed from Python). Returns the name and the number
// of thread states right after the join.
py::tuple name_then_end_under_lock(const std::shared_ptr<Provider>& provider) {
    std::mutex mutex;
    std::condition_variable cv;
    bool called = false;
    std::string name;
    std::exception_ptr failure;
    std::thread worker;
    {
        py::gil_scoped_release release;
        worker = std::thread([&] {
            try {
                name = provider->get_name();
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(mutex);
            called = true;
            cv.notify_one();
        });
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return called; });
    }
    worker.join();  // with the lock held
    if (failure) std::rethrow_exception(failure);
    return py::make_tuple(name, thread_state_count());
}

void register_thread_states(py::module_& m) {
    m.def("name_then_end_under_lock", &name_then_end_under_lock, py::arg("provider"));
    m.def("thread_state_count", &thread_state_count);
}

Registrar registrar_providers(&register_providers);
Registrar reg_thread_states(&register_thread_states);

}  // namespace
}  // namespace zelmarik::testkit
