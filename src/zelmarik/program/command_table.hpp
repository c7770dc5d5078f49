#pragma once
// The cmd.* functions a program's entry gets (internal): one table, read by
// the sandbox that installs them (commands.cpp), by the authoring manifest
// that documents them (manifest.cpp) and by the journal, whose entries are
// keyed by the command that made them. Adding a command is one enumerator
// and one row here and its function in commands.cpp.
#include <cstdint>
#include <span>

#include <quickjs.h>

namespace zelmarik::program::detail {

// The commands, in the order of the table's rows.
enum class Command : std::uint8_t { run, ask, parallel, child, compile };

struct CommandSpec {
    Command command;          // its row: command_table()[command]
    const char* name;         // the member of `cmd`
    int arity;                // the function's `length`
    JSCFunction* function;    // its implementation
    const char* signature;    // as the manifest shows it
    const char* returns;
    const char* description;
};

std::span<const CommandSpec> command_table() noexcept;

// The member of `cmd` that issues `command`.
inline const char* command_name(Command command) noexcept {
    return command_table()[static_cast<std::size_t>(command)].name;
}

}  // namespace zelmarik::program::detail
