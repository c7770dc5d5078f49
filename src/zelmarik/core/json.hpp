#pragma once
// The engine's JSON value type.
#include <nlohmann/json.hpp>

namespace zelmarik {

// The engine's dynamic value. Objects keep their members in insertion order,
// so a Python dict crosses the boundary and comes back in its own order.
using json = nlohmann::ordered_json;

}  // namespace zelmarik
