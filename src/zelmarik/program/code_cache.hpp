#pragma once
// A program's code, compiled once to the engine's bytecode per bundle and
// kept in the host's memory, so that a run instantiates it instead of
// parsing it again. Bytecode is only ever made here, from text; it is never
// read from a bundle, a file or any other outside input (reading bytecode is
// not safe against crafted input).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zelmarik/program/values.hpp>

#include "sandbox.hpp"

namespace zelmarik::program::detail {

using Bytecode = std::shared_ptr<const std::vector<std::uint8_t>>;

class CodeCache {
public:
    // The bundle's code as bytecode, compiled on first use under `limits`;
    // null when it does not compile (the caller evaluates the text, which
    // reports why) or could not be compiled in time.
    Bytecode program(const ProgramBundle& bundle, const SandboxLimits& limits);
    // The builder prelude as bytecode, compiled once per process; null if
    // it could not be.
    static Bytecode prelude();

private:
    std::mutex m_;
    std::map<std::string, Bytecode> entries_;
};

}  // namespace zelmarik::program::detail
