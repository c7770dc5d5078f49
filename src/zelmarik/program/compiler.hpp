#pragma once
// The program compiler: evaluates a JavaScript program in a sandboxed
// QuickJS-ng runtime and seals the graphs it declares (docs/programs.md).
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>
#include <zelmarik/program/types.hpp>
#include <zelmarik/program/values.hpp>

namespace zelmarik::program {

// A compile's budget, counted in its own work, so that the same source
// passes or fails it on any machine however loaded (docs/programs.md §5):
// - the evaluation's operations (loop iterations, calls, parsed tokens,
//   elements of a native loop, and the work of native steps charged as
//   operations: a BigInt's product, quotient or text by its limbs, a string
//   search, comparison, hash or normalization by its characters; what the
//   engine counts between two calls of its interrupt handler), counted in
//   checks of 10,000 operations;
inline constexpr std::uint64_t kCompileMaxChecks = 1000;
// - the bytes the evaluation asks the allocator for (the work of native
//   steps that make few checks: long texts, large numbers, normalizations);
inline constexpr std::uint64_t kCompileMaxRequestedBytes = std::uint64_t{1} << 30;
// - the items the program declares, over all its graphs: nodes, edges
//   (plain, conditional and barriers), declared targets, routes and barrier
//   sources.
inline constexpr std::uint64_t kCompileMaxDeclaredItems = 100000;
// The config's max_evaluation_ms bounds a compile's wall-clock time as well:
// a backstop for the process, never reached by a program within the budget
// above. The config carries the first two bounds (these are its defaults),
// so a test can compile under a smaller one.

struct ProgramCompilerConfig {
    std::string compiler_build_id;
    std::int64_t memory_limit_bytes = 0;
    std::int64_t stack_limit_bytes = 0;
    std::int64_t max_source_bytes = 0;
    std::int64_t max_evaluation_ms = 0;
    std::int64_t max_bundle_bytes = 0;
    // The compile's counted budget (above).
    std::uint64_t max_evaluation_checks = kCompileMaxChecks;
    std::uint64_t max_requested_bytes = kCompileMaxRequestedBytes;
    std::string config_version;
    std::string engine_identity_digest;
    std::string runtime_settings;
    std::string sealed_module_format;
    std::int32_t bundle_schema_version = 0;
    std::int32_t program_schema_version = 0;
};

class ZK_API ProgramCompileError : public std::runtime_error {
public:
    explicit ProgramCompileError(std::vector<ProgramDiagnostic> diagnostics);
    ~ProgramCompileError() override;
    const std::vector<ProgramDiagnostic>& diagnostics() const noexcept { return diagnostics_; }

private:
    std::vector<ProgramDiagnostic> diagnostics_;
};

class ZK_API ProgramCompiler {
public:
    // Refuses (std::invalid_argument) a config whose limits are not positive.
    ProgramCompiler(RegistrySnapshot registry, ProgramCompilerConfig config);

    ProgramBundle compile(const ProgramSource& source) const;
    ProgramBundle compile(const ProgramSource& source, const RunBudget& budget) const;
    // A compile that also ends (P103) once `stop` is set: a program's
    // cmd.compile, which stops with its run.
    ProgramBundle compile(const ProgramSource& source, const std::atomic<bool>& stop) const;

    const RegistrySnapshot& registry() const noexcept { return registry_; }
    const ProgramCompilerConfig& config() const noexcept { return config_; }

private:
    ProgramBundle compile_impl(const ProgramSource& source, const RunBudget* budget,
                               const std::atomic<bool>* stop) const;
    RegistrySnapshot registry_;
    ProgramCompilerConfig config_;
};

// The installed JavaScript authoring vocabulary: graph builder and commands.
ZK_API json javascript_authoring_capability_manifest();

}  // namespace zelmarik::program
