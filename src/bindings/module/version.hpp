#pragma once
// The check that the running interpreter is the one the module was compiled for.
#include <cstring>
#include <string>

namespace zelmarik::pybind {

// The interpreter is accepted when its version text starts with the compiled
// "major.minor" and the next character is not a digit ("3.11" accepts
// "3.11.9 ...", "3.11" and "3.11rc1" but not "3.110").
inline bool interpreter_version_compatible(const char* running, const char* compiled) {
    if (running == nullptr) return false;
    const std::size_t len = std::strlen(compiled);
    if (std::strncmp(running, compiled, len) != 0) return false;
    const char next = running[len];
    return !(next >= '0' && next <= '9');
}

// The ImportError text for a refused interpreter.
inline std::string version_mismatch_message(const char* compiled, const char* running) {
    return std::string("Python version mismatch: module was compiled for Python ") + compiled +
           ", but the interpreter version is incompatible: " + (running ? running : "") + ".";
}

}  // namespace zelmarik::pybind
