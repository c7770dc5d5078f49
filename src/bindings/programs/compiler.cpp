// ProgramCompiler and the module's one compiler configuration.
#include <memory>
#include <optional>

#include <zelmarik/core/canonical.hpp>
#include <zelmarik/program/compiler.hpp>

#include "module/thread_state.hpp"
#include "programs/register.hpp"

namespace zelmarik::pybind {

using namespace pybind11::literals;
using program::ProgramBundle;
using program::ProgramCompileError;
using program::ProgramCompiler;
using program::ProgramSource;
using program::RegistrySnapshot;
using program::RunBudget;

// Builds the one set of settings that both the standalone ProgramCompiler and LocalProgramHost
// use. Only the build id comes from the caller. The engine digest is computed on the first call
// and reused on every later one.
program::ProgramCompilerConfig program_compiler_config(std::string compiler_build_id) {
    // Names this engine build: the JavaScript engine, the sandbox settings
    // and the sealed format. Fixed text, so every config carries the same.
    static const std::string identity =
        "sha256:" + canonical::sha256_hex("zelmarik-program-engine;quickjs-ng=0.17.0;sealed-v1;2026-06-04");
    program::ProgramCompilerConfig c{};
    c.compiler_build_id = std::move(compiler_build_id);
    // In bytes, 33554432 is 32 MiB, 524288 is 512 KiB and 16777216 is 16 MiB. Source text is
    // capped at one million bytes and evaluation at 60000 ms, which is one minute.
    c.memory_limit_bytes = 33554432;
    c.stack_limit_bytes = 524288;
    c.max_source_bytes = 1000000;
    c.max_evaluation_ms = 60000;
    c.max_bundle_bytes = 16777216;
    c.config_version = "2026-06-04";
    c.engine_identity_digest = identity;
    c.runtime_settings = "CONFIG_VERSION=2026-06-04;QUICKJS_LIBC=disabled;STD_OS=disabled;DYNAMIC_MODULES=disabled";
    c.sealed_module_format = "sealed-v1";
    c.bundle_schema_version = 1;
    c.program_schema_version = 1;
    return c;
}

std::runtime_error program_compile_error_message(const ProgramCompileError& error) {
    std::string text = "Program compilation failed";
    // Each diagnostic adds one line of the form "code location: message". With two diagnostics the
    // text has three lines; with none it is only the header.
    for (const auto& d : error.diagnostics()) text += "\n" + d.code + " " + d.location + ": " + d.message;
    return std::runtime_error(text);
}

void register_program_compiler(py::module_& m) {
    py::class_<ProgramCompiler>(m, "ProgramCompiler",
        "Compiles a program's JavaScript source against a registry snapshot into a ProgramBundle.")
        .def(py::init([](const RegistrySnapshot& registry, std::string compiler_build_id) {
                 // The argument refers to an object that Python owns, so the compiler is given its
                 // own copy, which it keeps for its whole lifetime.
                 RegistrySnapshot copy = registry;
                 return std::make_unique<ProgramCompiler>(std::move(copy),
                                                          program_compiler_config(std::move(compiler_build_id)));
             }),
             "registry"_a, "compiler_build_id"_a = "zelmarik-python-program/v1")
        .def(
            "compile",
            [](const ProgramCompiler& compiler, const ProgramSource& source, py::object budget) -> ProgramBundle {
                // Compiled without the interpreter lock: the compiler runs no
                // Python code, and a large declaration takes a while.
                const ProgramSource text = source;
                // The cast runs while the interpreter lock is still held, because it reads a
                // Python object. None selects the compile overload that takes no budget. Any value
                // that is not a ProgramRunBudget fails here, before compiling starts.
                const std::optional<RunBudget> limits =
                    budget.is_none() ? std::nullopt : std::optional<RunBudget>(budget.cast<RunBudget>());
                try {
                    LockReleased release;
                    return limits ? compiler.compile(text, *limits) : compiler.compile(text);
                } catch (const ProgramCompileError& e) {
                    // This handler runs after release has gone out of scope, so the interpreter
                    // lock is held again while the runtime_error is built and raised to Python as
                    // RuntimeError.
                    throw program_compile_error_message(e);
                }
            },
            "source"_a, "budget"_a = py::none());
}

}  // namespace zelmarik::pybind
