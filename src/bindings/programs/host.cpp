// LocalProgramHost for Python: the engine's local program host (compiler,
// catalog, stores and runtime for one owner scope) with the interpreter lock,
// signal and exit handling around it.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <pybind11/stl.h>

#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/graph/context.hpp>
#include <zelmarik/program/local_host.hpp>

#include "module/errors.hpp"
#include "module/argument_cast.hpp"
#include "module/convert.hpp"
#include "programs/register.hpp"
#include "module/signal_checks.hpp"
#include "module/text_arguments.hpp"
#include "module/thread_state.hpp"

namespace zelmarik::pybind {

using namespace pybind11::literals;
using namespace zelmarik::program;

namespace {

class LocalProgramHost;

// "Type: message" of a Python exception a node raised (a program reads its
// failures and may pass them on).
std::string describe_python_error(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const py::error_already_set& e) {
        PythonLock lock;
        return python_error_text(e);
    } catch (...) {
    }
    return {};
}

// Live hosts, so that interpreter exit can stop their runs while Python still
// works (a run's Python node must finish before the interpreter goes). The
// lock is held only to change or copy the set (a child made by fork() finds
// it free); while the exit stops the hosts, a host being dropped waits for
// it (g_stopping).
zelmarik::ForkSafeMutex g_hosts_m;
std::condition_variable g_stopped;
bool g_stopping = false;
std::set<LocalProgramHost*> g_hosts;

// The binding of program::LocalProgramHost: Python values in and out, the
// interpreter lock released while the engine works or waits, Ctrl-C while
// waiting, and interpreter exit.
class LocalProgramHost {
public:
    LocalProgramHost(RegistrySnapshot registry, Utf8Arg<"owner_scope"> owner_scope, RunBudget ceiling,
                     std::string compiler_build_id, std::uint64_t scheduler_threads, py::object node_context) {
        graph::NodeContext context;
        if (!node_context.is_none()) {
            context = cast_argument<const graph::NodeContext&>(node_context, "NodeContext",
                                                               "LocalProgramHost's node_context");
            pycontext_ = node_context;
            // The context holds its Python provider only while it is the
            // context's: the host keeps the one it copied.
            pyprovider_ = node_context.attr("provider");
        }
        host_ = std::make_unique<program::LocalProgramHost>(program::LocalProgramHostConfig{
            std::move(registry), std::move(owner_scope.value), ceiling, program_compiler_config(std::move(compiler_build_id)),
            scheduler_threads, std::move(context), &describe_python_error});
        std::lock_guard lock(g_hosts_m);
        g_hosts.insert(this);
    }

    ~LocalProgramHost() {
        // The runtime cancels its runs and joins its threads; a Python node
        // still running there needs the interpreter lock to finish.
        LockReleased release;
        {
            std::unique_lock<std::mutex> lock(g_hosts_m);
            g_stopped.wait(lock, [] { return !g_stopping; });
            g_hosts.erase(this);
        }
        host_.reset();
    }

    // At interpreter exit, without the interpreter lock: runs are cancelled,
    // and a thread still inside a Python node shortly after is left behind
    // (the interpreter parks it once it asks for the lock), so the process
    // exits at once, as it does with a graph run's node still running.
    static void shutdown_all() {
        std::vector<LocalProgramHost*> hosts;
        {
            std::lock_guard lock(g_hosts_m);
            if (g_stopping) return;
            hosts.assign(g_hosts.begin(), g_hosts.end());
            g_stopping = true;
        }
        for (auto* host : hosts) host->host_->shutdown(std::chrono::milliseconds(200));
        {
            std::lock_guard lock(g_hosts_m);
            g_stopping = false;
        }
        g_stopped.notify_all();
    }

    const std::string& owner_scope() const { return host_->owner_scope(); }

    // Compiled without the interpreter lock: the compiler runs no Python
    // code, and a large declaration takes a while.
    ProgramBundle compile(const ProgramSource& source, const RunBudget& budget) const {
        const ProgramSource text = source;
        const RunBudget limits = budget;
        try {
            LockReleased release;
            return host_->compile(text, limits);
        } catch (const ProgramCompileError& e) {
            throw program_compile_error_message(e);
        }
    }

    ProgramVersion admit(const ProgramBundle& bundle) { return host_->admit(bundle); }

    ProgramResult run(const ProgramVersion& version, py::handle input, const RunBudget& budget, std::string trace_id) {
        // The run and its wait; Ctrl-C on the main thread cancels the run
        // through its handle.
        ProgramHandle handle = start(version, input, budget, std::move(trace_id));
        return wait_for_result(handle);
    }

    static ProgramResult wait_for_result(const ProgramHandle& handle) {
        return wait_answering_signals([&handle](std::chrono::milliseconds t) { return handle.wait_for(t); },
                                      [handle = ProgramHandle(handle)]() mutable { handle.cancel(); });
    }

    ProgramHandle start(const ProgramVersion& version, py::handle input, const RunBudget& budget,
                        std::string trace_id) {
        ProgramInvocation inv{python_to_json(input), budget, std::move(trace_id)};
        LockReleased release;
        return host_->start(version, inv);
    }

    ProgramHandle resume(const std::string& run_id, py::handle value, std::string pending_id, std::string trace_id) {
        ProgramResume r{python_to_json(value), std::move(trace_id), std::move(pending_id)};
        LockReleased release;
        return host_->resume(run_id, r);
    }

private:
    std::unique_ptr<program::LocalProgramHost> host_;
    py::object pycontext_;
    py::object pyprovider_;  // the Python provider the runtime's context copy uses
};

}  // namespace

void register_program_host(py::module_& m) {
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        LockReleased release;
        LocalProgramHost::shutdown_all();
    }));
    py::class_<LocalProgramHost>(m, "LocalProgramHost",
                                 "Owner-scoped in-memory Program compiler, Catalog, and durable runtime. "
                                 "It runs programs on the same ProgramRuntime that native callers of the engine use.")
        .def(py::init<RegistrySnapshot, Utf8Arg<"owner_scope">, RunBudget, std::string, std::uint64_t, py::object>(),
             "registry"_a, "owner_scope"_a, "budget_ceiling"_a, "compiler_build_id"_a = "zelmarik-python-program/v1",
             "scheduler_threads"_a = 1, py::kw_only(), "node_context"_a = py::none())
        .def_property_readonly("owner_scope", &LocalProgramHost::owner_scope)
        .def("compile", &LocalProgramHost::compile, "source"_a, "budget"_a, py::pos_only())
        .def("admit", &LocalProgramHost::admit, "bundle"_a, py::pos_only())
        .def("compile_admit",
             [](LocalProgramHost& h, const ProgramSource& source, const RunBudget& budget) {
                 return h.admit(h.compile(source, budget));
             },
             "source"_a, "budget"_a, py::pos_only())
        .def("run", &LocalProgramHost::run, "version"_a, "input"_a, "budget"_a, "trace_id"_a = "python-program")
        .def("start", &LocalProgramHost::start, "version"_a, "input"_a, "budget"_a, "trace_id"_a = "python-program")
        .def("resume", &LocalProgramHost::resume, "run_id"_a, "value"_a, "pending_id"_a = "",
             "trace_id"_a = "python-program-resume");
}

}  // namespace zelmarik::pybind
