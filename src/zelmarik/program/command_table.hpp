#pragma once
// The cmd.* functions a program's entry gets (internal): one table, read by
// the sandbox that installs them (commands.cpp) and by the authoring manifest
// that documents them (manifest.cpp). Adding a command is one row here and
// its function in commands.cpp.
#include <span>

#include <quickjs.h>

namespace zelmarik::program::detail {

struct CommandSpec {
    const char* name;         // the member of `cmd`
    int arity;                // the function's `length`
    JSCFunction* function;    // its implementation
    const char* signature;    // as the manifest shows it
    const char* returns;
    const char* description;
};

std::span<const CommandSpec> command_table() noexcept;

}  // namespace zelmarik::program::detail
