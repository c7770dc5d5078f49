#pragma once
// What a hook definition's predicate and input mapper make of a runtime
// event. Pure functions of the definition and the event.
#include <zelmarik/core/export.hpp>
#include <zelmarik/core/hooks/definitions.hpp>
#include <zelmarik/core/hooks/runtime_event.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik {

// True when the predicate holds for the event.
ZK_API bool hook_predicate_matches(const HookPredicate& predicate, const RuntimeEvent& event);
// The hook input the mapper forms from the event.
ZK_API json map_hook_input(const HookInputMapper& mapper, const RuntimeEvent& event);

}  // namespace zelmarik
