// LocalProgramHost: compiler, catalog, stores and runtime for one owner scope.
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <pybind11/stl.h>

#include <zelmarik/core/graph/checkpoint.hpp>
#include <zelmarik/core/graph/context.hpp>
#include <zelmarik/program/runtime.hpp>

#include "module/errors.hpp"
#include "module/argument_cast.hpp"
#include "module/convert.hpp"
#include "programs/register.hpp"
#include "module/signal_checks.hpp"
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
// works (a run's Python node must finish before the interpreter goes).
std::mutex g_hosts_m;
std::set<LocalProgramHost*> g_hosts;

class LocalProgramHost {
public:
    LocalProgramHost(RegistrySnapshot registry, std::string owner_scope, RunBudget ceiling,
                     std::string compiler_build_id, std::uint64_t scheduler_threads, py::object node_context)
        : registry_(std::move(registry)), owner_scope_(std::move(owner_scope)),
          compiler_build_id_(std::move(compiler_build_id)) {
        graph::NodeContext context;
        if (!node_context.is_none()) {
            context = cast_argument<const graph::NodeContext&>(node_context, "NodeContext",
                                                        "LocalProgramHost's node_context");
            pycontext_ = node_context;
            // The context holds its Python provider only while it is the
            // context's: the host keeps the one it copied.
            pyprovider_ = node_context.attr("provider");
        }
        // The admission profile: what bundles of this host may be and use.
        AdmissionProfileBuilder profile;
        profile.id("python-local-program-profile")
            .semantic_version("1.0.0")
            .registry(registry_)
            .mode(AdmissionMode::Enforce)
            .max_program_schema_version(4)
            .minimum_execution_guarantee(ExecutionGuarantee::Unmanaged)
            .allow_source_kind(SourceKind::JavaScript)
            .allow_effect_mode(EffectMode::Declared);
        for (auto& identity : registry_.identities()) profile.allow_executable(std::move(identity));
        profile_.emplace(std::move(profile).build());
        // The policy of the owner scope: its ceiling and the capabilities and
        // effects its programs may use (those the registry's executables
        // declare, sorted, each once).
        if (ceiling.max_dynamic_compiles > 4294967295ull) {
            throw std::invalid_argument("max_dynamic_compiles exceeds uint32 range");
        }
        PolicySnapshotBuilder policy;
        policy.id("python-local-program-policy")
            .semantic_version("1.0.0")
            .owner_scope(owner_scope_)
            .admission_profile(*profile_)
            .budget_ceiling(BudgetLimits{ceiling.wall_time_ms, ceiling.model_tokens, ceiling.monetary_microunits,
                                         ceiling.max_concurrency, ceiling.max_program_operations,
                                         ceiling.max_core_steps,
                                         static_cast<std::uint32_t>(ceiling.max_dynamic_compiles),
                                         ceiling.max_child_depth, ceiling.max_total_children})
            .minimum_execution_guarantee(ExecutionGuarantee::Unmanaged);
        std::set<std::string> capabilities, effects;
        for (const auto& identity : registry_.identities()) {
            if (auto manifest = registry_.find(identity.kind, identity.name)) {
                capabilities.insert(manifest->required_capabilities.begin(), manifest->required_capabilities.end());
                effects.insert(manifest->declared_effects.begin(), manifest->declared_effects.end());
            }
        }
        for (const auto& capability : capabilities) policy.allow_capability(capability);
        for (const auto& effect : effects) policy.allow_effect(effect);
        policy_.emplace(std::move(policy).build());
        compiler_ = std::make_shared<ProgramCompiler>(registry_, program_compiler_config(compiler_build_id_));
        store_ = std::make_shared<InMemoryProgramStore>();
        catalog_ = std::make_shared<ProgramCatalog>(
            CatalogConfig{store_, registry_, std::make_shared<EngineGenerationCache>(), compiler_build_id_});
        checkpoints_ = std::make_shared<graph::InMemoryCheckpointStore>();
        transitions_ = std::make_shared<InMemoryProgramTransitionStore>();
        RuntimeConfig config{catalog_, checkpoints_, transitions_, scheduler_threads, ceiling, compiler_, context, {}};
        config.describe_error = &describe_python_error;
        runtime_ = std::make_unique<ProgramRuntime>(std::move(config));
        std::lock_guard lock(g_hosts_m);
        g_hosts.insert(this);
    }

    ~LocalProgramHost() {
        // The runtime cancels its runs and joins its threads; a Python node
        // still running there needs the interpreter lock to finish.
        LockReleased release;
        {
            std::lock_guard lock(g_hosts_m);
            g_hosts.erase(this);
        }
        runtime_.reset();
    }

    // At interpreter exit, without the interpreter lock.
    static void shutdown_all() {
        std::lock_guard lock(g_hosts_m);
        for (auto* host : g_hosts) host->runtime_->shutdown();
    }

    const std::string& owner_scope() const { return owner_scope_; }

    ProgramBundle compile(const ProgramSource& source, const RunBudget& budget) const {
        try {
            return compiler_->compile(source, budget);
        } catch (const ProgramCompileError& e) {
            throw program_compile_error_message(e);
        }
    }

    ProgramVersion admit(const ProgramBundle& bundle) {
        return catalog_->admit(bundle, ProgramAdmission{owner_scope_, *profile_, *policy_, {}});
    }

    ProgramInvocation invocation(py::handle input, const RunBudget& budget, std::string trace_id) {
        return ProgramInvocation{python_to_json(input), budget, std::move(trace_id)};
    }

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
        ProgramInvocation inv = invocation(input, budget, std::move(trace_id));
        LockReleased release;
        return runtime_->start(owner_scope_, version, inv);
    }

    ProgramHandle resume(const std::string& run_id, py::handle value, std::string pending_id, std::string trace_id) {
        ProgramResume r{python_to_json(value), std::move(trace_id), std::move(pending_id)};
        LockReleased release;
        return runtime_->resume(owner_scope_, run_id, r);
    }

private:
    RegistrySnapshot registry_;
    std::string owner_scope_;
    std::string compiler_build_id_;
    std::optional<AdmissionProfile> profile_;
    std::optional<PolicySnapshot> policy_;
    std::shared_ptr<ProgramCompiler> compiler_;
    std::shared_ptr<InMemoryProgramStore> store_;
    std::shared_ptr<ProgramCatalog> catalog_;
    std::shared_ptr<graph::InMemoryCheckpointStore> checkpoints_;
    std::shared_ptr<InMemoryProgramTransitionStore> transitions_;
    std::unique_ptr<ProgramRuntime> runtime_;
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
        .def(py::init<RegistrySnapshot, std::string, RunBudget, std::string, std::uint64_t, py::object>(),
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
