// The admitted hook definitions, checked against their targets' contracts.
#include <zelmarik/core/hooks/registry.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace zelmarik {

HookRegistry::HookRegistry(HookTargetLookup lookup, std::set<std::string, std::less<>> host_mapper_ids)
    : lookup_(std::move(lookup)), host_mapper_ids_(std::move(host_mapper_ids)) {
    // admit and contract call lookup_ without checking it, so an empty lookup is refused here.
    if (!lookup_) throw std::invalid_argument("hook registry: a target lookup is required");
}
HookRegistry::~HookRegistry() = default;

void HookRegistry::admit(HookDefinition definition) {
    const HookDefinitionData& d = definition.data();
    // The definition's own data is checked first, before its target's contract is looked up.
    validate_hook_definition(d);
    auto contract = lookup_(d.target_id);
    if (!contract) throw std::invalid_argument("hook definition " + d.definition_id + ": unknown hook target: " + d.target_id);
    for (const auto& capability : d.required_capabilities) {
        if (!contract->capabilities.contains(capability))
            throw std::invalid_argument("hook definition " + d.definition_id + ": target " + d.target_id +
                                        " lacks capability: " + capability);
    }
    // Effects are compared by their underlying numeric values: a definition may rank equal to or
    // below its target's effect, never above.
    if (static_cast<std::uint8_t>(d.effect) > static_cast<std::uint8_t>(contract->effect))
        throw std::invalid_argument("hook definition " + d.definition_id + ": effect exceeds that of target " +
                                    d.target_id);
    if (d.input_mapper.kind == HookInputMapperKind::HostMapper &&
        !host_mapper_ids_.contains(d.input_mapper.host_mapper_id))
        throw std::invalid_argument("hook definition " + d.definition_id +
                                    ": unknown host input mapper: " + d.input_mapper.host_mapper_id);
    // Everything above runs without the lock, the lookup included; only the duplicate check and
    // insertion are serialized, so of two concurrent admits of one id, one throws.
    std::lock_guard lock(mutex_);
    for (const auto& existing : definitions_) {
        if (existing.id() == d.definition_id)
            throw std::invalid_argument("hook definition admitted twice: " + d.definition_id);
    }
    definitions_.push_back(std::move(definition));
}

// Copies are taken under the lock and sorted after it is released, so a slow sort never blocks
// admit.
std::vector<HookDefinition> HookRegistry::definitions_for(HookPhase phase) const {
    std::vector<HookDefinition> out;
    {
        std::lock_guard lock(mutex_);
        for (const auto& d : definitions_)
            if (d.data().phase == phase) out.push_back(d);
    }
    // Ids are unique, so the order is total. Example: (priority 2, "z"), (1, "y"), (2, "a") sort
    // to y, a, z.
    std::stable_sort(out.begin(), out.end(), [](const HookDefinition& a, const HookDefinition& b) {
        if (a.data().priority != b.data().priority) return a.data().priority < b.data().priority;
        return a.id() < b.id();
    });
    return out;
}

}  // namespace zelmarik
