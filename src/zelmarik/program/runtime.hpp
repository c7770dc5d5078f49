#pragma once
// ProgramRuntime: starts, resumes and runs admitted programs on its
// scheduler threads, within each run's budget (docs/programs.md §8). It
// includes the headers of what its configuration and calls name (results,
// handles, the catalog, the journal).
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/graph/checkpoint.hpp>
#include <zelmarik/core/graph/context.hpp>
#include <zelmarik/core/json.hpp>
#include <zelmarik/program/catalog.hpp>
#include <zelmarik/program/compiler.hpp>
#include <zelmarik/program/handle.hpp>
#include <zelmarik/program/journal.hpp>
#include <zelmarik/program/results.hpp>
#include <zelmarik/program/types.hpp>

namespace zelmarik::program {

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
    // The core graphs' checkpoints: empty, and the runtime makes the store
    // that keeps each graph's newest checkpoint counted against its run's
    // memory limit (any other store is refused).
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
