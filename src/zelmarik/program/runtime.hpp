#pragma once
// Running programs: results, handles, the catalog of admitted versions, the
// run journal and the runtime with its scheduler threads
// (docs/programs.md §8).
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/graph/checkpoint.hpp>
#include <zelmarik/core/graph/context.hpp>
#include <zelmarik/core/json.hpp>
#include <zelmarik/program/admission.hpp>
#include <zelmarik/program/compiler.hpp>
#include <zelmarik/program/types.hpp>
#include <zelmarik/program/values.hpp>

namespace zelmarik::graph {
class GraphEngine;
}

namespace zelmarik::program {

struct ProgramFailure {
    std::string code;
    std::string message;
    std::string operation_id;
    std::string core_node;
    std::uint32_t attempts = 0;
    json witness;
};

class ZK_API ProgramResult {
public:
    static ProgramResult parse(std::string_view text);
    static ProgramResult make(std::string run_id, std::string program_version_id, ProgramTerminalStatus status,
                              json output, ProgramUsage usage, RunBudget remaining_budget,
                              std::vector<std::string> execution_trace, std::optional<ProgramFailure> failure);

    const std::string& id() const;
    ProgramTerminalStatus status() const;
    const std::string& run_id() const;
    const std::string& program_version_id() const;
    json output() const;
    ProgramUsage usage() const;
    RunBudget remaining_budget() const;
    std::vector<std::string> execution_trace() const;
    std::optional<ProgramFailure> failure() const;
    std::string serialize_canonical() const;

    struct Content;

private:
    explicit ProgramResult(std::shared_ptr<const Content> content);
    std::shared_ptr<const Content> content_;
};

class ZK_API ProgramHandle {
public:
    const std::string& run_id() const;
    const std::string& program_version_id() const;
    std::uint64_t attempt() const;
    // True only when this call turned a live run into Cancelled. Never waits.
    bool cancel();
    // Blocks until the run has its result; the same result on every call.
    ProgramResult wait() const;
    // Waits at most `timeout` for the result; none when the run is still going.
    std::optional<ProgramResult> wait_for(std::chrono::milliseconds timeout) const;
    // The result when there is one. Never waits for the run.
    std::optional<ProgramResult> try_result() const;

    struct State;
    explicit ProgramHandle(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};

// Bundles by id. Thread-safe.
class ZK_API InMemoryProgramStore {
public:
    InMemoryProgramStore();
    ~InMemoryProgramStore();
    void put(const ProgramBundle& bundle);
    std::optional<ProgramBundle> get(const std::string& bundle_id) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Compiled graph engines, one per sealed definition hash. Thread-safe.
class ZK_API EngineGenerationCache {
public:
    EngineGenerationCache();
    ~EngineGenerationCache();
    std::shared_ptr<graph::GraphEngine> get(const SealedCoreDefinition& definition,
                                            const std::shared_ptr<graph::CheckpointStore>& store,
                                            const graph::NodeContext& context);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct CatalogConfig {
    std::shared_ptr<InMemoryProgramStore> store;
    RegistrySnapshot registry;
    std::shared_ptr<EngineGenerationCache> engines;
    std::string compiler_build_id;
};


class ZK_API ProgramCatalog {
public:
    explicit ProgramCatalog(CatalogConfig config);
    ~ProgramCatalog();
    // Refuses (std::invalid_argument) a bundle sealed against another
    // registry, or one that the admission's profile and policy do not allow
    // (check_admission).
    ProgramVersion admit(const ProgramBundle& bundle, const ProgramAdmission& admission);
    // The admitted version and its bundle; empty when not admitted here.
    std::optional<std::pair<ProgramVersion, ProgramBundle>> find(const std::string& version_id) const;
    const CatalogConfig& config() const noexcept { return config_; }

private:
    CatalogConfig config_;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The journal of every run of a host. Thread-safe; internal records.
class ZK_API InMemoryProgramTransitionStore {
public:
    InMemoryProgramTransitionStore();
    ~InMemoryProgramTransitionStore();
    struct Impl;
    Impl& impl() const noexcept { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

struct ProgramInvocation {
    json input;
    RunBudget budget;
    std::string trace_id;
};

struct ProgramResume {
    json value;
    std::string trace_id;
    std::string pending_id;
};

struct RuntimeConfig {
    std::shared_ptr<ProgramCatalog> catalog;
    std::shared_ptr<graph::CheckpointStore> checkpoints;
    std::shared_ptr<InMemoryProgramTransitionStore> transitions;
    std::uint64_t scheduler_threads = 1;
    RunBudget ceiling;
    std::shared_ptr<const ProgramCompiler> compiler;
    // The node context every core graph is compiled with (provider, model).
    graph::NodeContext node_context;
    // "Type: message" of an exception a node threw (no traceback, no paths);
    // empty when it does not know the exception. Without it, the first line
    // of the exception's text is used.
    std::function<std::string(std::exception_ptr)> describe_error;
};

class ZK_API ProgramRuntime {
public:
    explicit ProgramRuntime(RuntimeConfig config);
    // Cancels the live runs and joins the scheduler threads.
    ~ProgramRuntime();
    ProgramRuntime(const ProgramRuntime&) = delete;
    ProgramRuntime& operator=(const ProgramRuntime&) = delete;

    // Cancels the live runs, refuses new ones and joins the threads; the
    // destructor does the same. Idempotent.
    void shutdown();
    // The same, but waits at most `grace` for the threads: a thread still
    // busy then (a node that does not return) is left to finish on its own,
    // keeping what it uses alive. For process exit.
    void shutdown(std::chrono::milliseconds grace);

    ProgramResult run(std::string_view owner_scope, const ProgramVersion& version, const ProgramInvocation& invocation);
    ProgramHandle start(std::string_view owner_scope, const ProgramVersion& version,
                        const ProgramInvocation& invocation);
    ProgramHandle resume(std::string_view owner_scope, const std::string& run_id, const ProgramResume& resume);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zelmarik::program
