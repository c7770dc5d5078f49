#pragma once
// The compact text of a json value, for the wire: no spaces, no line breaks.
#include <string>

#include <zelmarik/core/json.hpp>

namespace zelmarik {

// Invalid UTF-8 in strings becomes U+FFFD instead of throwing, so any value a
// caller built can be sent.
inline std::string dump_compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace zelmarik
