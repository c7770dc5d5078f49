// CodeCache: the bytecode of a program bundle and of the prelude, compiled once
// in a sandbox of their own.
#include "code_cache.hpp"

#include <chrono>

namespace zelmarik::program::detail {

namespace {

Bytecode compile(const std::string& text, const char* filename, SandboxLimits limits) {
    limits.pool = nullptr;  // its own memory, not the run's
    try {
        Sandbox box(limits);
        auto bytes = std::make_shared<std::vector<std::uint8_t>>();
        JsFailure failure;
        if (!box.compile_script(text, filename, *bytes, failure)) return nullptr;
        return bytes;
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

Bytecode CodeCache::program(const ProgramBundle& bundle, const SandboxLimits& limits) {
    {
        std::lock_guard lock(m_);
        auto it = entries_.find(bundle.id());
        if (it != entries_.end()) return it->second;
    }
    Bytecode bytes = compile(bundle.code(), Sandbox::program_filename(), limits);
    if (!bytes) return nullptr;
    std::lock_guard lock(m_);
    return entries_.emplace(bundle.id(), std::move(bytes)).first->second;
}

Bytecode CodeCache::prelude() {
    static const Bytecode bytes = [] {
        SandboxLimits limits;
        limits.memory_limit_bytes = 32 << 20;
        limits.stack_limit_bytes = 512 << 10;
        limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        return compile(prelude_text(), "<builder>", limits);
    }();
    return bytes;
}

}  // namespace zelmarik::program::detail
