#pragma once
// Turn assembly: one model call prepared from a context store within an
// input-token budget, with the receipt of what went into it. The rules:
// docs/runtime-context.md, "Turn assembly".
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <zelmarik/core/chat.hpp>
#include <zelmarik/core/provider.hpp>
#include <zelmarik/core/runtime_context/records.hpp>
#include <zelmarik/core/runtime_context/stores.hpp>

namespace zelmarik {

// The mandatory part of a turn does not fit the assembler's budget.
class ZK_API ContextBudgetBlocked : public std::runtime_error {
public:
    explicit ContextBudgetBlocked(const std::string& message);
    ~ContextBudgetBlocked() override;
};

// One model call: its parameters, whether to stream, and where chunks go.
struct ZK_API CompletionRequest {
    CompletionParams params;
    bool stream = false;
    ChunkCallback on_chunk;
};

struct ZK_API RuntimeContextRequirements {
    std::vector<std::string> required_artifact_ids;
    std::vector<std::string> required_skill_artifact_ids;
};

struct ZK_API AssembledTurn {
    CompletionRequest request;
    ContextAssemblyReceipt receipt;
};

class ZK_API RuntimeTurnAssembler {
public:
    // The store is referred to, not owned: it must outlive the assembler.
    // A budget of 0 is unlimited.
    RuntimeTurnAssembler(ContextStore& store, std::vector<std::string> static_required_skill_artifact_ids,
                         std::uint64_t max_input_tokens);
    RuntimeTurnAssembler(ContextStore& store, std::uint64_t max_input_tokens,
                         RuntimeContextRequirements requirements);

    AssembledTurn assemble(std::string owner_id, const ContextEpoch& epoch, CompletionRequest request) const;

    static std::uint64_t estimate_input_tokens(const CompletionParams& params);
    static std::uint64_t estimate_message_tokens(const ChatMessage& message);
    // SHA-256 of the canonical form of what a provider is asked (model,
    // messages, tools, temperature, max_tokens).
    static std::string normalized_request_digest(const CompletionParams& params);

private:
    ContextStore& store_;
    std::uint64_t max_input_tokens_;
    RuntimeContextRequirements requirements_;
};

}  // namespace zelmarik
