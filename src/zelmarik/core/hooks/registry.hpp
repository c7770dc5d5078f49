#pragma once
// The admitted hook definitions: each checked against its target's contract
// when admitted, and listed per phase in run order.
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/export.hpp>
#include <zelmarik/core/hooks/definitions.hpp>
#include <zelmarik/core/tool.hpp>

namespace zelmarik {

// What a hook target offers; definitions must not ask for more.
struct ZK_API HookTargetContract {
    const Tool* tool = nullptr;
    std::set<std::string, std::less<>> capabilities;
    ToolEffectClass effect = ToolEffectClass::Unknown;
};

using HookTargetLookup = std::function<std::optional<HookTargetContract>(std::string_view)>;

// The admitted definitions. The set of texts names the host input mappers
// that HostMapper definitions may use.
class ZK_API HookRegistry {
public:
    HookRegistry(HookTargetLookup lookup, std::set<std::string, std::less<>> host_mapper_ids);
    ~HookRegistry();
    // Checks the definition again (its data may have changed since create),
    // then against its target's contract. std::invalid_argument otherwise.
    void admit(HookDefinition definition);
    // The definitions of a phase in run order: priority ascending, then id.
    std::vector<HookDefinition> definitions_for(HookPhase phase) const;
    std::optional<HookTargetContract> contract(std::string_view target_id) const { return lookup_(target_id); }

private:
    HookTargetLookup lookup_;
    std::set<std::string, std::less<>> host_mapper_ids_;
    mutable ForkSafeMutex mutex_;
    std::vector<HookDefinition> definitions_;
};

}  // namespace zelmarik
