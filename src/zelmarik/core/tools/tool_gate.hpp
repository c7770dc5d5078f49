#pragma once
// The tool gate's records: what a gate is told about a tool call's run, and
// its verdict on the call.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include <zelmarik/core/chat.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik {

struct ToolGateContext {
    std::optional<json> resume_value;  // the answer given to resume(); empty until someone answered
    std::string thread_id;
    std::int32_t step = 0;
};

struct ToolDecision {
    enum class Kind : std::int32_t { Allow = 0, Deny = 1, Interrupt = 2 };

    Kind kind = Kind::Allow;
    std::optional<json> args;     // Allow: arguments that replace the call's own
    std::string reason;           // Deny, Interrupt
    std::optional<json> payload;  // Interrupt: shown to the human

    static ToolDecision allow(std::optional<json> args = std::nullopt) {
        return ToolDecision{Kind::Allow, std::move(args), {}, std::nullopt};
    }
    static ToolDecision deny(std::string reason) {
        return ToolDecision{Kind::Deny, std::nullopt, std::move(reason), std::nullopt};
    }
    static ToolDecision interrupt(std::string reason, std::optional<json> payload = std::nullopt) {
        return ToolDecision{Kind::Interrupt, std::nullopt, std::move(reason), std::move(payload)};
    }
};

// Consulted for every tool call of a batch before any tool runs.
using ToolGate = std::function<asio::awaitable<ToolDecision>(ToolCall, ToolGateContext)>;

}  // namespace zelmarik
