// Program compiles under a smaller budget than the module's compiler has: a
// compile's counted bounds (operations, bytes asked of the allocator) and its
// wall-clock backstop, so that a test reaches each bound at once and at a
// place it chooses (the builder prelude, a step the budget cannot see).
#include <cstdint>
#include <optional>
#include <string>

#include <zelmarik/program/compiler.hpp>

#include "module/thread_state.hpp"
#include "testkit/testkit.hpp"

namespace zelmarik::testkit {
namespace {

using namespace pybind11::literals;

void register_programs(py::module_& m) {
    // Compiles with `compiler`'s registry and config, the bounds given
    // replacing its own; "compiled", or the compile error's text.
    m.def(
        "compile_within",
        [](const program::ProgramCompiler& compiler, const program::ProgramSource& source,
           std::optional<std::uint64_t> max_checks, std::optional<std::uint64_t> max_requested_bytes,
           std::optional<std::int64_t> max_evaluation_ms) -> std::string {
            program::ProgramCompilerConfig config = compiler.config();
            if (max_checks) config.max_evaluation_checks = *max_checks;
            if (max_requested_bytes) config.max_requested_bytes = *max_requested_bytes;
            if (max_evaluation_ms) config.max_evaluation_ms = *max_evaluation_ms;
            const program::ProgramCompiler smaller(compiler.registry(), config);
            const program::ProgramSource text = source;
            pybind::LockReleased release;
            try {
                (void)smaller.compile(text);
                return "compiled";
            } catch (const program::ProgramCompileError& e) {
                return e.what();
            }
        },
        "compiler"_a, "source"_a, "max_checks"_a = py::none(), "max_requested_bytes"_a = py::none(),
        "max_evaluation_ms"_a = py::none());
}

const Registrar registrar_programs(&register_programs);

}  // namespace
}  // namespace zelmarik::testkit
