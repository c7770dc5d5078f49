#pragma once
// The pieces of init_program, called by it in registration order.
#include <string>

#include <zelmarik/program/compiler.hpp>

#include "init.hpp"

namespace zelmarik::pybind {

void register_program_manifest(py::module_& m);  // programs/values.cpp
void register_program_enums(py::module_& m);     // programs/values.cpp
void register_program_budget(py::module_& m);    // programs/values.cpp: ProgramRunBudget, ProgramUsage
void register_program_source_snapshot(py::module_& m);  // programs/values.cpp
void register_program_registry_builder(py::module_& m);  // programs/registry_builder.cpp
void register_program_bundle(py::module_& m);    // programs/values.cpp
void register_program_compiler(py::module_& m);  // programs/compiler.cpp
void register_program_version(py::module_& m);   // programs/values.cpp
void register_program_results(py::module_& m);   // programs/results.cpp: ProgramResult, ProgramHandle
void register_program_host(py::module_& m);      // programs/host.cpp: LocalProgramHost

// The one compiler configuration of this module (the compiler's and the
// host's), around the caller's build id.
program::ProgramCompilerConfig program_compiler_config(std::string compiler_build_id);
// "Program compilation failed" and one line per diagnostic.
std::runtime_error program_compile_error_message(const program::ProgramCompileError& error);

}  // namespace zelmarik::pybind
